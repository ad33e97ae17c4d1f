/*
 * Builds the regular-expression patterns and shell command strings used to check routes and
 * collect logs. Route patterns are assembled from cidr_match and metric_match, which escape their
 * input through regex_literal and add lookarounds so a CIDR or metric cannot match inside a longer
 * number. mesh_expectation picks a route shape and next-hop count, and mesh_route_pattern turns
 * that shape into text. Each log copy command ends by echoing scp's exit status, which
 * copy_failure reads back from the reply.
 */
#include "route_patterns.hpp"

#include "commands.hpp"
#include "support/shell.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qmk::tessaline::routes {

namespace {

// The line that each copy command ends with, before scp's exit status.
constexpr std::string_view kCopyStatus = "scp exit status ";

std::string str(std::string_view text) {
    return std::string(text);
}

// A multipath route line of the CIDR, then `count` next-hop lines of one kind.
std::string ecmp_head(std::string_view cidr, std::string_view metric) {
    return cidr_match(cidr) + " src .* " + metric_match(metric) + " \n";
}

// Builds one next-hop line as a group repeated exactly `count` times; dead hops also carry "dead
// linkdown ". For example, next_hops(2, true) gives "(\tnexthop dev tun-.*-0 weight 1 dead
// linkdown \n){2}".
std::string next_hops(int count, bool dead = false) {
    return std::string("(\tnexthop dev tun-.*-0 weight 1 ") + (dead ? "dead linkdown " : "") +
           "\n){" + std::to_string(count) + "}";
}

// A single tunnel route line of the CIDR (without its line end).
std::string single_route(std::string_view cidr, std::string_view metric) {
    return cidr_match(cidr) + " dev tun-.*-0 src .* " + metric_match(metric);
}

// The backup-style tunnel route line: anything between device and "src".
std::string backup_route(std::string_view cidr, std::string_view metric) {
    return cidr_match(cidr) + " dev tun-.*-0.*src .* " + metric_match(metric);
}

} // namespace

std::string regex_literal(std::string_view text) {
    std::string pattern;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte) && c != '_')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string cidr_match(std::string_view cidr) {
    return "(?<![0-9.])" + regex_literal(cidr) + "(?![0-9.])";
}

std::string metric_match(std::string_view metric) {
    // The lookahead keeps metric "10" from matching "metric 100".
    return "metric " + regex_literal(metric) + "(?![0-9])";
}

MeshExpectation mesh_expectation(bool ha, bool peer_ha, bool velocor) {
    // Peer HA doubles the next hops and velocor multiplies them by ten, so both give 20 and
    // neither gives 1. The local ha flag only chooses the backup variant of the shape.
    const int count = (peer_ha ? 2 : 1) * (velocor ? 10 : 1);
    if (count == 1)
        return {ha ? MeshShape::SingleWithBackup : MeshShape::Single, 1};
    return {ha ? MeshShape::EcmpWithBackup : MeshShape::Ecmp, count};
}

std::string mesh_route_pattern(std::string_view cidr, MeshExpectation expected,
                               const MeshMetrics &metrics) {
    // Single returns a bare line with no line end. Ecmp appends an optional last route straight
    // after the hops, because the next-hop group already ends each line with "\n".
    switch (expected.shape) {
    case MeshShape::Single:
        return single_route(cidr, metrics.primary);
    case MeshShape::Ecmp: {
        std::string pattern = ecmp_head(cidr, metrics.primary) + next_hops(expected.count);
        if (metrics.last)
            pattern += backup_route(cidr, *metrics.last);
        return pattern;
    }
    case MeshShape::EcmpWithBackup:
    case MeshShape::SingleWithBackup:
        break;
    }
    // Both backup shapes end with the backup route and then, if present, the last route after "
    // \n". The single variant repeats its line `count` times, each line followed by " \n".
    std::string pattern = expected.shape == MeshShape::EcmpWithBackup
                              ? ecmp_head(cidr, metrics.primary) + next_hops(expected.count)
                              : "(" + single_route(cidr, metrics.primary) + " \n){" +
                                    std::to_string(expected.count) + "}";
    pattern += backup_route(cidr, metrics.backup);
    if (metrics.last)
        pattern += " \n" + backup_route(cidr, *metrics.last);
    return pattern;
}

