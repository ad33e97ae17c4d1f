// Checks of values bound for remote commands and AWS requests, and the one shape in
// which a refused value or a failure is logged.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace qmk::interop {

namespace py = pybind11;

// "refused WHAT REPR: not EXPECTED", the text that tells which value was kept out.
std::string refusal(const char *what, const py::handle &value, const char *expected);

// logger.error("  **Error** " + text)
void log_error(const py::handle &logger, const std::string &text);

// The text of `value` when it is a str that `valid` accepts, else nothing after an
// ERROR line on `logger` naming the refused value.
std::optional<std::string> checked(const py::handle &logger, const char *what,
                                   const py::handle &value, bool (*valid)(const std::string &),
                                   const char *expected);

// The same for an IPv4 or IPv6 address.
std::optional<std::string> checked_address(const py::handle &logger, const char *what,
                                           const py::handle &value);

} // namespace qmk::interop
