/*
 * Moves errors between C++ and the interpreter. raise and exit set the interpreter's current error
 * and throw error_already_set, so pybind11 carries it up to the caller. The remaining helpers
 * classify or report an error_already_set that has already been caught.
 */
#include "errors.hpp"

namespace qmk::interop {

void raise(const py::object &exception) {
    // The instance's own type is passed as the error type, so the class the caller built is the
    // one raised.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void exit(int status) {
    // SystemExit(1) becomes process status 1 unless code above catches it.
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

namespace {

// An error raised by C++ code called from C++ has no traceback yet.
py::object trace_of(const py::error_already_set &error) {
    return error.trace() ? py::reinterpret_borrow<py::object>(error.trace())
                         : py::object(py::none());
}

} // namespace

std::string format_traceback(const py::error_already_set &error) {
    py::object lines = py::module_::import("traceback")
                           .attr("format_exception")(error.type(), error.value(), trace_of(error));
    // format_exception returns lines that already end in newlines, so they are joined with no
    // separator.
    return py::str("").attr("join")(lines).cast<std::string>();
}

void print_traceback(const py::error_already_set &error) {
    py::module_::import("traceback")
        .attr("print_exception")(error.type(), error.value(), trace_of(error));
}

bool is_exception(const py::error_already_set &error) {
    return error.matches(PyExc_Exception);
}

bool is_client_error(const py::error_already_set &error) {
    return error.matches(py::module_::import("botocore.exceptions").attr("ClientError"));
}

std::optional<std::string> client_error_code(const py::error_already_set &error) {
    if (!is_client_error(error))
        return std::nullopt;
    // A response without an Error entry yields an empty dict, so a missing Code gives nothing
    // instead of raising.
    py::object details = error.value().attr("response").attr("get")("Error", py::dict());
    py::object code = details.attr("get")("Code");
    if (code.is_none())
        return std::nullopt;
    return py::str(code).cast<std::string>();
}

void log_exception(const py::handle &logger, const std::string &message,
                   const py::error_already_set &error) {
    logger.attr("exception")(message, py::arg("exc_info") = error.value());
}

} // namespace qmk::interop
