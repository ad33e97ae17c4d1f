#include "commands.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

void refuse(const py::handle &logger, const char *what, const py::handle &value,
            const char *expected) {
    logger.attr("error")("  **Error** " + refusal(what, value, expected));
}

bool is_real_number(const py::handle &value) {
    return !py::isinstance<py::bool_>(value) &&
           (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

} // namespace

std::string refusal(const char *what, const py::handle &value, const char *expected) {
    return "refused " + std::string(what) + " " + py::repr(value).cast<std::string>() + ": not " +
           expected;
}

void add_methods(interop::ClassBuilder &cls, std::vector<MethodDef> methods) {
    for (auto &m : methods)
        cls.method(m.name, std::move(m.params), std::move(m.body));
}

py::object global(const char *name) {
    return interop::module_global(kModule, name);
}

py::object module_logger() {
    return global("logging").attr("getLogger")(global("__name__"));
}

std::string text_of(const py::handle &value) {
    return py::str(value).cast<std::string>();
}

py::object concat(const py::handle &left, const py::handle &right) {
    auto sum = py::reinterpret_steal<py::object>(PyNumber_Add(left.ptr(), right.ptr()));
    if (!sum)
        throw py::error_already_set();
    return sum;
}

std::optional<std::string> checked_address(const py::handle &logger, const char *what,
                                           const py::handle &value) {
    if (py::isinstance<py::str>(value)) {
        auto text = value.cast<std::string>();
        if (is_ip_address(text))
            return text;
    }
    refuse(logger, what, value, "an IP address");
    return std::nullopt;
}

std::optional<std::string> checked_number(const py::handle &logger, const char *what,
                                          const py::handle &value) {
    if (is_real_number(value) || py::isinstance<py::str>(value)) {
        auto text = text_of(value);
        if (is_plain_number(text))
            return text;
    }
    refuse(logger, what, value, "a non-negative number");
    return std::nullopt;
}

std::optional<std::string> checked_login(const py::handle &logger, const py::handle &value) {
    if (py::isinstance<py::str>(value)) {
        auto text = value.cast<std::string>();
        if (is_login_name(text))
            return text;
    }
    refuse(logger, "user", value, "a login name");
    return std::nullopt;
}

std::optional<std::string> checked_nping_mode(const py::handle &logger, const py::handle &value) {
    if (py::isinstance<py::str>(value)) {
        auto text = value.cast<std::string>();
        if (is_nping_mode(text))
            return text;
    }
    refuse(logger, "protocol", value, "an nping mode name");
    return std::nullopt;
}

std::optional<std::string> checked_gateway_name(const py::handle &logger, const char *what,
                                                const py::handle &value) {
    if (py::isinstance<py::str>(value)) {
        auto text = value.cast<std::string>();
        if (is_gateway_name(text))
            return text;
    }
    refuse(logger, what, value, "a gateway name");
    return std::nullopt;
}

std::optional<std::string> checked_interface(const py::handle &logger, const char *what,
                                             const py::handle &value) {
    if (py::isinstance<py::str>(value)) {
        auto text = value.cast<std::string>();
        if (is_interface_name(text))
            return text;
    }
    refuse(logger, what, value, "an interface name");
    return std::nullopt;
}

long long count_of(const py::handle &value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    return index.cast<long long>();
}

py::object joined(const py::handle &lines) {
    return py::str("").attr("join")(lines);
}

py::list lines_of(const py::handle &output) {
    if (output.is_none())
        return py::list();
    return py::list(py::reinterpret_borrow<py::object>(output));
}

py::object loss_figure(const char *pattern, const py::handle &text) {
    py::object match = global("re").attr("search")(pattern, text);
    if (match.is_none())
        return py::none();
    py::object digits = match.attr("group")(1);
    try {
        if (py::str(digits).attr("isdigit")().cast<bool>())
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
    return rate < py::reinterpret_borrow<py::object>(loss_rate) || rate.equal(py::int_(0));
}

} // namespace qmk::tessaline
