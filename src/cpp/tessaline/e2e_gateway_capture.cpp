// E2ETest: the tcpdump check on a gateway, reached through the controller host, of the
// source address that translated pings carry.
#include "commands.hpp"
#include "e2e.hpp"
#include "gateway_access.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::tessaline::e2e {

namespace {

using namespace pybind11::literals;

// Values already validated by checked_gateway_values. Each text field is placed into command lines
// run on the controller host and the gateway.
struct GatewayCheck {
    std::string gateway;
    std::string gateway_ip;
    // Selects the key file that gateway_key_file builds for the gateway.
    bool azure;
    std::string interface;
    std::string test_ip;
    std::string expected_source;
};

// Must be given the access opened for check.gateway. Every return path calls access.close(), so
// the caller does not close it.
bool run_gateway_check(const Log &log, GatewayAccess &access, const py::object &ssh,
                       const py::object &sender, const GatewayCheck &check, const Args &a) {
    // Wraps a command so the controller host runs it on the gateway at gateway_ip with the
    // gateway's key.
    const auto relay = [&check](const std::string &remote) {
        return gateway_relay_command(gateway_key_file(check.gateway, check.azure), check.gateway_ip,
                                     remote);
    };
    // A file left by an earlier capture must not be taken for this one.
    run_quietly(ssh, relay(remove_capture_command(kCaptureFile)))[py::int_(1)].attr("read")();
    // The capture command is put inside double quotes for the relay, and it uses 3 as the first
    // argument of capture_command, where the test-machine checks use 2.
    ssh.attr("send_command")(
        relay("\"" + capture_command(3, check.interface, kCaptureFile) + "\""));
    // Each poll is itself relayed through the controller host; a timeout closes the access before
    // returning.
    if (!capture_listens([&] {
            return read_output(run_quietly(ssh, relay(capture_listening_command(kCaptureFile))));
        })) {
        log.error("tcpdump is not listening on gateway %s", a["gw_name"]);
        access.close();
        return false;
    }
    // Fifteen packets with two retries and no loss allowed, to give the gateway capture enough
    // traffic.
    if (!truth(
            sender.attr("ping")(a["test_ip"], "count"_a = 15, "retry"_a = 2, "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        access.close();
        return false;
    }
    log.info(kSourceShouldBe, a["expect_source_ip"]);
    py::object streams =
        ssh.attr("ssh_client").attr("exec_command")(relay(read_capture_command(kCaptureFile)));
    // The readback streams are read only after a three-second pause.
    interop::sleep(3);
    const std::string capture = read_output(streams);
    log.info("tcpdump output:\n%s", capture);
    // An echo from the expected source to the test address, or the reply that comes back.
    const py::str text(capture);
    // Either direction counts: a request from the expected source to test_ip, or the reply from
    // test_ip back to it.
    const bool seen = found(echo_pattern(check.expected_source, check.test_ip), text) ||
                      found(echo_pattern(check.test_ip, check.expected_source), text);
    if (!seen) {
        log.error("source ip is not %s!", a["expect_source_ip"]);
        log.error("destination ip is not %s!", a["test_ip"]);
    }
    // Closes the access before the success line, so the access is closed whatever the result.
    access.close();
    if (seen) {
        log.info(kSourceSent);
    }
    return seen;
}

// The values of the check, or nothing after an ERROR line for a value that could
// change what the commands on the controller host do.
std::optional<GatewayCheck> checked_gateway_values(const Log &log, const Args &a) {
    // The first refused value stops validation, so nothing runs remotely and only one ERROR line
    // names the bad value.
    const auto gateway = checked_gateway_name(log.logger(), "gw_name", a["gw_name"]);
    if (!gateway) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    // The order fixes the indices used below: [0] gw_public_ip, [1] test_ip, [2] expect_source_ip.
    for (const char *name : {"gw_public_ip", "test_ip", "expect_source_ip"}) {
        const auto address = interop::checked_address(log.logger(), name, a[name]);
        if (!address) {
            return std::nullopt;
        }
        addresses.push_back(*address);
    }
    const auto interface = checked_interface(log.logger(), "eth_number", a["eth_number"]);
    if (!interface) {
        return std::nullopt;
    }
    // cloud_type must equal "azure" exactly; any other value, "Azure" included, picks the
    // non-Azure key.
    return GatewayCheck{*gateway,   addresses[0], a["cloud_type"].equal(py::str("azure")),
                        *interface, addresses[1], addresses[2]};
}

py::object run_verify_traffic_source_ip_from_qmk_gw(const Args &a) {
    const Log log(a["self"]);
    const auto check = checked_gateway_values(log, a);
    if (!check) {
        return py::bool_(false);
    }
    log.info("setup tcpdump on target ec2");
    const py::object ssh = a["contr_ec2"].attr("ssh");
    // The access is bound to the validated gateway name and handed to run_gateway_check, which
    // closes it.
    GatewayAccess access(ssh, check->gateway);
    return py::bool_(run_gateway_check(log, access, ssh, a["private_ec2"], *check, a));
}

} // namespace

MethodDef verify_traffic_source_ip_from_qmk_gw() {
    return {"verify_traffic_source_ip_from_qmk_gw",
            {"self",
             "private_ec2",
             "contr_ec2",
             "gw_name",
             "gw_public_ip",
             "test_ip",
             "expect_source_ip",
             {"eth_number", "eth0"},
             {"cloud_type", "aws"}},
            "Through the controller host contr_ec2 (a TestEC2), opens the SSH access of the "
            "gateway gw_name, runs tcpdump on its interface eth_number (key "
            "/var/vexlan/GW_NAME.pem, .key for cloud_type \"azure\"), pings test_ip from "
            "private_ec2, and checks that an echo between expect_source_ip and test_ip was "
            "captured; the access is closed again on every way out. Returns True or False; "
            "failures and refused values are logged at ERROR.",
            run_verify_traffic_source_ip_from_qmk_gw};
}

} // namespace qmk::tessaline::e2e
