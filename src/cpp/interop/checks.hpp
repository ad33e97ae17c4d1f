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

// log_error, then SystemExit(1): the end of a run that cannot go on.
[[noreturn]] void fail_run(const py::handle &logger, const std::string &text);

// The text of `value` when it is a str that `valid` accepts, else nothing after an
// ERROR line on `logger` naming the refused value.
std::optional<std::string> checked(const py::handle &logger, const char *what,
                                   const py::handle &value, bool (*valid)(const std::string &),
                                   const char *expected);

// The same for an IPv4 or IPv6 address.
std::optional<std::string> checked_address(const py::handle &logger, const char *what,
                                           const py::handle &value);

// Both tools keep what they write (log, key file, test configuration) below the
// working folder. A --backup_folder that would put it elsewhere, an empty one (the
// root folder), an absolute one or one that begins with a dot, ends the run with
// status 1 after an ERROR line on the package logger. Called before the log is
// set up, so nothing is made anywhere first and the line goes to the console alone.
void refuse_unusable_backup_folder(const py::handle &folder);

} // namespace qmk::interop
