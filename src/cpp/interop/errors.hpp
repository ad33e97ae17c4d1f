// Errors between our C++ and the interpreter: raising, catching what the required
// behaviour catches, and reporting it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace qmk::interop {

namespace py = pybind11;

// Raises an exception instance (made by calling its class) as the current error.
[[noreturn]] void raise(const py::object &exception);

// Raises SystemExit(status).
[[noreturn]] void exit(int status);

// The text of traceback.format_exception for a caught error.
std::string format_traceback(const py::error_already_set &error);

// traceback.print_exception of a caught error, to sys.stderr as it stands now.
void print_traceback(const py::error_already_set &error);

// Whether a caught error is an ordinary one (Exception), not an exit request or an
// interrupt.
bool is_exception(const py::error_already_set &error);

// Whether a caught error is a botocore ClientError.
bool is_client_error(const py::error_already_set &error);

// The Error Code of a botocore ClientError; empty for any other error.
std::optional<std::string> client_error_code(const py::error_already_set &error);

// logger.exception(message) for an error caught in C++ (which the interpreter no
// longer sees as the error being handled), traceback included.
void log_exception(const py::handle &logger, const std::string &message,
                   const py::error_already_set &error);

// Runs `body`; an ordinary error (Exception) raised in it, by the interpreter or by
// our own C++ (pybind11's builtin exceptions), goes to `on_error`, whose result is
// returned. Interrupts and exit requests propagate.
template <typename Body, typename OnError>
auto catching_errors(Body body, OnError on_error) -> decltype(body()) {
    try {
        try {
            return body();
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        return on_error(e);
    }
}

} // namespace qmk::interop
