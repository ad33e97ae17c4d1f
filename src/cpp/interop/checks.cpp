#include "checks.hpp"

#include "support/shell.hpp"
#include "support/texts.hpp"
#include "values.hpp"

namespace qmk::interop {

std::string refusal(const char *what, const py::handle &value, const char *expected) {
    return "refused " + std::string(what) + " " + text_of(py::repr(value)) + ": not " + expected;
}

void log_error(const py::handle &logger, const std::string &text) {
    logger.attr("error")(support::kErrorPrefix + text);
}

std::optional<std::string> checked(const py::handle &logger, const char *what,
                                   const py::handle &value, bool (*valid)(const std::string &),
                                   const char *expected) {
    if (py::isinstance<py::str>(value)) {
        // A text that cannot be encoded is refused like any other unfit value.
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data) {
            std::string text(data, static_cast<size_t>(size));
            if (valid(text))
                return text;
        } else {
            PyErr_Clear();
        }
    }
    log_error(logger, refusal(what, value, expected));
    return std::nullopt;
}

std::optional<std::string> checked_address(const py::handle &logger, const char *what,
                                           const py::handle &value) {
    return checked(logger, what, value, support::is_ip_address, "an IP address");
}

} // namespace qmk::interop
