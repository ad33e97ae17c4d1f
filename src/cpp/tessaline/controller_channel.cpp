// ControllerSSH: the controller session, the gateway command channel through it, the
// blocking of addresses on gateways, and the class itself.
#include "commands.hpp"
#include "controller.hpp"
#include "gateway_access.hpp"
#include "route_patterns.hpp"
#include "support/shell.hpp"

#include <functional>
#include <optional>

namespace qmk::tessaline::controller {

namespace {

using namespace pybind11::literals;

// Waits of the channel: after a ".pem" or a ".key" key listing, and after a try that
// brought no output.
constexpr double kPemKeyWait = 5;
// Used when the key listing shows no .pem key; in that case the .key file is chosen as well.
constexpr double kOtherKeyWait = 20;
// Waited only after a try whose answer was empty or None.
constexpr double kRetryWait = 5;
// The ERROR text after the loop spells out "3 tries" on its own, so that text does not follow a
// change here.
constexpr int kTries = 3;

// Runs the gateway command; with `count_lines`, returns the count of its output lines
// instead, and leaves the gateway's access alone.
py::object run_on_gateway(const Args &a, bool count_lines) {
    py::object self = a["self"];
    py::object logger = self.attr("logger");
    // Both values are checked before anything is sent; a refused one gives None with no command
    // run on the controller host.
    const auto gateway = checked_gateway(logger, a["gw_name"], a["gw_public_ip"]);
    if (!gateway)
        return py::none();
    // gw_cmd is quoted once here because gateway_relay_command copies it unquoted. The controller
    // host's shell strips this quoting, and the gateway's shell then gets the original text.
    const std::string remote = support::shell_quote(text_of(a["gw_cmd"]));
    py::object ssh = self.attr("controller");
    auto send = [&ssh](const std::string &command) { return ssh.attr("send_command")(command); };

    // The access is opened only for a plain send. In counting mode the optional stays empty, and
    // the close at the end is skipped.
    std::optional<GatewayAccess> access;
    if (!count_lines)
        access.emplace(ssh, gateway->name);

    // The listing of the gateway's key files decides which key the relay uses and how long to
    // wait.
    py::object listing = route_text(send(routes::key_listing_command(gateway->name)));
    logger.attr("info")("output from controller: \n" + text_of(listing));
    // !pem is passed as gateway_key_file's azure flag, so any listing without a .pem key leads to
    // the .key file and the 20 s wait.
    const bool pem = routes::listing_shows_pem_key(text_of(listing), gateway->name);
    // The wait falls between the key listing and the first try.
    interop::sleep(pem ? kPemKeyWait : kOtherKeyWait);
    auto relay = [&](const std::string &command) {
        return gateway_relay_command(gateway_key_file(gateway->name, !pem), gateway->address,
                                     command);
    };

    py::object answer = py::none();
    bool answered = false;
    // The loop ends at the first non-empty answer or after kTries tries.
    for (int n = 1; n <= kTries && !answered; ++n) {
        // Each try logs its number and the command as the caller gave it, before quoting.
        logger.attr("info")(std::to_string(n) + " time we try to issue command for gateway");
        logger.attr("info")("on gateway: " + text_of(a["gw_name"]) +
                            ", we need to issue command: " + text_of(a["gw_cmd"]));
        // Every try relays the same quoted command with the key chosen above.
        answer = send(relay(remote));
        // An empty list and None both count as no answer and lead to another try after kRetryWait.
        answered = truth(answer);
        if (answered) {
            logger.attr("info")(" output of the command from gateway: \n" +
                                text_of(route_text(answer)));
            // In counting mode the first answer is only logged. The command is then relayed again
            // through routes::counted, and that second answer is returned at once.
            if (count_lines)
                return send(relay(routes::counted(remote)));
        } else {
            interop::sleep(kRetryWait);
        }
    }
    // answered is false here only after every try came back empty; answer then holds the last
    // try's value, [] or None.
    if (!answered)
        logger.attr("error")("we are still not able to access gateway after 3 tries");
    if (access)
        access->close();
    return answer;
}

py::object drop_rule_listing(const Args &a) {
    // Goes through the Python method send_ssh_gateway_command, so each listing gets that method's
    // access handling and retries; route_text turns a None answer into "".
    return route_text(a["self"].attr("send_ssh_gateway_command")(a["gw_name"], a["gw_public_ip"],
                                                                 routes::kInputListingCommand));
}

// A block or unblock: the gateway and the address are checked first (False after an
// ERROR line); then `body` runs with the checked address.
py::object
with_block_address(const Args &a,
                   const std::function<bool(const py::object &self, const py::object &logger,
                                            const std::string &address)> &body) {
    py::object self = a["self"];
    py::object logger = self.attr("logger");
    // Unlike the send methods, a refused gateway here gives False rather than None.
    if (!checked_gateway(logger, a["gw_name"], a["gw_public_ip"]))
        return py::bool_(false);
    const auto address = interop::checked(logger, "address to block", a["block_ip"],
                                          support::is_ipv4_address, "an IPv4 address");
    // The && skips body when the address was refused, so no rule is touched.
    return py::bool_(address && body(self, logger, *address));
}

} // namespace

std::optional<Gateway> checked_gateway(const py::handle &logger, const py::handle &name,
                                       const py::handle &address) {
    // The name is checked first; a refused name returns before the address is looked at.
    auto gateway_name = checked_gateway_name(logger, "gateway name", name);
    if (!gateway_name)
        return std::nullopt;
    auto gateway_address = interop::checked_address(logger, "gateway address", address);
    if (!gateway_address)
        return std::nullopt;
    return Gateway{*gateway_name, *gateway_address};
}

py::object route_text(const py::handle &answer) {
    // None, which run_on_gateway returns for a refused gateway, becomes an empty text; any other
    // answer is joined into one text.
    if (answer.is_none())
        return py::str("");
    return joined(answer);
}

// Stores logger, public_ip and key_file on self before the session opens, so reconnect and the
// other methods can read them later.
MethodDef channel_init() {
    return {"__init__",
            {"self", "public_ip", "key_file"},
            "Opens a session to the controller host at public_ip as user ubuntu with the key "
            "file key_file, kept in the attribute `controller` (an SSHCmd). A failed login is "
            "logged at ERROR by SSHCmd.ssh_connect, not raised.",
            [](const Args &a) {
                py::object self = a["self"];
                self.attr("logger") = global.logger();
                self.attr("public_ip") = a["public_ip"];
                self.attr("key_file") = a["key_file"];
                // The client is stored before the login, so controller exists even when
                // ssh_connect fails and only logs.
                py::object ssh = global("SSHCmd")();
                self.attr("controller") = ssh;
                ssh.attr("ssh_connect")("hostname"_a = a["public_ip"], "user"_a = "ubuntu",
                                        "kf"_a = a["key_file"]);
                return py::none();
            }};
}

MethodDef channel_reconnect() {
    return {"reconnect",
            {"self"},
            "Logs in to the controller host again with a new client (public_ip, key_file). "
            "Returns True, also when the login failed (that is logged at ERROR).",
            [](const Args &a) {
                py::object self = a["self"];
                // Reuses the stored controller object together with the stored public_ip and
                // key_file; True is returned whatever the login did.
                self.attr("controller")
                    .attr("ssh_connect")(self.attr("public_ip"), "user"_a = "ubuntu",
                                         "kf"_a = self.attr("key_file"));
                return py::bool_(true);
            }};
}

MethodDef channel_send() {
    return {"send_ssh_gateway_command",
            {"self", "gw_name", "gw_public_ip", "gw_cmd"},
            "Runs gw_cmd on the gateway gw_name (at gw_public_ip) through the controller host: "
            "opens the gateway's SSH access with the controller tool, waits (5 s with a .pem "
            "key, 20 s with a .key key), relays the command with that key, tries up to three "
            "times 5 s apart while it prints nothing, and closes the access again, also on an "
            "error. Returns the output lines (each with its line end; ssh's messages included), "
            "or what the last try gave ([] or None) after the ERROR line \"we are still not able "
            "to access gateway after 3 tries\". A bad gateway name or address gives None after "
            "an ERROR line.",
            [](const Args &a) { return run_on_gateway(a, false); }};
}

MethodDef channel_send_with_wc() {
    return {"send_ssh_gateway_command_with_wc",
            {"self", "gw_name", "gw_public_ip", "gw_cmd"},
            "As send_ssh_gateway_command, but once the command answers, runs it again piped "
            "into wc -l on the controller host and returns that answer (the count of output "
            "lines, as [\"N\\n\"]). Leaves the gateway's SSH access as it is.",
            [](const Args &a) { return run_on_gateway(a, true); }};
}

MethodDef channel_disconnect() {
    return {"ssh_disconnect",
            {"self"},
            "Closes the controller session when it is active (INFO \"Disconnect SSH Client\"); "
            "does nothing otherwise. Returns None.",
            [](const Args &a) {
                py::object self = a["self"];
                // With no ssh_client there is nothing to close.
                py::object client = self.attr("controller").attr("ssh_client");
                if (client.is_none())
                    return py::none();
                py::object transport = client.attr("get_transport")();
                // The transport may be None or inactive, and close is called only for an active
                // one.
                if (!transport.is_none() && truth(transport.attr("is_active")())) {
                    self.attr("logger").attr("info")("Disconnect SSH Client");
                    client.attr("close")();
                }
                return py::none();
            }};
}

MethodDef block_address() {
    return {"gateway_block_an_address",
            {"self", "gw_name", "gw_public_ip", "block_ip"},
            "Adds an iptables rule on the gateway's INPUT chain that drops every packet from "
            "the IPv4 address block_ip. Returns True when the rule is listed afterwards; False "
            "when it was already there (WARNING), when it did not appear (INFO), or when a value "
            "is refused (ERROR).",
            [](const Args &a) {
                return with_block_address(a, [&a](const py::object &self, const py::object &logger,
                                                  const std::string &address) {
                    const std::string pattern = routes::drop_rule_pattern(address);
                    // The listing is checked before the add so that a second identical rule is not
                    // added. The same pattern is checked again after the add to confirm the rule.
                    if (found(pattern, drop_rule_listing(a))) {
                        logger.attr("warning")("the rule is already there to block " + address);
                        return false;
                    }
                    // The add command's own answer is not looked at; only the fresh listing
                    // decides the result.
                    self.attr("send_ssh_gateway_command")(a["gw_name"], a["gw_public_ip"],
                                                          routes::drop_rule_add_command(address));
                    if (found(pattern, drop_rule_listing(a))) {
                        logger.attr("info")(text_of(a["gw_name"]) +
                                            " successfully add iptables rule to block " + address +
                                            " on this gateway");
                        return true;
                    }
                    logger.attr("info")("iptables rule is not added on " + text_of(a["gw_name"]));
                    return false;
                });
            }};
}

MethodDef unblock_address() {
    return {
        "gateway_delete_block_an_address",
        {"self", "gw_name", "gw_public_ip", "block_ip"},
        "Deletes the gateway's iptables rule that drops packets from block_ip. Returns True "
        "when the rule is gone afterwards; False when there was none (WARNING), when it is "
        "still listed (ERROR), or when a value is refused (ERROR).",
        [](const Args &a) {
            return with_block_address(a, [&a](const py::object &self, const py::object &logger,
                                              const std::string &address) {
                // re.search takes the first listed rule that drops this address. Its group 1 is
                // the rule number that the delete command takes.
                py::object rule = global("re").attr("search")(routes::drop_rule_pattern(address),
                                                              drop_rule_listing(a));
                if (rule.is_none()) {
                    logger.attr("warning")("can not find rule, nothing to delete");
                    return false;
                }
                const std::string number = text_of(rule.attr("group")(1));
                self.attr("send_ssh_gateway_command")(a["gw_name"], a["gw_public_ip"],
                                                      routes::drop_rule_delete_command(number));
                // The check after the delete looks for that rule number together with the address.
                if (found(routes::drop_rule_at_pattern(number, address), drop_rule_listing(a))) {
                    logger.attr("error")(text_of(a["gw_name"]) + " iptables rule to block " +
                                         address + " is not deleted");
                    return false;
                }
                logger.attr("info")(text_of(a["gw_name"]) +
                                    " successfully removed the iptables rule to block " + address);
                return true;
            });
        }};
}

} // namespace qmk::tessaline::controller

