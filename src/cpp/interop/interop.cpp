/*
 * Implements the callable behind made functions and the builder of classes. make_function wraps a
 * Function (qualified name, params and C++ body) as an instance of a module-local pybind11 type
 * whose __call__ runs call. call binds positional and keyword arguments to the params as a Python
 * def would, then hands them to the body through Args. __get__ lets the callable bind as a method,
 * so ClassBuilder can place these callables in a namespace dict and make the class with type(name,
 * bases, namespace). run_module_body registers the type before each module body runs.
 */
#include "interop.hpp"

#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

namespace qmk::interop {

namespace {

// The callable behind every method and function our modules make.
struct Function {
    // Every TypeError text starts with this name, as the interpreter's texts start with a
    // function's qualified name.
    std::string qualname;
    std::vector<Param> params;
    Body body;
};

// Joins names as the interpreter's missing-argument text does: 'a' gives 'a'; 'a','b' gives 'a'
// and 'b'; 'a','b','c' gives 'a', 'b', and 'c', because with three or more names the last one gets
// both ", " and "and ".
std::string quoted_list(const std::vector<std::string> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size())
            text += "and ";
        text += "'" + names[i] + "'";
    }
    return text;
}

[[noreturn]] void type_error(const std::string &message) {
    // pybind11 turns py::type_error into a Python TypeError when it leaves the __call__ binding.
    throw py::type_error(message);
}

std::string plural(size_t n, const char *word) {
    // plural(1, "x") gives "1 x"; plural(2, "x") gives "2 xs".
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Binds a call's arguments to the parameters the way a Python def with
// positional-or-keyword parameters does, with the interpreter's error texts.
std::vector<py::object> bind_arguments(const Function &f, const py::args &args,
                                       const py::kwargs &kwargs) {
    const auto &params = f.params;
    // The matching below indexes the plain parameters as 0 to plain-1, so they must come before
    // *args and **kwargs in params.
    size_t plain = 0, with_default = 0;
    std::optional<size_t> varargs, varkw;
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i].kind) {
        case Param::Kind::Plain:
            ++plain;
            with_default += params[i].default_.has_value();
            break;
        case Param::Kind::VarArgs:
            varargs = i;
            break;
        case Param::Kind::VarKw:
            varkw = i;
            break;
        }
    }

    std::vector<py::object> values(params.size());
    const size_t given = args.size();
    // With 3 plain parameters, 1 of them defaulted, and 4 given, this gives "f() takes from 2 to 3
    // positional arguments but 4 were given".
    if (given > plain && !varargs) {
        std::string takes = with_default > 0 ? "from " + std::to_string(plain - with_default) +
                                                   " to " + std::to_string(plain)
                                             : std::to_string(plain);
        type_error(f.qualname + "() takes " + takes + " positional argument" +
                   (plain == 1 && with_default == 0 ? "" : "s") + " but " + std::to_string(given) +
                   (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < std::min(given, plain); ++i)
        values[i] = args[i];
    if (varargs) {
        // Positionals beyond the plain ones go to *args; when there are none, *args gets an empty
        // tuple.
        py::tuple rest(given > plain ? given - plain : 0);
        for (size_t i = plain; i < given; ++i)
            rest[i - plain] = args[i];
        values[*varargs] = std::move(rest);
    }

    py::dict extra;
    for (auto item : kwargs) {
        const auto key = item.first.cast<std::string>();
        size_t i = 0;
        // Only plain parameter names are searched, so a keyword that names the *args or **kwargs
        // parameter goes to **kwargs or is an unexpected keyword.
        while (i < plain && params[i].name != key)
            ++i;
        if (i < plain) {
            // The kwargs dict cannot hold a key twice, so a slot that is already filled here was
            // filled by a positional argument.
            if (values[i])
                type_error(f.qualname + "() got multiple values for argument '" + key + "'");
            values[i] = py::reinterpret_borrow<py::object>(item.second);
        } else if (varkw) {
            extra[item.first] = item.second;
        } else {
            type_error(f.qualname + "() got an unexpected keyword argument '" + key + "'");
        }
    }
    if (varkw)
        values[*varkw] = std::move(extra);

    std::vector<std::string> missing;
    // Defaults are filled only after every keyword has been bound, so a keyword can still supply a
    // parameter that has a default.
    for (size_t i = 0; i < plain; ++i) {
        if (values[i])
            continue;
        if (params[i].default_)
            values[i] = *params[i].default_;
        else
            missing.push_back(params[i].name);
    }
    // For example, with a and b unfilled this gives "f() missing 2 required positional arguments:
    // 'a' and 'b'".
    if (!missing.empty())
        type_error(f.qualname + "() missing " +
                   plural(missing.size(), "required positional argument") + ": " +
                   quoted_list(missing));
    return values;
}

// The signature is built on each access of __signature__. An order that inspect.Signature rejects,
// such as a parameter without a default after one with a default, shows up only then, as a
// ValueError.
py::object signature_of(const Function &f) {
    auto inspect = py::module_::import("inspect");
    auto parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const auto &p : f.params) {
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        if (p.kind == Param::Kind::VarArgs)
            kind = parameter.attr("VAR_POSITIONAL");
        else if (p.kind == Param::Kind::VarKw)
            kind = parameter.attr("VAR_KEYWORD");
        if (p.default_)
            parameters.append(parameter(p.name, kind, py::arg("default") = *p.default_));
        else
            parameters.append(parameter(p.name, kind));
    }
    return inspect.attr("Signature")(parameters);
}

