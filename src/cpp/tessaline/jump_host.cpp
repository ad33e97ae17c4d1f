// SSHCmd commands and probes on a private machine, through the connected jump host.
#include "commands.hpp"
#include "probes.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

// The second-last line of a command output, or nothing when there are fewer than two.
std::optional<py::object> second_last_line(const py::handle &output) {
    py::list lines = lines_of(output);
    if (lines.size() < 2)
        return std::nullopt;
    return py::reinterpret_borrow<py::object>(lines[lines.size() - 2]);
}

py::object run_logged(const py::object &self, const std::string &cmd, const char *heading) {
    py::object out = self.attr("send_command")(cmd);
    if (!out.is_none())
        self.attr("logger").attr("info")(concat(py::str(heading), joined(out)));
    return out;
}

} // namespace

MethodDef jump_send_ssh_cmd_to_private_vm() {
    return {"send_ssh_cmd_to_private_vm",
            {"self", "privatevm_pri_ip", "cmd", {"user", "ubuntu"}},
            [](const Args &a) -> py::object {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                auto address = checked_address(logger, "privatevm_pri_ip", a["privatevm_pri_ip"]);
                auto user = checked_login(logger, a["user"]);
                if (!address || !user)
                    return py::none();
                if (!py::isinstance<py::str>(a["cmd"]))
                    throw py::type_error("cmd must be text, not " +
                                         text_of(py::type::of(a["cmd"]).attr("__name__")));
                return run_logged(self, jump_command(*user, *address, a["cmd"].cast<std::string>()),
                                  " output of the command from private vm:\n");
            }};
}

MethodDef jump_help_test_ping_from_private_vm() {
    return {"help_test_ping_from_private_vm",
            {"self",
             "privatevm_pri_ip",
             "target_ip",
             {"size", 56},
             {"count", 10},
             {"interval", 1},
             {"DF", py::none()},
             {"wait", py::none()},
             {"loss_rate", 0},
             {"user", "ubuntu"}},
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                auto cmd = checked_ping_command(logger, a, "target_ip");
                if (!cmd)
                    return py::bool_(false);
                logger.attr("debug")(concat(
                    concat(py::str("exec ping cmd for private instance "), a["privatevm_pri_ip"]),
                    py::str(": " + *cmd)));
                auto line = second_last_line(self.attr("send_ssh_cmd_to_private_vm")(
                    a["privatevm_pri_ip"], *cmd, a["user"]));
                if (!line)
                    return py::bool_(false);
                py::object figure = loss_figure(kPingLossPattern, *line);
                return py::bool_(!figure.is_none() && loss_passes(figure, a["loss_rate"]));
            }};
}

MethodDef jump_help_test_nping_from_private_vm() {
    return {"help_test_nping_from_private_vm",
            {"self",
             "privatevm_pri_ip",
             "target_ip",
             "protocol",
             "port",
             {"count", 5},
             {"loss_rate", 0},
             {"user", "ubuntu"}},
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                auto checked = checked_nping_command(logger, a);
                if (!checked)
                    return py::bool_(false);
                const std::string &cmd = *checked;
                logger.attr("debug")(concat(
                    concat(py::str("exec nping cmd for private instance "), a["privatevm_pri_ip"]),
                    py::str(": " + cmd)));
                auto line = second_last_line(
                    self.attr("send_ssh_cmd_to_private_vm")(a["privatevm_pri_ip"], cmd, a["user"]));
                if (!line)
                    return py::bool_(false);
                py::object figure = loss_figure(kNpingLossPattern, *line);
                return py::bool_(!figure.is_none() && loss_passes(figure, a["loss_rate"]));
            }};
}

MethodDef jump_get_vm_private_ip() {
    return {"get_vm_private_ip", {"self", "interface"}, [](const Args &a) {
                return run_logged(a["self"], interface_address_command(text_of(a["interface"])),
                                  "Output of the command from VM:\n");
            }};
}

} // namespace qmk::tessaline
