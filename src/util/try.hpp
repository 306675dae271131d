#pragma once

#include <expected>
#include <utility>

// Propagates the error of a std::expected, or yields its value:
//   auto record = TRY(store.load(id));
// The error is moved into the caller's own std::expected (its error type must be constructible from it).
#define TRY(expression)                                                                \
    __extension__({                                                                    \
        auto&& corvane_try_result_ = (expression);                                     \
        if (!corvane_try_result_.has_value())                                          \
            return std::unexpected(std::move(corvane_try_result_).error());            \
        std::move(corvane_try_result_).value();                                        \
    })
