// SSHCmd commands and probes on a private machine, through the connected jump host.
#include "commands.hpp"
#include "probes.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

// The second-last line of a command output, or nothing when there are fewer than two.
std::optional<py::object> second_last_line(const py::handle &output) {
    // lines_of turns the output into a list first, so an output of three lines "a", "b", "c" gives
    // "b", while one line or an empty output gives nothing and the probe below judges nothing.
    py::list lines = lines_of(output);
    if (lines.size() < 2)
        return std::nullopt;
    // reinterpret_borrow takes a new reference to the list item, so the line stays alive after the
    // local list goes away.
    return py::reinterpret_borrow<py::object>(lines[lines.size() - 2]);
}

// The output of send_command comes back unchanged, None included; the heading and the joined lines
// are logged at INFO only when there is an output, so a command with no answer logs nothing here.
py::object run_logged(const py::object &self, const std::string &cmd, const char *heading) {
    py::object out = self.attr("send_command")(cmd);
    if (!out.is_none())
        self.attr("logger").attr("info")(concat(py::str(heading), joined(out)));
    return out;
}

// Runs a probe command (checked already; nothing after a refusal) once on the private
// machine and judges the loss figure of the second-last output line.
py::object probe_from_private_vm(const Args &a, const char *what,
                                 const std::optional<std::string> &cmd, const char *loss_pattern) {
    // An empty command means that one of the checked values was refused, and the check has already
    // logged its ERROR line, so nothing is sent.
    if (!cmd)
        return py::bool_(false);
    py::object self = a["self"];
    self.attr("logger").attr("debug")(
        concat(concat(py::str("exec " + std::string(what) + " cmd for private instance "),
                      a["privatevm_pri_ip"]),
               py::str(": " + *cmd)));
    // The command reaches the private machine through send_ssh_cmd_to_private_vm, so it runs on
    // that machine and not on this host; only the second-last line of its output is judged.
    auto line = second_last_line(
        self.attr("send_ssh_cmd_to_private_vm")(a["privatevm_pri_ip"], *cmd, a["user"]));
    if (!line)
        return py::bool_(false);
    py::object figure = loss_figure(loss_pattern, *line);
    // A line that the loss pattern does not match gives None and counts as a failure, the same as
    // a figure that loss_passes rejects against loss_rate.
    return py::bool_(!figure.is_none() && loss_passes(figure, a["loss_rate"]));
}

} // namespace

MethodDef jump_send_ssh_cmd_to_private_vm() {
    return {"send_ssh_cmd_to_private_vm",
            {"self", "privatevm_pri_ip", "cmd", {"user", "ubuntu"}},
            "Runs cmd on the private machine privatevm_pri_ip through this host (ssh as user, "
            "accepting a new host key, with this host's own credentials; error output joins "
            "the output). Returns the output lines as send_command does. A refused address or "
            "user gives None after an ERROR line; a cmd that is no text raises TypeError.",
            [](const Args &a) -> py::object {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                // Both the address and the user are checked before the test, so a call with both
                // values bad logs two ERROR lines and not just one.
                auto address =
                    interop::checked_address(logger, "privatevm_pri_ip", a["privatevm_pri_ip"]);
                auto user = checked_login(logger, a["user"]);
                if (!address || !user)
                    return py::none();
                // text_argument raises TypeError for a cmd that is no text before anything is
                // sent; jump_command wraps the cmd in the ssh hop to the private address as the
                // checked user.
                return run_logged(
                    self, jump_command(*user, *address, interop::text_argument(a["cmd"], "cmd")),
                    " output of the command from private vm:\n");
            }};
}

MethodDef jump_help_test_ping_from_private_vm() {
    return {"help_test_ping_from_private_vm",
            params_of(params_of({"self", "privatevm_pri_ip", "target_ip"}, ping_setting_params()),
                      {{"loss_rate", 0}, {"user", "ubuntu"}}),
            "Pings target_ip once from the private machine privatevm_pri_ip (through this host, "
            "as ping does). Returns True when the loss figure is below loss_rate or 0, else "
            "False (also after an ERROR line for a refused value).",
            [](const Args &a) {
                // The target is read from the parameter "target_ip"; the size, count, interval, DF
                // and wait values come from the shared ping settings of this call.
                return probe_from_private_vm(
                    a, "ping", checked_ping_command(a["self"].attr("logger"), a, "target_ip"),
                    kPingLossPattern);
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
            "Runs nping once from the private machine privatevm_pri_ip (through this host, as "
            "nping does). Returns True when the lost share is below loss_rate or 0, else False "
            "(also after an ERROR line for a refused value).",
            [](const Args &a) {
                // checked_nping_command reads count, protocol, port and target_ip from the same
                // arguments, so its checks and ERROR lines match those of the direct nping probe.
                return probe_from_private_vm(a, "nping",
                                             checked_nping_command(a["self"].attr("logger"), a),
                                             kNpingLossPattern);
            }};
}

MethodDef jump_get_vm_private_ip() {
    return {"get_vm_private_ip",
            {"self", "interface"},
            "Returns the output lines of the ifconfig pipeline that prints the addresses of "
            "interface on this host (as send_command does), logged at INFO.",
            [](const Args &a) {
                // The interface name goes into interface_address_command as plain text, with no
                // check of its own here.
                return run_logged(a["self"], interface_address_command(text_of(a["interface"])),
                                  "Output of the command from VM:\n");
            }};
}

} // namespace qmk::tessaline