DegradedPatterns one_tunnel_down_patterns(std::string_view cidr, bool ha, bool velocor) {
    // Two alternatives are returned because either half of the hops may be the dead one. With ha
    // and velocor, count is 20 and half is 10: ten dead hops then ten live ones, or the reverse.
    const int count = (ha ? 2 : 1) * (velocor ? 10 : 1);
    const int half = count / 2;
    const std::string head = ecmp_head(cidr, kMeshRouteMetrics.primary);
    const std::string tail = ha ? backup_route(cidr, kMeshRouteMetrics.backup) : std::string();
    return {head + next_hops(half, true) + next_hops(half) + tail,
            head + next_hops(half) + next_hops(half, true) + tail};
}

VgwExpectation transit_vgw_expectation(std::string_view cidr) {
    if (cidr == "0.0.0.0/0")
        return {"default", single_route("default", "40") + " \n" + single_route("default", "50") +
                               " \n" + cidr_match("default") + " dev tun-.*-0 scope link src .* " +
                               metric_match("80")};
    return {str(cidr), single_route(cidr, "100") + " \n" + single_route(cidr, "125")};
}

std::string transit_peering_pattern(std::string_view cidr, bool trellisnet, bool velocor) {
    // The trellisnet path reuses the mesh ECMP-with-backup pattern with 2 or 20 hops. Otherwise it
    // expects two scope-link lines, the first without a metric and the second at metric 20.
    if (trellisnet)
        return mesh_route_pattern(cidr, {MeshShape::EcmpWithBackup, velocor ? 20 : 2},
                                  kMeshRouteMetrics);
    return cidr_match(cidr) + " dev tun-.*-0 scope link src .*\n" + cidr_match(cidr) +
           " dev tun-.*-0 scope link src .* " + metric_match("20");
}

std::string tunnel_metric_pattern(std::string_view cidr, std::string_view metric) {
    // Unlike link_route_pattern, this allows any text between the device and "src".
    // any_route_pattern below also accepts any device.
    return cidr_match(cidr) + " dev tun-.*-0 ?.*src .* " + metric_match(metric);
}

std::string link_route_pattern(std::string_view cidr, std::string_view metric) {
    return cidr_match(cidr) + " dev tun-.*-0 (scope link)?.*src .* " + metric_match(metric);
}

std::string any_route_pattern(std::string_view cidr, std::string_view metric) {
    return cidr_match(cidr) + ".*src .* " + metric_match(metric);
}

std::string eth1_route_pattern(std::string_view cidr) {
    return cidr_match(cidr) + " via.*dev eth1";
}

PairPlan active_backup_plan(bool tunnel_down, bool names_gateway) {
    // A downed tunnel gives metric lists {"200"} and {"200","100"}; otherwise {"100","200"} and
    // {"200","300"}. The first member is true exactly when names_gateway is false.
    if (tunnel_down)
        return {!names_gateway, {"200"}, {"200", "100"}};
    return {!names_gateway, {"100", "200"}, {"200", "300"}};
}

std::string edge_segmentation_rule_pattern(std::string_view connection) {
    // Matches a rule line that starts with a priority number and a colon, then a tab, and ends in
    // " \n".
    return "\\d+:\tfrom all iif tun-.*-0 lookup " + str(connection) + "_rtb \n";
}

std::string connection_table_command(std::string_view connection) {
    // Quotes connection plus "_rtb" as a single shell word.
    return "ip route show table " + support::shell_quote(str(connection) + "_rtb");
}

std::string drop_rule_pattern(std::string_view address) {
    // Group 1 captures the rule number from the listing, and the protocol may be shown as "all" or
    // "0". drop_rule_at_pattern below matches the same line at a fixed number, without a capture.
    return R"((\d+) +DROP +(?:all|0) +-- +)" + str(address) + R"( +0\.0\.0\.0/0)";
}

std::string drop_rule_at_pattern(std::string_view number, std::string_view address) {
    return str(number) + " +DROP +(?:all|0) +-- +" + str(address) + R"( +0\.0\.0\.0/0)";
}

std::string drop_rule_add_command(std::string_view address) {
    // The ';' runs the echo whatever iptables does, so the reply always ends with iptables' exit
    // status.
    return "sudo iptables -A INPUT -s " + support::shell_quote(str(address)) +
           " -j DROP; echo iptables exit status $?";
}

std::string drop_rule_delete_command(std::string_view number) {
    return "sudo iptables -D INPUT " + support::shell_quote(str(number)) +
           "; echo iptables exit status $?";
}

std::string key_listing_command(std::string_view gateway) {
    return "ls " + support::shell_quote(gateway_key_file(str(gateway), false));
}

bool listing_shows_pem_key(std::string_view listing, std::string_view gateway) {
    // A plain substring test: "<gateway>.pem" anywhere in the listing counts.
    return listing.find(str(gateway) + ".pem") != std::string_view::npos;
}

