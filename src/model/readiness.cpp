/*
 * Gives a reason's code by reading the constant tag of the alternative held.
 */
#include "model/readiness.hpp"

namespace corvane {

std::string_view NotReady::code() const {
    return std::visit([](auto const& reason) { return std::remove_cvref_t<decltype(reason)>::json_tag; },
                      static_cast<variant const&>(*this));
}

}  // namespace corvane
