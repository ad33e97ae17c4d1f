// What the parts of module tessaline share: the module's name and globals, the way a
// class lists its methods, the checks of values bound for remote commands, and the
// reading of probe output.
#pragma once

#include "interop/checks.hpp"
#include "interop/interop.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::tessaline {

namespace py = pybind11;
using interop::Args;
using interop::Body;
using interop::concat;
using interop::Param;
using interop::text_of;
using interop::truth;

inline constexpr const char *kModule = "quenmark_testlibs.test_utils.tessaline";

// The module's globals (imported modules, exception classes, classes), read at call
// time as the module's own code would; global.logger() is the module's logger.
inline constexpr interop::ModuleGlobals global{kModule};

// One method of a class: its name, parameters, docstring and body. Every method of the
// module is made by a function that returns its MethodDef, so the parts of a class live
// in the files of their concern and the class still lists its methods in its own order.
struct MethodDef {
    std::string name;
    std::vector<Param> params;
    std::string doc;
    Body body;
};

// Adds the methods to the class, in the order given.
void add_methods(interop::ClassBuilder &cls, std::vector<MethodDef> methods);

// Checked values for remote commands: the text, or nothing after an ERROR line on
// `logger` saying which value was refused (interop::checked, in the shape of every
// refusal of the package).
std::optional<std::string> checked_number(const py::handle &logger, const char *what,
                                          const py::handle &value);
std::optional<std::string> checked_login(const py::handle &logger, const py::handle &value);
std::optional<std::string> checked_nping_mode(const py::handle &logger, const py::handle &value);
std::optional<std::string> checked_gateway_name(const py::handle &logger, const char *what,
                                                const py::handle &value);
std::optional<std::string> checked_interface(const py::handle &logger, const char *what,
                                             const py::handle &value);

// The whole number of a count (retry) argument, refusing what is not an integer.
long long count_of(const py::handle &value);

// Joins lines (a list of texts, or a text) with nothing between them.
py::object joined(const py::handle &lines);

// The lines of a command output; an empty list for None.
py::list lines_of(const py::handle &output);

// re.search(pattern, text) found something.
bool found(const std::string &pattern, const py::handle &text);

// The loss figure in `text` by the pattern `pattern` (run with re.search): the figure
// as int or float, or None when the pattern is absent or its capture is no number.
py::object loss_figure(const char *pattern, const py::handle &text);

// A ping loss figure: the whole number before the first percent sign, decimals included.
inline constexpr const char *kPingLossPattern = R"((\d+(?:\.\d+)?)%)";
inline constexpr const char *kNpingLossPattern = R"(Lost: \d+ \((.*)%\))";

// figure < loss_rate or figure == 0, with the interpreter's comparisons.
bool loss_passes(const py::handle &figure, const py::handle &loss_rate);

// The parameters that every ping of the module shares, after its target: size, count,
// interval, DF and wait, with their defaults.
std::vector<Param> ping_setting_params();

// The parameters from `head` on, then `tail`.
std::vector<Param> params_of(std::vector<Param> head, const std::vector<Param> &tail);

// Method definitions of SSHCmd, one concern per file.
MethodDef ssh_init();
MethodDef ssh_connect();
MethodDef ssh_send_command();
MethodDef ssh_upload_file();
MethodDef ssh_disconnect();
MethodDef ssh_reconnect();
MethodDef probe_ping();
MethodDef probe_sweep_ping();
MethodDef probe_nping();
MethodDef probe_nping_customized();
MethodDef probe_ping_private_ip_of_instance();
MethodDef jump_send_ssh_cmd_to_private_vm();
MethodDef jump_help_test_ping_from_private_vm();
MethodDef jump_help_test_nping_from_private_vm();
MethodDef jump_get_vm_private_ip();
MethodDef openvpn_run();
MethodDef openvpn_make_command();
MethodDef openvpn_verify_by_log();
MethodDef openvpn_terminate();

// The classes of the module, each registered by its own function, in module order.
void register_ssh_cmd(py::module_ &m);
void register_controller_ssh(py::module_ &m);
void register_test_ec2(py::module_ &m);
void register_private_test_ec2(py::module_ &m);
void register_e2e(py::module_ &m);
void register_ec2(py::module_ &m);

} // namespace qmk::tessaline