std::string counted(std::string_view quoted_command) {
    // The argument must already be quoted, because it is appended to the pipe unchanged.
    return str(quoted_command) + " | wc -l";
}

std::string inventory_file(std::string_view gateway) {
    return std::string(kInventoryDir) + "/" + str(gateway) + str(kInventorySuffix);
}

std::optional<std::string> gateway_of_inventory_file(std::string_view file_name) {
    // Returns nullopt unless the name ends with the suffix. A name equal to the suffix yields an
    // empty gateway.
    if (file_name.size() < kInventorySuffix.size() ||
        file_name.substr(file_name.size() - kInventorySuffix.size()) != kInventorySuffix)
        return std::nullopt;
    return str(file_name.substr(0, file_name.size() - kInventorySuffix.size()));
}

std::vector<std::string> controller_log_commands() {
    // The rm -rf comes before mkdir, so logs from an earlier run are not mixed into the new copy.
    return {"rm -rf /home/ubuntu/logs/controller", "mkdir -p /home/ubuntu/logs/controller",
            "cp /var/log/vexlan/*log* /home/ubuntu/logs/controller",
            "cp /var/log/syslog* /home/ubuntu/logs/controller"};
}

std::string gateway_log_folder(std::string_view gateway) {
    return std::string(kGatewayLogsDir) + "/" + str(gateway) + "/";
}

std::vector<std::string> gateway_log_copy_commands(std::string_view gateway,
                                                   std::string_view address) {
    const std::string key = support::shell_quote(gateway_key_file(str(gateway), false));
    // IPv6 addresses contain ':', so they are bracketed to keep scp from taking a colon as the
    // host/path separator. For example, "fd00::1" becomes "[fd00::1]".
    const std::string host =
        address.find(':') == std::string_view::npos ? str(address) : "[" + str(address) + "]";
    const std::string folder = support::shell_quote(gateway_log_folder(gateway));
    std::vector<std::string> commands;
    // The remote spec is single-quoted, so the local shell does not expand its glob. 2>&1 puts
    // scp's messages in the reply ahead of the echoed status line.
    for (const char *logs : {"//var/log/vexlan/*log*", "//var/log/syslog*"})
        commands.push_back("sudo scp " + std::string(kAcceptNewHostKeys) + " -i " + key + " " +
                           support::shell_quote("ubuntu@" + host + ":" + logs) + " " + folder +
                           " 2>&1; echo " + std::string(kCopyStatus) + "$?");
    return commands;
}

// Trailing newlines are trimmed first, and the last line must hold the status. For example, "lost
// connection\nscp exit status 1\n" gives "exit status 1: lost connection". An empty or all-newline
// reply gives "no reply", and nullopt means status 0.
std::optional<std::string> copy_failure(std::string_view reply) {
    const auto end = reply.find_last_not_of('\n');
    const std::string_view text = end == std::string_view::npos ? "" : reply.substr(0, end + 1);
    const auto line_start = text.rfind('\n');
    const std::string_view last =
        line_start == std::string_view::npos ? text : text.substr(line_start + 1);
    const std::string_view messages =
        line_start == std::string_view::npos ? "" : text.substr(0, line_start);
    if (text.empty())
        return std::string("no reply");
    if (last.substr(0, kCopyStatus.size()) != kCopyStatus)
        return "no exit status in the reply: " + str(text);
    const std::string_view status = last.substr(kCopyStatus.size());
    if (status == "0")
        return std::nullopt;
    std::string failure = "exit status " + str(status);
    if (!messages.empty())
        failure += ": " + str(messages);
    return failure;
}

std::vector<std::string> archive_commands() {
    // Each command changes into the logs folder before running tar, so the archives hold relative
    // paths.
    return {"cd /home/ubuntu/logs;tar zcvf controller.tar.gz controller",
            "cd /home/ubuntu/logs;tar zcvf gateways.tar.gz gateways"};
}

bool is_route_destination(const std::string &text) {
    if (text == "default")
        return true;
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    if (!support::is_ip_address(address))
        return false;
    if (slash == std::string::npos)
        return true;
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 ||
        !std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const int bits = std::atoi(length.c_str());
    return bits <= (address.find(':') == std::string::npos ? 32 : 128);
}

bool is_table_name(const std::string &text) {
    // The name must be non-empty and limited to alphanumerics, '_', '-' and '.'. A leading '-' is
    // rejected because a command would read it as an option.
    return !text.empty() && text.front() != '-' &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '-' || c == '.';
           });
}

} // namespace qmk::tessaline::routes
