// What the parts of module tessaline share: the module's name, method definitions,
// the registration of each class, and the checks of values bound for remote commands.
#pragma once

#include "interop/interop.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::tessaline {

namespace py = pybind11;
using interop::Args;
using interop::Body;
using interop::Param;

inline constexpr const char *kModule = "quenmark_testlibs.test_utils.tessaline";

// One method of a class, so that the parts of a class can live in their own files
// and the class still lists its methods in its own order.
struct MethodDef {
    std::string name;
    std::vector<Param> params;
    Body body;
};

void add_methods(interop::ClassBuilder &cls, std::vector<MethodDef> methods);

// A global of module tessaline (an imported module, an exception class, a class),
// read at call time as the module's own code would.
py::object global(const char *name);

// logging.getLogger(__name__), with __name__ read from the module at call time.
py::object module_logger();

// Text form of a value, as str() gives it.
std::string text_of(const py::handle &value);

// left + right, with the interpreter's own concatenation (and its TypeError).
py::object concat(const py::handle &left, const py::handle &right);

// "refused WHAT REPR: not EXPECTED", the text that tells which value was kept out of a
// remote command.
std::string refusal(const char *what, const py::handle &value, const char *expected);

// Checked values for remote commands: the text form, or nothing after an ERROR line
// on `logger` saying which value was refused.
std::optional<std::string> checked_address(const py::handle &logger, const char *what,
                                           const py::handle &value);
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

// The loss figure in `text` by the pattern `pattern` (run with re.search): the figure
// as int or float, or None when the pattern is absent or its capture is no number.
py::object loss_figure(const char *pattern, const py::handle &text);

// A ping loss figure: the whole number before the first percent sign, decimals included.
inline constexpr const char *kPingLossPattern = R"((\d+(?:\.\d+)?)%)";
inline constexpr const char *kNpingLossPattern = R"(Lost: \d+ \((.*)%\))";

// figure < loss_rate or figure == 0, with the interpreter's comparisons.
bool loss_passes(const py::handle &figure, const py::handle &loss_rate);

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
