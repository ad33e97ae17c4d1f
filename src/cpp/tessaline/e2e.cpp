// E2ETest: ping matrices between test machines, and tcpdump checks of the addresses
// that translated pings carry on a test machine or on a gateway.
#include "commands.hpp"
#include "e2e_report.hpp"
#include "gateway_access.hpp"
#include "tessaline.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qmk::tessaline {

namespace {

using namespace pybind11::literals;

// How often, and how far apart, a fresh capture is asked whether tcpdump listens.
constexpr int kListenPolls = 25;
constexpr double kListenPause = 0.2;
// Seconds that the remote commands of the readiness check may stay silent.
constexpr int kPollTimeout = 30;

bool truth(const py::handle &value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// The logger of an E2ETest object.
class Log {
  public:
    explicit Log(const py::object &self) : logger_(self.attr("logger")) {}

    const py::object &logger() const { return logger_; }

    template <typename... Values> void info(const std::string &message, Values &&...values) const {
        logger_.attr("info")(message, std::forward<Values>(values)...);
    }
    template <typename... Values> void error(const std::string &message, Values &&...values) const {
        logger_.attr("error")(message, std::forward<Values>(values)...);
    }

  private:
    py::object logger_;
};

std::vector<py::object> items_of(const py::handle &iterable) {
    std::vector<py::object> items;
    for (auto item : iterable) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

// ---------------------------------------------------------------------------
// Ping matrices

// "src ec2: DESCR(PUBLIC, PRIVATE)" and its "dst ec2: " counterpart.
std::string machine_line(const char *role, const py::handle &machine) {
    return std::string(role) + text_of(machine.attr("descr")) + "(" +
           text_of(machine.attr("public_ip")) + ", " + text_of(machine.attr("private_ip")) + ")";
}

// Pings `target` from `source` and logs the verdict of the pair.
bool probe(const Log &log, const py::handle &source, const py::object &target,
           const py::kwargs &settings) {
    const bool passed = truth(source.attr("ping")(target, **settings));
    const std::string line = "ping from " + text_of(source.attr("private_ip")) + " to " +
                             text_of(target) + (passed ? " passed" : " failed");
    if (passed) {
        log.info(line);
    } else {
        log.error(line);
    }
    return passed;
}

py::kwargs ping_settings(int retry) {
    py::kwargs settings;
    settings["count"] = 5;
    settings["retry"] = retry;
    settings["size"] = 512;
    settings["loss_rate"] = 41;
    return settings;
}

bool describes(const py::object &report_method) {
    return report_method.equal(py::str("descr"));
}

// The row label: the description when the table describes and there is one, else the
// private address.
std::string row_label(const py::handle &source, bool described) {
    py::object descr = source.attr("descr");
    if (described && truth(descr)) {
        return text_of(descr);
    }
    return text_of(source.attr("private_ip"));
}

std::vector<std::string> attribute_cells(const std::vector<py::object> &machines,
                                         const char *attribute) {
    std::vector<std::string> cells;
    for (const auto &machine : machines) {
        cells.push_back(text_of(machine.attr(attribute)));
    }
    return cells;
}

// The verdicts of a matrix, by (source, destination) as the interpreter compares them.
class Verdicts {
  public:
    void record(const py::handle &source, const py::handle &destination, bool passed) {
        table_[py::make_tuple(source, destination)] =
            py::str(std::string(e2e::verdict_text(passed)));
    }
    std::string of(const py::handle &source, const py::handle &destination) const {
        return text_of(table_[py::make_tuple(source, destination)]);
    }

  private:
    py::dict table_;
};

void log_lines(const Log &log, const std::vector<std::string> &lines) {
    for (const auto &line : lines) {
        log.info(line);
    }
}

// test_e2e_ping and full_mesh_e2e_ping: the table of machines against machines.
void log_machine_table(const Log &log, const e2e::TableLayout &layout,
                       const std::vector<py::object> &sources,
                       const std::vector<py::object> &destinations, const Verdicts &verdicts,
                       bool described) {
    e2e::ResultTable table{layout, destinations.size()};
    if (described) {
        table.header_lines.push_back(attribute_cells(destinations, "descr"));
    }
    table.header_lines.push_back(attribute_cells(destinations, "private_ip"));
    for (const auto &source : sources) {
        e2e::ResultTable::Row row{row_label(source, described), {}};
        for (const auto &destination : destinations) {
            row.cells.push_back(source.is(destination) ? std::string(e2e::kSameMachine)
                                                       : verdicts.of(source, destination));
        }
        table.rows.push_back(std::move(row));
    }
    log.info("E2E Ping Test Done!! Print final report:\n");
    log_lines(log, e2e::result_table_lines(table));
}

py::object finish_machine_matrix(const Log &log, bool all_passed) {
    log.info("");
    log.info("E2E Ping Test Done. Test results: %s", std::string(e2e::overall_text(all_passed)));
    return py::bool_(all_passed);
}

py::object test_e2e_ping(const Args &a) {
    const Log log(a["self"]);
    const auto sources = items_of(a["src_vpc"]);
    const auto destinations = items_of(a["dst_vpc"]);
    Verdicts verdicts;
    bool all_passed = true;
    for (const auto &source : sources) {
        for (const auto &destination : destinations) {
            log.info(machine_line("src ec2: ", source));
            log.info(machine_line("dst ec2: ", destination));
            const bool passed =
                probe(log, source, destination.attr("private_ip"), ping_settings(2));
            verdicts.record(source, destination, passed);
            all_passed = all_passed && passed;
        }
    }
    log_machine_table(log, e2e::kMatrixLayout, sources, destinations, verdicts,
                      describes(a["report_method"]));
    return finish_machine_matrix(log, all_passed);
}

py::object full_mesh_e2e_ping(const Args &a) {
    const Log log(a["self"]);
    const auto machines = items_of(a["test_ec2_list"]);
    Verdicts verdicts;
    bool all_passed = true;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        for (std::size_t j = 0; j < machines.size(); ++j) {
            if (i == j) {
                continue;
            }
            log.info(machine_line("src ec2: ", machines[i]));
            log.info(machine_line("dst ec2: ", machines[j]));
            py::kwargs settings = ping_settings(2);
            settings["interval"] = 0.1;
            const bool passed = probe(log, machines[i], machines[j].attr("private_ip"), settings);
            verdicts.record(machines[i], machines[j], passed);
            all_passed = all_passed && passed;
        }
    }
    log_machine_table(log, e2e::kFullMeshLayout, machines, machines, verdicts,
                      describes(a["report_method"]));
    return finish_machine_matrix(log, all_passed);
}

py::object test_ec2_ping_ip_list(const Args &a) {
    const Log log(a["self"]);
    const auto sources = items_of(a["src_vpc"]);
    const auto addresses = items_of(a["dst_ip_list"]);
    const bool block_expected = truth(a["ping_block_expected"]);
    const bool described = describes(a["report_method"]);

    Verdicts verdicts;
    // Every probe counts, also one whose pair is probed again later.
    bool as_expected = true;
    for (const auto &source : sources) {
        for (const auto &address : addresses) {
            log.info(machine_line("src ec2: ", source));
            log.info("dst ip: %s", address);
            const bool passed = probe(log, source, address, ping_settings(block_expected ? 2 : 5));
            verdicts.record(source, address, passed);
            as_expected = as_expected && passed != block_expected;
        }
    }

    e2e::ResultTable table{e2e::kAddressListLayout, addresses.size()};
    table.closing_separator = true;
    if (described) {
        std::vector<std::string> header;
        for (const auto &address : addresses) {
            header.push_back(text_of(address));
        }
        table.header_lines.push_back(std::move(header));
    }
    for (const auto &source : sources) {
        e2e::ResultTable::Row row{row_label(source, described), {}};
        for (const auto &address : addresses) {
            row.cells.push_back(verdicts.of(source, address));
        }
        table.rows.push_back(std::move(row));
    }
    log.info("EC2 Ping Test Done!! Print final report:\n");
    log_lines(log, e2e::result_table_lines(table));
    log.info(block_expected ? "EC2 Ping Test Done. Traffic expected to be all blocked"
                            : "EC2 Ping Test Done. Traffic expected to all pass");
    log.info("Overall Result: ** %s\n", std::string(e2e::overall_text(as_expected)));
    return py::bool_(as_expected);
}

// ---------------------------------------------------------------------------
// Capture checks

py::object search(const std::string &pattern, const std::string &text) {
    return global("re").attr("search")(pattern, text);
}

// The whole output of a remote command started with exec_command, decoded strictly as
// ASCII and without the line feeds at its start and end.
std::string read_output(const py::object &streams) {
    const py::object data = streams[py::int_(1)].attr("read")();
    return e2e::strip_line_feeds(data.attr("decode")("ascii").cast<std::string>());
}

// Waits, a bounded time, until the command run by `poll_capture` shows that tcpdump listens.
template <typename Poll> bool capture_listens(const Poll &poll_capture) {
    for (int poll = 1; poll <= kListenPolls; ++poll) {
        if (e2e::capture_is_listening(poll_capture())) {
            return true;
        }
        if (poll < kListenPolls) {
            interop::sleep(kListenPause);
        }
    }
    return false;
}

// What differs between the capture checks on a test machine.
struct CaptureCheck {
    py::object pinged;
    int precheck_retries;
    std::string capture_command;
    std::string_view capture_file;
};

// The common road of the checks on a test machine: ping, capture, ping again, read back.
// Returns the capture text, or nothing when a step failed (and logged why).
std::optional<std::string> capture_on_target(const Log &log, const py::object &sender,
                                             const py::object &target, const CaptureCheck &check,
                                             const std::string &announcement,
                                             const py::object &expected) {
    if (!truth(sender.attr("ping")(check.pinged, "count"_a = 5, "retry"_a = check.precheck_retries,
                                   "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        return std::nullopt;
    }
    log.info("setup tcpdump on target ec2");
    py::object ssh = target.attr("ssh");
    const auto run_quietly = [&ssh](const std::string &command) {
        return ssh.attr("ssh_client").attr("exec_command")(command, "timeout"_a = kPollTimeout);
    };
    // A file left by an earlier capture must not be taken for this one.
    run_quietly(e2e::remove_capture_command(check.capture_file))[py::int_(1)].attr("read")();
    ssh.attr("send_command")(check.capture_command);
    if (!capture_listens([&] {
            return read_output(run_quietly(e2e::capture_listening_command(check.capture_file)));
        })) {
        log.error("tcpdump is not listening on target ec2");
        return std::nullopt;
    }
    if (!truth(
            sender.attr("ping")(check.pinged, "count"_a = 2, "retry"_a = 1, "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        return std::nullopt;
    }
    log.info(announcement, expected);
    std::string capture = read_output(
        ssh.attr("ssh_client").attr("exec_command")(e2e::read_capture_command(check.capture_file)));
    log.info("tcpdump output:\n%s", capture);
    return capture;
}

constexpr const char *kSourceShouldBe =
    "verify from target that ping packet source ip should be: %s";
constexpr const char *kSourceShouldBeOneOf =
    "verify from target that ping packet source ip should be or be one of: %s";
constexpr const char *kSourceSent = "private vm's internet packet sent with expect source ip";

// The exact-line check: an echo request from `source` to `destination` in the capture.
bool exact_line_check(const Log &log, const std::string &capture, const py::object &source,
                      const py::object &destination, const char *success, const char *mismatch,
                      const py::object &expected) {
    if (!search(e2e::echo_request_pattern(text_of(source), text_of(destination)), capture)
             .is_none()) {
        log.info(success);
        return true;
    }
    log.error(mismatch, expected);
    return false;
}

// Is the observed source one of the expected ones? One address given as a text must be
// equal to it; any other collection is asked for membership.
bool is_expected_source(const py::object &expected, const py::object &source) {
    if (py::isinstance<py::str>(expected)) {
        return expected.equal(source);
    }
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
    py::object match =
        search(e2e::echo_request_source_pattern(text_of(target.attr("private_ip"))), capture);
    if (log_match) {
        log.info("match: %s", match);
    }
    if (match.is_none()) {
        log.error("source ip is not one of %s!", expected);
        return false;
    }
    py::object source = match.attr("group")(1);
    if (truth(counts)) {
        py::object count = py::int_(0);
        try {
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

CaptureCheck internet_check(const py::object &target, int retries, std::string_view file) {
    return {target.attr("public_ip"), retries, e2e::capture_command(2, "eth0", file), file};
}

py::object verify_internet_traffic_source_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const auto capture = capture_on_target(log, a["private_ec2"], target,
                                           internet_check(target, 3, e2e::kCaptureFile),
                                           kSourceShouldBe, a["expect_source_ip"]);
    return py::bool_(capture && exact_line_check(log, *capture, a["expect_source_ip"],
                                                 target.attr("private_ip"), kSourceSent,
                                                 "source ip is not %s!", a["expect_source_ip"]));
}

py::object verify_internet_firewall_traffic_source_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const auto capture = capture_on_target(log, a["private_ec2"], target,
                                           internet_check(target, 4, e2e::kFirewallCaptureFile),
                                           kSourceShouldBeOneOf, a["expect_source_ip"]);
    return py::bool_(capture &&
                     source_extraction_check(log, *capture, target, a["expect_source_ip"],
                                             a["src_ip_count"], true));
}

py::object verify_internet_traffic_source_ip_with_count(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const auto capture = capture_on_target(log, a["private_ec2"], target,
                                           internet_check(target, 4, e2e::kCaptureFile),
                                           kSourceShouldBeOneOf, a["expect_source_ip"]);
    return py::bool_(capture &&
                     source_extraction_check(log, *capture, target, a["expect_source_ip"],
                                             a["src_ip_count"], false));
}

py::object verify_traffic_destination_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object sender = a["private_ec2"];
    const py::object expected = a["expect_destination_ip"];
    const CaptureCheck check{a["target_ip"], 5, e2e::capture_command(2, "eth0", e2e::kCaptureFile),
                             e2e::kCaptureFile};
    const auto capture = capture_on_target(
        log, sender, a["target_ec2"], check,
        "verify from target that ping packet destination ip should be: %s", expected);
    return py::bool_(
        capture && exact_line_check(log, *capture, sender.attr("private_ip"), expected,
                                    "private vm's internet packet sent with expect destination ip",
                                    "destination ip is not %s!", expected));
}

py::object verify_traffic_source_ip(const Args &a) {
    const Log log(a["self"]);
    const py::object target = a["target_ec2"];
    const py::object expected = a["expect_source_ip"];
    const auto interface = checked_interface(log.logger(), "interface", a["interface"]);
    if (!interface) {
        return py::bool_(false);
    }
    const CaptureCheck check{a["target_ip"], 5,
                             e2e::capture_command(2, *interface, e2e::kCaptureFile),
                             e2e::kCaptureFile};
    const auto capture =
        capture_on_target(log, a["private_ec2"], target, check, kSourceShouldBe, expected);
    return py::bool_(capture && exact_line_check(log, *capture, expected, target.attr("private_ip"),
                                                 kSourceSent, "source ip is not %s!", expected));
}

// ---------------------------------------------------------------------------
// Capture on a gateway, through the controller host

struct GatewayCheck {
    std::string gateway;
    std::string gateway_ip;
    bool azure;
    std::string interface;
    std::string test_ip;
    std::string expected_source;
};

bool run_gateway_check(const Log &log, GatewayAccess &access, const py::object &ssh,
                       const py::object &sender, const GatewayCheck &check, const Args &a) {
    const auto relay = [&check](const std::string &remote) {
        return gateway_relay_command(gateway_key_file(check.gateway, check.azure), check.gateway_ip,
                                     remote);
    };
    const auto run_quietly = [&ssh](const std::string &command) {
        return ssh.attr("ssh_client").attr("exec_command")(command, "timeout"_a = kPollTimeout);
    };
    // A file left by an earlier capture must not be taken for this one.
    run_quietly(relay(e2e::remove_capture_command(e2e::kCaptureFile)))[py::int_(1)].attr("read")();
    ssh.attr("send_command")(
        relay("\"" + e2e::capture_command(3, check.interface, e2e::kCaptureFile) + "\""));
    if (!capture_listens([&] {
            return read_output(
                run_quietly(relay(e2e::capture_listening_command(e2e::kCaptureFile))));
        })) {
        log.error("tcpdump is not listening on gateway %s", a["gw_name"]);
        access.close();
        return false;
    }
    if (!truth(
            sender.attr("ping")(a["test_ip"], "count"_a = 15, "retry"_a = 2, "loss_rate"_a = 0))) {
        log.error("can not ping target ec2");
        access.close();
        return false;
    }
    log.info(kSourceShouldBe, a["expect_source_ip"]);
    py::object streams =
        ssh.attr("ssh_client")
            .attr("exec_command")(relay(e2e::read_capture_command(e2e::kCaptureFile)));
    interop::sleep(3);
    const std::string capture = read_output(streams);
    log.info("tcpdump output:\n%s", capture);
    // An echo from the expected source to the test address, or the reply that comes back.
    const bool seen =
        !search(e2e::echo_pattern(check.expected_source, check.test_ip), capture).is_none() ||
        !search(e2e::echo_pattern(check.test_ip, check.expected_source), capture).is_none();
    if (!seen) {
        log.error("source ip is not %s!", a["expect_source_ip"]);
        log.error("destination ip is not %s!", a["test_ip"]);
    }
    access.close();
    if (seen) {
        log.info(kSourceSent);
    }
    return seen;
}

// The values of the check, or nothing after an ERROR line for a value that could
// change what the commands on the controller host do.
std::optional<GatewayCheck> checked_gateway_values(const Log &log, const Args &a) {
    const auto gateway = checked_gateway_name(log.logger(), "gw_name", a["gw_name"]);
    if (!gateway) {
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    for (const char *name : {"gw_public_ip", "test_ip", "expect_source_ip"}) {
        const auto address = checked_address(log.logger(), name, a[name]);
        if (!address) {
            return std::nullopt;
        }
        addresses.push_back(*address);
    }
    const auto interface = checked_interface(log.logger(), "eth_number", a["eth_number"]);
    if (!interface) {
        return std::nullopt;
    }
    return GatewayCheck{*gateway,   addresses[0], a["cloud_type"].equal(py::str("azure")),
                        *interface, addresses[1], addresses[2]};
}

py::object verify_traffic_source_ip_from_qmk_gw(const Args &a) {
    const Log log(a["self"]);
    const auto check = checked_gateway_values(log, a);
    if (!check) {
        return py::bool_(false);
    }
    log.info("setup tcpdump on target ec2");
    const py::object ssh = a["contr_ec2"].attr("ssh");
    GatewayAccess access(ssh, check->gateway);
    return py::bool_(run_gateway_check(log, access, ssh, a["private_ec2"], *check, a));
}

py::object init(const Args &a) {
    a["self"].attr("logger") = module_logger();
    return py::none();
}

} // namespace

void register_e2e(py::module_ &module) {
    const py::none none;
    interop::ClassBuilder(module, "E2ETest")
        .method("__init__", {"self"}, init)
        .method("test_e2e_ping", {"self", "src_vpc", "dst_vpc", {"report_method", "descr"}},
                test_e2e_ping)
        .method("test_ec2_ping_ip_list",
                {"self",
                 "src_vpc",
                 "dst_ip_list",
                 {"ping_block_expected", false},
                 {"report_method", "descr"}},
                test_ec2_ping_ip_list)
        .method("full_mesh_e2e_ping", {"self", "test_ec2_list", {"report_method", "descr"}},
                full_mesh_e2e_ping)
        .method("verify_internet_traffic_source_ip",
                {"self", "private_ec2", "target_ec2", "expect_source_ip"},
                verify_internet_traffic_source_ip)
        .method("verify_internet_firewall_traffic_source_ip",
                {"self", "private_ec2", "target_ec2", "expect_source_ip", {"src_ip_count", none}},
                verify_internet_firewall_traffic_source_ip)
        .method("verify_traffic_source_ip_from_qmk_gw",
                {"self",
                 "private_ec2",
                 "contr_ec2",
                 "gw_name",
                 "gw_public_ip",
                 "test_ip",
                 "expect_source_ip",
                 {"eth_number", "eth0"},
                 {"cloud_type", "aws"}},
                verify_traffic_source_ip_from_qmk_gw)
        .method("verify_traffic_destination_ip",
                {"self", "private_ec2", "target_ec2", "target_ip", "expect_destination_ip"},
                verify_traffic_destination_ip)
        .method("verify_traffic_source_ip",
                {"self",
                 "private_ec2",
                 "target_ec2",
                 "target_ip",
                 "expect_source_ip",
                 {"interface", "eth0"}},
                verify_traffic_source_ip)
        .method("verify_internet_traffic_source_ip_with_count",
                {"self", "private_ec2", "target_ec2", "expect_source_ip", {"src_ip_count", none}},
                verify_internet_traffic_source_ip_with_count)
        .build();
}

} // namespace qmk::tessaline
