// E2ETest: tcpdump checks on a test machine of the addresses that translated pings carry.
#include "e2e.hpp"

#include <optional>
#include <string>

namespace qmk::tessaline::e2e {

namespace {

using namespace pybind11::literals;

// What differs between the capture checks on a test machine.
struct CaptureCheck {
    // The address the sender pings. The internet checks use the target's public address; the other
    // checks use the target_ip argument.
    py::object pinged;
    // The retry count for the first five-packet ping only. The second ping, which feeds the
    // capture, always uses one retry.
    int precheck_retries;
    // The whole tcpdump command line sent to the target's shell. Every check here builds it with
    // capture_command(2, interface, file).
    std::string capture_command;
    // Only a view, so the text it names must outlive the check. The callers here pass kCaptureFile
    // or kFirewallCaptureFile.
    std::string_view capture_file;
};

// The common road of the checks on a test machine: ping, capture, ping again, read back.
// Returns the capture text, or nothing when a step failed (and logged why).
std::optional<std::string> capture_on_target(const Log &log, const py::object &sender,
                                             const py::object &target, const CaptureCheck &check,
                                             const std::string &announcement,
                                             const py::object &expected) {
    // A precheck before tcpdump is set up: five packets with no loss allowed, so an unreachable
    // target fails here without leaving a capture behind.
    if (!truth(sender.attr("ping")(check.pinged, "count"_a = 5, "retry"_a = check.precheck_retries,
                                   "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        return std::nullopt;
    }
    log.info("setup tcpdump on target ec2");
    // Every remote step below goes through this one ssh object of the target, so removal, capture,
    // polling and readback all act on the same machine and file.
    py::object ssh = target.attr("ssh");
    // A file left by an earlier capture must not be taken for this one.
    run_quietly(ssh, remove_capture_command(check.capture_file))[py::int_(1)].attr("read")();
    // send_command only starts tcpdump. Whether it really listens is not known until the poll
    // below reports it.
    ssh.attr("send_command")(check.capture_command);
    // Asks up to kListenPolls times, 0.2 s apart (about five seconds in all), and each remote
    // query is bounded by kPollTimeout. Giving up returns nothing without pinging again.
    if (!capture_listens([&] {
            return read_output(run_quietly(ssh, capture_listening_command(check.capture_file)));
        })) {
        log.error("tcpdump is not listening on target ec2");
        return std::nullopt;
    }
    // This second ping makes the traffic that tcpdump records. It sends two packets with one retry
    // and still allows no loss.
    if (!truth(
            sender.attr("ping")(check.pinged, "count"_a = 2, "retry"_a = 1, "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        return std::nullopt;
    }
    // The announcement format takes the expected value as its single %s argument.
    log.info(announcement, expected);
    // The capture is read with a plain exec_command, without run_quietly's time limit. Output that
    // is not ASCII makes the decode raise, and that exception leaves this function.
    std::string capture = read_output(
        ssh.attr("ssh_client").attr("exec_command")(read_capture_command(check.capture_file)));
    // The capture text is returned even when it is empty; only the caller's pattern decides
    // whether it holds the wanted packet.
    log.info("tcpdump output:\n%s", capture);
    return capture;
}

// Used by the extraction checks, whose expected value may be a whole collection of addresses.
constexpr const char *kSourceShouldBeOneOf =
    "verify from target that ping packet source ip should be or be one of: %s";

// The exact-line check: an echo request from `source` to `destination` in the capture.
bool exact_line_check(const Log &log, const std::string &capture, const py::object &source,
                      const py::object &destination, const char *success, const char *mismatch,
                      const py::object &expected) {
    // The pattern is built from the text forms of both addresses and matched against the whole
    // capture, so any one matching line anywhere suffices.
    if (found(echo_request_pattern(text_of(source), text_of(destination)), py::str(capture))) {
        log.info(success);
        return true;
    }
    // Both callers pass the expected address as the value for the mismatch format.
    log.error(mismatch, expected);
    return false;
}

// Is the observed source one of the expected ones? One address given as a text must be
// equal to it; any other collection is asked for membership.
bool is_expected_source(const py::object &expected, const py::object &source) {
    if (py::isinstance<py::str>(expected)) {
        return expected.equal(source);
    }
    // PySequence_Contains uses the object's `in` test, so lists, tuples, sets and mapping keys all
    // work. It returns -1 on error, for example a TypeError for an object that is not a container,
    // and that is raised as a Python exception here.
    const int member = PySequence_Contains(expected.ptr(), source.ptr());
    if (member < 0) {
        throw py::error_already_set();
    }
    return member == 1;
}

// The source-extraction check: the source of the echo request to the target, counted
// and tested against the expected sources.
bool source_extraction_check(const Log &log, const std::string &capture, const py::object &target,
                             const py::object &expected, const py::object &counts, bool log_match) {
    // The pattern is tied to the target's private address. search returns only the first match, so
    // only the first echo request in the capture is judged and counted.
    py::object match =
        search(echo_request_source_pattern(text_of(target.attr("private_ip"))), capture);
    if (log_match) {
        log.info("match: %s", match);
    }
    if (match.is_none()) {
        log.error("source ip is not one of %s!", expected);
        return false;
    }
    // Group 1 of the pattern holds the observed source address.
    py::object source = match.attr("group")(1);
    // Counting happens only for a truthy mapping. None or an empty dict is left untouched, so an
    // empty dict passed in is never filled.
    if (truth(counts)) {
        py::object count = py::int_(0);
        try {
            // A source not yet in the mapping starts at 0. Any error other than KeyError is
            // re-raised.
            count = counts[source];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) {
                throw;
            }
        }
        counts[source] = count + py::int_(1);
    }
    if (is_expected_source(expected, source)) {
        log.info(kSourceSent);
        return true;
    }
    log.error("source ip is not one of %s!", expected);
    return false;
}

// Internet checks always ping the public address and capture on eth0. Only the retry count and the
// file differ between them.
CaptureCheck internet_check(const py::object &target, int retries, std::string_view file) {
    return {target.attr("public_ip"), retries, capture_command(2, "eth0", file), file};
}

// Expects the echo request from expect_source_ip to arrive addressed to the target's private
// address, not the public one that was pinged.
py::object run_verify_internet_traffic_source_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const auto capture =
        capture_on_target(log, a["private_ec2"], target, internet_check(target, 3, kCaptureFile),
                          kSourceShouldBe, a["expect_source_ip"]);
    // `&&` short-circuits, so a failed capture step yields False without running the line check.
    return py::bool_(capture && exact_line_check(log, *capture, a["expect_source_ip"],
                                                 target.attr("private_ip"), kSourceSent,
                                                 "source ip is not %s!", a["expect_source_ip"]));
}

// The source-extraction checks: ping the target's public address, capture into `file`,
// then count and test the source of the echo request.
py::object run_source_extraction(const Args &a, std::string_view file, bool log_match) {
    // The firewall and count variants differ only in the capture file and in whether the match is
    // logged.
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const auto capture =
        capture_on_target(log, a["private_ec2"], target, internet_check(target, 4, file),
                          kSourceShouldBeOneOf, a["expect_source_ip"]);
    // The count mapping may be None; source_extraction_check skips counting then.
    return py::bool_(capture &&
                     source_extraction_check(log, *capture, target, a["expect_source_ip"],
                                             a["src_ip_count"], log_match));
}

// Here the source side is fixed to the sender's private address, and the destination is the one
// under test.
py::object run_verify_traffic_destination_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object sender = a["private_ec2"];
    const py::object expected = a["expect_destination_ip"];
    // The check pings target_ip rather than an address read from target_ec2, with five precheck
    // retries.
    const CaptureCheck check{a["target_ip"], 5, capture_command(2, "eth0", kCaptureFile),
                             kCaptureFile};
    const auto capture = capture_on_target(
        log, sender, a["target_ec2"], check,
        "verify from target that ping packet destination ip should be: %s", expected);
    return py::bool_(
        capture && exact_line_check(log, *capture, sender.attr("private_ip"), expected,
                                    "private vm's internet packet sent with expect destination ip",
                                    "destination ip is not %s!", expected));
}

// Same exact-line test as the internet check, but pings target_ip and captures on a chosen
// interface.
py::object run_verify_traffic_source_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const py::object expected = a["expect_source_ip"];
    // The interface name goes into a remote command line, so it is validated first. A refused name
    // returns False before any ping or remote command.
    const auto interface = checked_interface(log.logger(), "interface", a["interface"]);
    if (!interface) {
        return py::bool_(false);
    }
    const CaptureCheck check{a["target_ip"], 5, capture_command(2, *interface, kCaptureFile),
                             kCaptureFile};
    const auto capture =
        capture_on_target(log, a["private_ec2"], target, check, kSourceShouldBe, expected);
    // The expected line runs from expect_source_ip to the target's private address.
    return py::bool_(capture && exact_line_check(log, *capture, expected, target.attr("private_ip"),
                                                 kSourceSent, "source ip is not %s!", expected));
}

} // namespace

MethodDef verify_internet_traffic_source_ip() {
    return {"verify_internet_traffic_source_ip",
            {"self", "private_ec2", "target_ec2", "expect_source_ip"},
            "Pings the public address of target_ec2 (a TestEC2) from private_ec2 with tcpdump "
            "listening on the target's eth0, and checks that an echo request from "
            "expect_source_ip to the target's private address arrived. Returns True or False; "
            "each failure (no ping, no capture, another source) is logged at ERROR.",
            run_verify_internet_traffic_source_ip};
}

// Captures into kFirewallCaptureFile and logs the match object.
MethodDef verify_internet_firewall_traffic_source_ip() {
    return {"verify_internet_firewall_traffic_source_ip",
            {"self", "private_ec2", "target_ec2", "expect_source_ip", {"src_ip_count", py::none()}},
            "As verify_internet_traffic_source_ip, but takes the source of the captured echo "
            "request and checks it against expect_source_ip (equal to a text, else a member of "
            "the collection); a non-empty src_ip_count mapping counts each observed source. Logs "
            "the match at INFO. Returns True or False.",
            [](const Args &a) { return run_source_extraction(a, kFirewallCaptureFile, true); }};
}

// Captures into kCaptureFile, the same file as the exact-line checks.
MethodDef verify_internet_traffic_source_ip_with_count() {
    return {"verify_internet_traffic_source_ip_with_count",
            {"self", "private_ec2", "target_ec2", "expect_source_ip", {"src_ip_count", py::none()}},
            "As verify_internet_firewall_traffic_source_ip, without logging the match. Returns "
            "True or False.",
            [](const Args &a) { return run_source_extraction(a, kCaptureFile, false); }};
}

MethodDef verify_traffic_destination_ip() {
    return {"verify_traffic_destination_ip",
            {"self", "private_ec2", "target_ec2", "target_ip", "expect_destination_ip"},
            "Pings target_ip from private_ec2 with tcpdump listening on target_ec2's eth0, and "
            "checks that an echo request from private_ec2's private address to "
            "expect_destination_ip arrived. Returns True or False; failures are logged at ERROR.",
            run_verify_traffic_destination_ip};
}

MethodDef verify_traffic_source_ip() {
    return {"verify_traffic_source_ip",
            {"self",
             "private_ec2",
             "target_ec2",
             "target_ip",
             "expect_source_ip",
             {"interface", "eth0"}},
            "Pings target_ip from private_ec2 with tcpdump listening on interface of "
            "target_ec2, and checks that an echo request from expect_source_ip to the target's "
            "private address arrived. Returns True or False; failures and a refused interface "
            "name are logged at ERROR.",
            run_verify_traffic_source_ip};
}

} // namespace qmk::tessaline::e2e
