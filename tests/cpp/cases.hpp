// A tiny table-test harness for the plain C++ helpers: each test file lists cases and
// checks them with CHECK_EQ; the runner prints every mismatch and exits non-zero.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace cases {

inline int &failures() {
    static int count = 0;
    return count;
}

template <typename T> std::string shown(const T &value) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, bool>)
        out << (value ? "true" : "false");
    else
        out << value;
    return out.str();
}

template <typename A, typename B>
void check_eq(const A &got, const B &expected, const char *expression, const std::string &input,
              const char *file, int line) {
    if (got == expected)
        return;
    ++failures();
    std::cerr << file << ":" << line << ": " << expression << " for input [" << input << "]: got ["
              << shown(got) << "], expected [" << shown(expected) << "]\n";
}

} // namespace cases

// CHECK_EQ(call, expected, input): `input` is shown when the check fails.
#define CHECK_EQ(got, expected, input)                                                             \
    ::cases::check_eq((got), (expected), #got, (input), __FILE__, __LINE__)
