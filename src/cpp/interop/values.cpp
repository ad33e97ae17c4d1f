/*
 * Thin bridges from C++ into the interpreter. Every lookup imports its module and reads the
 * attribute on each call, so a global replaced on the module, or a patched time.sleep, is what
 * gets used. The text helpers turn values into UTF-8 or os-encoded bytes and back. truth,
 * membership and concatenation call the C API directly and turn its failure result into the
 * pending Python exception.
 */
#include "values.hpp"

namespace qmk::interop {

py::object module_global(const char *module_name, const char *name) {
    return py::module_::import(module_name).attr(name);
}

py::object logger(const std::string &name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

void sleep(double seconds) {
    py::module_::import("time").attr("sleep")(seconds);
}

namespace {

void require_text(const py::handle &value, const std::string &name) {
    // The check comes before any conversion, so a bytes or int argument is refused with its type
    // name instead of being passed through str().
    if (!py::isinstance<py::str>(value))
        throw py::type_error(name + " must be a str, not " +
                             py::type::handle_of(value).attr("__name__").cast<std::string>());
}

std::string utf8_of(const py::str &text) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object. It is null, with an exception set, when the text
    // cannot be encoded. The size keeps embedded NUL characters in the std::string.
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

} // namespace

std::string text_of(const py::handle &value) {
    return utf8_of(py::str(value));
}

std::string text_argument(const py::handle &value, const std::string &name) {
    require_text(value, name);
    // Borrowing is enough here because require_text has proved the value is already a str, so no
    // str() conversion runs.
    return utf8_of(py::reinterpret_borrow<py::str>(value));
}

std::string os_bytes_of(const py::handle &value) {
    return py::module_::import("os").attr("fsencode")(py::str(value)).cast<std::string>();
}

std::string os_bytes_argument(const py::handle &value, const std::string &name) {
    require_text(value, name);
    return os_bytes_of(value);
}

py::str readable_text_of(const std::string &bytes) {
    return py::bytes(bytes).attr("decode")("utf-8", "backslashreplace");
}

bool truth(const py::handle &value) {
    // PyObject_IsTrue gives -1 on error, otherwise 0 or 1.
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

bool has_key(const py::handle &mapping, const char *key) {
    // PySequence_Contains runs the `in` operator, so a dict tests its keys.
    const int result = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (result < 0)
        throw py::error_already_set();
    return result == 1;
}

py::object concat(const py::handle &left, const py::handle &right) {
    // PyNumber_Add returns a new reference or null, so ownership is stolen rather than
    // incremented.
    auto sum = py::reinterpret_steal<py::object>(PyNumber_Add(left.ptr(), right.ptr()));
    if (!sum)
        throw py::error_already_set();
    return sum;
}

} // namespace qmk::interop
