// The small layer between our C++ and the interpreter, shared by every module.
//
// Our classes are plain Python classes: they are made with type(name, bases, namespace)
// and their methods are callables of ours that bind like Python functions, carry a
// name, qualified name, module, defaults and signature, and take their parameters
// by position or by keyword. The bodies are C++ and see the bound arguments by name.
#pragma once

#include "errors.hpp"
#include "support/texts.hpp"
#include "values.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qmk::interop {

namespace py = pybind11;

// One parameter of a made function: positional-or-keyword (with or without a default),
// or the *args / **kwargs catch-alls. A default is made once, when the function is made,
// and every call that omits the argument gets that same object.
struct Param {
    enum class Kind { Plain, VarArgs, VarKw };

    Param(const char *param_name) : name(param_name) {}
    Param(const char *param_name, py::object default_value)
        : name(param_name), default_(std::move(default_value)) {}
    template <typename T,
              typename = std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<T>>>>
    Param(const char *param_name, T &&default_value)
        : name(param_name), default_(py::cast(std::forward<T>(default_value))) {}

    static Param varargs(const char *param_name) { return Param(param_name, Kind::VarArgs); }
    static Param varkw(const char *param_name) { return Param(param_name, Kind::VarKw); }

    std::string name;
    std::optional<py::object> default_;
    Kind kind = Kind::Plain;

  private:
    Param(const char *param_name, Kind k) : name(param_name), kind(k) {}
};

// The arguments of one call, bound to the parameters of the function.
class Args {
  public:
    Args(const std::vector<Param> &params, std::vector<py::object> values)
        : params_(params), values_(std::move(values)) {}

    // The value of the parameter `name`: a tuple for *args, a dict for **kwargs.
    py::object operator[](std::string_view name) const;

  private:
    const std::vector<Param> &params_;
    std::vector<py::object> values_;
};

using Body = std::function<py::object(const Args &)>;

// A module-level function (or a function made at run time, with its own qualified name).
py::object make_function(const std::string &module_name, std::string name,
                         std::vector<Param> params, Body body, std::string qualname = {},
                         std::optional<std::string> doc = {});

// Builds a plain class through the interpreter and binds it on its module.
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple());

    ClassBuilder &method(const std::string &name, std::vector<Param> params, Body body,
                         std::optional<std::string> doc = {});
    ClassBuilder &classmethod(const std::string &name, std::vector<Param> params, Body body,
                              std::optional<std::string> doc = {});
    ClassBuilder &staticmethod(const std::string &name, std::vector<Param> params, Body body,
                               std::optional<std::string> doc = {});
    ClassBuilder &doc(std::string text);

    // Makes the class, binds it as an attribute of the module and returns it.
    py::object build();

  private:
    // The method wrapped by builtins.<wrapper> (classmethod, staticmethod).
    ClassBuilder &wrapped(const char *wrapper, const std::string &name, std::vector<Param> params,
                          Body body, std::optional<std::string> doc);
    py::object function_for(const std::string &name, std::vector<Param> params, Body body,
                            std::optional<std::string> doc) const;

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
};

// What stands in a log line or an echo wherever a password would be.
using support::kPasswordMask;

// Runs a module body. The callable type behind made functions is registered once per
// process, so a module imported again (or reloaded) runs its body afresh like a Python
// module. An error raised by the body reaches the importer as it is.
int run_module_body(PyObject *module, void (*body)(py::module_ &));

} // namespace qmk::interop

// Defines the entry of extension module `name`, written like PYBIND11_MODULE:
//   QMK_MODULE(keelstone, m) { ... }
// Unlike pybind11's own macro it does not wrap an error of the module body (a
// dependency that cannot be imported, for instance) in another ImportError.
#define QMK_MODULE(name, variable)                                                                 \
    static void PYBIND11_CONCAT(qmk_module_body_, name)(::pybind11::module_ &);                    \
    PYBIND11_MODULE_PYINIT(name)                                                                   \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * module) {                                 \
        return ::qmk::interop::run_module_body(module, &PYBIND11_CONCAT(qmk_module_body_, name));  \
    }                                                                                              \
    void PYBIND11_CONCAT(qmk_module_body_, name)(::pybind11::module_ & variable)
