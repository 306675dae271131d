/*
 * Compares organisation lists through their defaulted equality, so order and case count.
 */
#include "model/accounts.hpp"

namespace corvane {

bool string_pair_lists_equal(std::vector<Organisation> const& a, std::vector<Organisation> const& b) {
    return a == b;
}

}  // namespace corvane
