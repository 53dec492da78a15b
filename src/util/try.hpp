#pragma once

#include <utility>

// Early return of a failed twk::Result from inside a function that itself
// returns a twk::Result, so fallible code stays one line.
#define TWK_CAT_(a, b) a##b
#define TWK_CAT(a, b) TWK_CAT_(a, b)

#define TWK_TRY_IMPL(tmp, lhs, expr)                                                               \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok()) {                                                                               \
        return std::move(tmp).take_error();                                                        \
    }                                                                                              \
    lhs = std::move(tmp).value()

// TWK_TRY(auto x, read_something()); declares x from the value or returns the error.
#define TWK_TRY(lhs, expr) TWK_TRY_IMPL(TWK_CAT(twk_try_, __LINE__), lhs, expr)

// TWK_CHECK(do_something()); returns the error of a failed status.
#define TWK_CHECK(expr)                                                                            \
    do {                                                                                           \
        auto twk_check_result = (expr);                                                            \
        if (!twk_check_result.ok()) {                                                              \
            return std::move(twk_check_result).take_error();                                       \
        }                                                                                          \
    } while (false)
