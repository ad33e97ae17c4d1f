// Reading values of the interpreter from C++: a module's globals at call time, the
// text and the truth of a value, membership.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qmk::interop {

namespace py = pybind11;

// A module's global `name`, read at call time as the module's own code would.
py::object module_global(const char *module_name, const char *name);

// logging.getLogger(name)
py::object logger(const std::string &name);

// The globals of one module, read at call time. A module declares its own once:
//   inline constexpr interop::ModuleGlobals global{kModule};
// and then reads global("logging"), global("SOME_SETTING"), global.logger().
struct ModuleGlobals {
    const char *module;

    py::object operator()(const char *name) const { return module_global(module, name); }
    // logging.getLogger(<the module's name>)
    py::object logger() const { return interop::logger(module); }
};

// time.sleep, looked up at call time so that tests can replace it.
void sleep(double seconds);

// str(value) as UTF-8. A text that cannot be encoded (a lone surrogate) raises the
// interpreter's UnicodeEncodeError, as encoding it in Python would.
std::string text_of(const py::handle &value);

// The value as UTF-8 text; a TypeError naming the parameter when it is not a str.
std::string text_argument(const py::handle &value, const std::string &name);

// str(value) as the os module hands it to the system (os.fsencode): UTF-8, with
// the surrogate escapes that stand for undecodable bytes (of a command line or a
// file name) turned back into those bytes.
std::string os_bytes_of(const py::handle &value);

// The same for a value that must be a str; a TypeError naming the parameter when it
// is not.
std::string os_bytes_argument(const py::handle &value, const std::string &name);

// Such bytes as text fit for a log line: valid UTF-8 unchanged, any other byte
// shown as a backslash escape (\xff).
py::str readable_text_of(const std::string &bytes);

// The interpreter's truth test of a value (its errors propagate).
bool truth(const py::handle &value);

// `key in mapping`
bool has_key(const py::handle &mapping, const char *key);

// left + right, with the interpreter's own concatenation (and its TypeError).
py::object concat(const py::handle &left, const py::handle &right);

} // namespace qmk::interop
