/*
 * Checks values and reports refusals in one shape. checked accepts a str only when it encodes to
 * UTF-8 and passes its validator; otherwise it logs a refusal through log_error. fail_run and
 * refuse_unusable_backup_folder log first and then end the run by raising SystemExit(1).
 */
#include "checks.hpp"

#include "errors.hpp"
#include "support/shell.hpp"
#include "support/texts.hpp"
#include "values.hpp"

namespace qmk::interop {

std::string refusal(const char *what, const py::handle &value, const char *expected) {
    // repr shows the value's type and quoting. For example, refusal("host", 42, "an IP address")
    // gives "refused host 42: not an IP address".
    return "refused " + std::string(what) + " " + text_of(py::repr(value)) + ": not " + expected;
}

void log_error(const py::handle &logger, const std::string &text) {
    logger.attr("error")(support::kErrorPrefix + text);
}

void fail_run(const py::handle &logger, const std::string &text) {
    log_error(logger, text);
    exit(1);
}

std::optional<std::string> checked(const py::handle &logger, const char *what,
                                   const py::handle &value, bool (*valid)(const std::string &),
                                   const char *expected) {
    if (py::isinstance<py::str>(value)) {
        // A text that cannot be encoded is refused like any other unfit value.
        Py_ssize_t size = 0;
        // The text is built from the pointer and the size together, so embedded NUL characters
        // stay in it and reach `valid`.
        const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data) {
            std::string text(data, static_cast<size_t>(size));
            if (valid(text))
                return text;
        } else {
            // The failed encoding left a Python error set, and it must be cleared before the
            // logger is called.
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

void refuse_unusable_backup_folder(const py::handle &folder) {
    const std::string bytes = os_bytes_of(folder);
    std::string line;
    // Only the first byte of the OS path is tested, so "./x" and "..x" are refused like "/x",
    // while "a/../.." passes.
    if (bytes.empty())
        line = "backup_folder is empty: please give a folder below the working folder";
    else if (bytes[0] == '/' || bytes[0] == '.')
        line = "Please remove the beginning \"/\" or a \".\" from backup_folder " +
               text_of(readable_text_of(bytes));
    else
        return;
    logger(support::kPackageLogger).attr("error")(line);
    exit(1);
}

} // namespace qmk::interop