// As for a Python function, __defaults__ holds only the plain defaults in order, or None when
// there are none.
py::object defaults_of(const std::vector<Param> &params) {
    py::list defaults;
    for (const auto &p : params)
        if (p.kind == Param::Kind::Plain && p.default_)
            defaults.append(*p.default_);
    if (defaults.empty())
        return py::none();
    return py::tuple(defaults);
}

} // namespace

py::object Args::operator[](std::string_view name) const {
    for (size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == name)
            return values_[i];
    throw std::logic_error("no parameter named " + std::string(name));
}

namespace {

// The type named in pybind11's "Unable to cast Python instance of type <class 'T'> to
// C++ type ..." text, or the whole text when it has another shape.
std::string cast_source(const std::string &what) {
    // For "...instance of type <class 'int'> to C++ type 'std::string'" this returns "<class
    // 'int'>".
    const std::string head = "instance of type ";
    const auto from = what.find(head);
    const auto to = what.find(" to C++ type");
    if (from == std::string::npos || to == std::string::npos || to < from)
        return what;
    return what.substr(from + head.size(), to - from - head.size());
}

// A text among the values (or directly inside a list, tuple or dict among them)
// that cannot be encoded as UTF-8.
std::optional<py::object> unencodable_text(const std::vector<py::object> &values) {
    // The search goes one level deep only: a text in a list nested inside a list is not found.
    std::vector<py::object> candidates;
    for (const auto &v : values) {
        if (!v)
            continue;
        candidates.push_back(v);
        if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v))
            for (auto item : v)
                candidates.push_back(py::reinterpret_borrow<py::object>(item));
        if (py::isinstance<py::dict>(v))
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                candidates.push_back(py::reinterpret_borrow<py::object>(item.first));
                candidates.push_back(py::reinterpret_borrow<py::object>(item.second));
            }
    }
    for (const auto &c : candidates) {
        if (!py::isinstance<py::str>(c))
            continue;
        // PyUnicode_AsUTF8AndSize returns null and sets an error for a str it cannot encode, such
        // as one holding a lone surrogate.
        if (PyUnicode_AsUTF8AndSize(c.ptr(), nullptr))
            continue;
        PyErr_Clear();
        return c;
    }
    return std::nullopt;
}

// A value that our C++ could not convert reaches the caller as the error the
// interpreter would give: UnicodeEncodeError for a text it cannot encode, else a
// TypeError naming the function and the type it cannot use.
[[noreturn]] void raise_conversion_error(const Function &f, const std::vector<py::object> &values,
                                         const py::cast_error &error) {
    if (auto text = unencodable_text(values)) {
        // Encoding the text again in Python raises the interpreter's own UnicodeEncodeError, which
        // propagates as error_already_set.
        text->attr("encode")("utf-8");
        throw std::logic_error("a text that cannot be encoded was encoded");
    }
    type_error(f.qualname + "() cannot use a value of type " + cast_source(error.what()) + " here");
}

py::object call(const Function &f, const py::args &args, const py::kwargs &kwargs) {
    auto values = bind_arguments(f, args, kwargs);
    // Only a cast_error from the body is translated; every other error passes through unchanged.
    try {
        // Args holds a reference to f.params, so it must not outlive this call.
        return f.body(Args(f.params, values));
    } catch (const py::cast_error &error) {
        raise_conversion_error(f, values, error);
    }
}

