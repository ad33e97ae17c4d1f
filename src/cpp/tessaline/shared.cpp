/*
 * Helpers that the tessaline method bodies share. They register method lists on a class builder,
 * check Python values before those values go into shell commands, and run Python's re searches
 * over command output. They also read and judge packet-loss figures and build parameter lists.
 * Each checked_* function either returns the value's text or logs a refusal through interop and
 * returns nullopt, so callers only need to test the optional.
 */
#include "commands.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

// The description used in every refusal message for the number checks.
constexpr const char *kNumber = "a non-negative number";

// Python's bool is a subclass of int, so True and False are kept out of the numeric branch and
// take the same path as any non-number value.
bool is_real_number(const py::handle &value) {
    return !py::isinstance<py::bool_>(value) &&
           (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

} // namespace

// Methods are registered in the order of the vector, each moved out, so the vector cannot be
// reused afterwards.
void add_methods(interop::ClassBuilder &cls, std::vector<MethodDef> methods) {
    for (auto &m : methods)
        cls.method(m.name, std::move(m.params), std::move(m.body), std::move(m.doc));
}

// An int or float is turned into its text and that text must still pass is_plain_number. Any other
// value goes through interop::checked with the same test and the same refusal wording.
std::optional<std::string> checked_number(const py::handle &logger, const char *what,
                                          const py::handle &value) {
    // A number given as int or float stands in the command in its text form.
    if (is_real_number(value)) {
        auto text = text_of(value);
        if (is_plain_number(text))
            return text;
        interop::log_error(logger, interop::refusal(what, value, kNumber));
        return std::nullopt;
    }
    return interop::checked(logger, what, value, is_plain_number, kNumber);
}

std::optional<std::string> checked_login(const py::handle &logger, const py::handle &value) {
    return interop::checked(logger, "user", value, is_login_name, "a login name");
}

std::optional<std::string> checked_nping_mode(const py::handle &logger, const py::handle &value) {
    return interop::checked(logger, "protocol", value, is_nping_mode, "an nping mode name");
}

std::optional<std::string> checked_gateway_name(const py::handle &logger, const char *what,
                                                const py::handle &value) {
    return interop::checked(logger, what, value, is_gateway_name, "a gateway name");
}

std::optional<std::string> checked_interface(const py::handle &logger, const char *what,
                                             const py::handle &value) {
    return interop::checked(logger, what, value, is_interface_name, "an interface name");
}

long long count_of(const py::handle &value) {
    // PyNumber_Index accepts ints and objects with __index__ but rejects floats with a TypeError,
    // which is raised here as error_already_set.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    return index.cast<long long>();
}

py::object joined(const py::handle &lines) {
    // The same as "".join(lines) in Python, so every item must be a str.
    return py::str("").attr("join")(lines);
}

py::list lines_of(const py::handle &output) {
    // None, the result of a failed send_command, becomes an empty list. Any other iterable is
    // copied into a new list.
    if (output.is_none())
        return py::list();
    return py::list(py::reinterpret_borrow<py::object>(output));
}

bool found(const std::string &pattern, const py::handle &text) {
    // re.search matches anywhere in the text, so the pattern itself must anchor whatever it needs.
    return !global("re").attr("search")(pattern, text).is_none();
}

// Reads capture group 1 of the first match. Text that is only digits becomes an int, so "0" gives
// 0, and "12.5" gives the float 12.5. Text that float() rejects gives None, as does no match at
// all.
py::object loss_figure(const char *pattern, const py::handle &text) {
    py::object match = global("re").attr("search")(pattern, text);
    if (match.is_none())
        return py::none();
    py::object digits = match.attr("group")(1);
    try {
        if (truth(py::str(digits).attr("isdigit")()))
            return py::int_(digits);
        return py::float_(digits);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return py::none();
    }
}

bool loss_passes(const py::handle &figure, const py::handle &loss_rate) {
    py::object rate = py::reinterpret_borrow<py::object>(figure);
    // Passes when the figure is strictly below loss_rate, or when it is exactly 0. With loss_rate
    // 0, a figure of 0 passes by the second test. Both values must be comparable numbers, because
    // None raises TypeError in Python 3.
    return rate < py::reinterpret_borrow<py::object>(loss_rate) || rate.equal(py::int_(0));
}

std::vector<Param> ping_setting_params() {
    // Defaults of the shared ping settings: size 56, count 10, interval 1, and DF and wait unset.
    return {{"size", 56}, {"count", 10}, {"interval", 1}, {"DF", py::none()}, {"wait", py::none()}};
}

// head is taken by value and tail is appended after it, so parameter order is head then tail.
std::vector<Param> params_of(std::vector<Param> head, const std::vector<Param> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace qmk::tessaline