namespace qmk::tessaline {

// Each MethodDef comes from the file that holds its method, and build is called only after
// add_methods has added them all.
void register_controller_ssh(py::module_ &m) {
    using namespace controller;
    interop::ClassBuilder cls(m, "ControllerSSH");
    add_methods(cls, {
                         channel_init(),
                         channel_reconnect(),
                         channel_send(),
                         channel_send_with_wc(),
                         block_address(),
                         unblock_address(),
                         check_trellisnet_routes(),
                         check_active_backup_routes_metric(),
                         check_active_backup_routes(),
                         check_active_backup_tunnel_down_routes(),
                         check_active_backup_gateway_down_routes(),
                         check_active_backup_default_routes(),
                         check_active_backup_ext_default_routes(),
                         check_active_backup_default_routes_from_peer(),
                         get_trellisnet_metric(),
                         check_backup_link_routes(),
                         check_primary_link_routes(),
                         check_spoke_default_routes(),
                         check_transit_default_routes(),
                         check_trellisnet_routes_with_onetunneldown(),
                         check_transit_trellisnet2_0_vgw_routes(),
                         check_transit_peering_routes(),
                         check_routes_removed(),
                         check_transit_tgw_routes(),
                         check_ip_rule_list_default(),
                         check_ip_rule_list_edge_segmentation(),
                         check_route_tables_default(),
                         check_route_tables_added_entries(),
                         logs_get_all_gateways(),
                         logs_download_quenmark_logs(),
                         logs_download_file(),
                         logs_collect_gateway_logs(),
                         logs_collect_controller_logs(),
                         channel_disconnect(),
                     });
    cls.build();
}

} // namespace qmk::tessaline