void register_function_type(py::module_ &module) {
    // Registered once: a module imported again finds it in place.
    if (py::detail::get_local_type_info(typeid(Function)))
        return;
    // module_local keeps the type out of pybind11's registry shared with other extension modules.
    // dynamic_attr lets make_function set __name__, __doc__ and the other attributes on each
    // instance.
    py::class_<Function>(module, "function", py::module_local(), py::dynamic_attr())
        .def("__call__", &call)
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                // Looked up on the class (instance None), the function itself is returned. Looked
                // up on an instance, it becomes a bound method with that instance as self, as
                // Python functions do.
                if (instance.is_none())
                    return self;
                return py::module_::import("types").attr("MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__",
             [](py::object self) {
                 // This mirrors a Python function's repr: "<function Class.method at " followed by
                 // the hex of id(self) and ">".
                 return "<function " + self.attr("__qualname__").cast<std::string>() + " at " +
                        py::str(py::module_::import("builtins")
                                    .attr("hex")(py::module_::import("builtins").attr("id")(self)))
                            .cast<std::string>() +
                        ">";
             })
        .def_property_readonly("__signature__", [](const Function &f) { return signature_of(f); });
    // The type stays registered for this module's whole life, but is no name of the module.
    py::object type = module.attr("function");
    type.inc_ref();
    // With the attribute removed, the type no longer shows in dir(module) or in a star import.
    py::delattr(module, "function");
}

} // namespace

int run_module_body(PyObject *module, void (*body)(py::module_ &)) {
    try {
        // pybind11's internal state must exist before register_function_type looks up its local
        // types.
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        register_function_type(m);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        // restore makes the Python error current again, and -1 tells the interpreter that the exec
        // step failed. Any other C++ exception becomes an ImportError with its text.
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

py::object make_function(const std::string &module_name, std::string name,
                         std::vector<Param> params, Body body, std::string qualname,
                         std::optional<std::string> doc) {
    // Without a qualified name the plain name is used, as for a module-level function.
    if (qualname.empty())
        qualname = name;
    py::object defaults = defaults_of(params);
    // py::cast works here only because run_module_body registered the Function type before running
    // the module body.
    py::object fn = py::cast(Function{qualname, std::move(params), std::move(body)});
    // These attributes are the ones a Python function carries, so help() and inspect treat the
    // callable like one. There are no keyword-only parameters, hence the None for __kwdefaults__.
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = qualname;
    fn.attr("__module__") = module_name;
    fn.attr("__doc__") = doc ? py::object(py::str(*doc)) : py::object(py::none());
    fn.attr("__defaults__") = defaults;
    fn.attr("__kwdefaults__") = py::none();
    fn.attr("__annotations__") = py::dict();
    return fn;
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::tuple bases)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)) {
    // These keys become the class's own __module__ and __qualname__, as a class statement sets
    // them.
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
}

py::object ClassBuilder::function_for(const std::string &name, std::vector<Param> params, Body body,
                                      std::optional<std::string> doc) const {
    // The method's qualified name is "Class.method", and every TypeError text of the method uses
    // it.
    return make_function(module_.attr("__name__").cast<std::string>(), name, std::move(params),
                         std::move(body), name_ + "." + name, std::move(doc));
}

ClassBuilder &ClassBuilder::method(const std::string &name, std::vector<Param> params, Body body,
                                   std::optional<std::string> doc) {
    // A name given twice replaces the earlier entry, as a later def in a class body does.
    namespace_[name.c_str()] = function_for(name, std::move(params), std::move(body), doc);
    return *this;
}

ClassBuilder &ClassBuilder::classmethod(const std::string &name, std::vector<Param> params,
                                        Body body, std::optional<std::string> doc) {
    return wrapped("classmethod", name, std::move(params), std::move(body), std::move(doc));
}

ClassBuilder &ClassBuilder::staticmethod(const std::string &name, std::vector<Param> params,
                                         Body body, std::optional<std::string> doc) {
    return wrapped("staticmethod", name, std::move(params), std::move(body), std::move(doc));
}

ClassBuilder &ClassBuilder::wrapped(const char *wrapper, const std::string &name,
                                    std::vector<Param> params, Body body,
                                    std::optional<std::string> doc) {
    // The builtin wrapper decides how the callable binds, in place of the callable's own __get__.
    namespace_[name.c_str()] =
        py::module_::import("builtins")
            .attr(wrapper)(function_for(name, std::move(params), std::move(body), std::move(doc)));
    return *this;
}

ClassBuilder &ClassBuilder::doc(std::string text) {
    namespace_["__doc__"] = std::move(text);
    return *this;
}

py::object ClassBuilder::build() {
    auto builtins = py::module_::import("builtins");
    py::tuple bases = bases_.empty() ? py::make_tuple(builtins.attr("object")) : bases_;
    // The class is made by the interpreter, so the bases' metaclass and __init_subclass__ run as
    // they would for a class statement.
    py::object cls = builtins.attr("type")(name_, bases, namespace_);
    // Binding the class replaces any earlier module attribute of the same name.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

} // namespace qmk::interop
