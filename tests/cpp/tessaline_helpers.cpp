// clang-format off
// sources: support/shell.cpp tessaline/commands.cpp tessaline/route_patterns.cpp tessaline/e2e_report.cpp
// clang-format on
// Tables of cases for the plain helpers of the test-machine and gateway module: the checks
// of values bound for remote commands, how a CIDR and a metric stand in a route pattern,
// the shapes the mesh checks expect, the inventory and copy replies of log collection,
// and the result tables of the ping matrices.
#include "cases.hpp"

#include "tessaline/commands.hpp"
#include "tessaline/e2e_report.hpp"
#include "tessaline/route_patterns.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
namespace routes = qmk::tessaline::routes;
namespace tess = qmk::tessaline;

namespace {

// Tells an absent value from an empty one: "nothing" versus "[]".
std::string shown(const std::optional<std::string> &value) {
    return value ? "[" + *value + "]" : "nothing";
}

void value_check_cases() {
    using Check = bool (*)(const std::string &);
    struct Case {
        const char *name;
        Check check;
        // A std::string, so the cases written with the s suffix keep the NUL and the bytes after
        // it.
        std::string text;
        bool accepted;
    };
    // Route destinations take "default", an address or a CIDR whose prefix is at most 32 for IPv4
    // and 128 for IPv6; interface names are 1 to 15 characters and not "." or ".."; login names at
    // most 32 characters, not starting with "-"; numbers are digits with an optional point and
    // digits, no sign or exponent; nping modes start with a letter and hold no space.
    const std::vector<Case> table = {
        {"route destination", routes::is_route_destination, "default", true},
        {"route destination", routes::is_route_destination, "10.1.0.0/16", true},
        {"route destination", routes::is_route_destination, "10.1.0.5", true},
        {"route destination", routes::is_route_destination, "0.0.0.0/0", true},
        {"route destination", routes::is_route_destination, "10.1.0.0/32", true},
        {"route destination", routes::is_route_destination, "fd00::/64", true},
        {"route destination", routes::is_route_destination, "fd00::/128", true},
        {"route destination", routes::is_route_destination, "10.1.0.0/33", false},
        {"route destination", routes::is_route_destination, "fd00::/129", false},
        {"route destination", routes::is_route_destination, "10.1.0.0/", false},
        {"route destination", routes::is_route_destination, "10.1.0.0/1a", false},
        {"route destination", routes::is_route_destination, "10.1.0.0/-1", false},
        {"route destination", routes::is_route_destination, "10.1.0/16", false},
        {"route destination", routes::is_route_destination, "table all", false},
        {"route destination", routes::is_route_destination, "10.1.0.0/16; reboot", false},
        {"route destination", routes::is_route_destination, "10.1.0.0/16\0; reboot"s, false},
        {"route destination", routes::is_route_destination, "default ", false},
        {"route destination", routes::is_route_destination, "", false},
        {"gateway name", tess::is_gateway_name, "spoke1", true},
        {"gateway name", tess::is_gateway_name, "spoke1-hagw", true},
        {"gateway name", tess::is_gateway_name, "gw_a.b", true},
        {"gateway name", tess::is_gateway_name, "", false},
        {"gateway name", tess::is_gateway_name, "..", false},
        {"gateway name", tess::is_gateway_name, ".hidden", false},
        {"gateway name", tess::is_gateway_name, "-rf", false},
        {"gateway name", tess::is_gateway_name, "gw..east", false},
        {"gateway name", tess::is_gateway_name, "../../etc/passwd", false},
        {"gateway name", tess::is_gateway_name, "a b", false},
        {"gateway name", tess::is_gateway_name, "gw;reboot", false},
        {"gateway name", tess::is_gateway_name, "gw\0x"s, false},
        {"interface name", tess::is_interface_name, "eth0", true},
        {"interface name", tess::is_interface_name, "tun-a-0", true},
        {"interface name", tess::is_interface_name, "eth0.100", true},
        {"interface name", tess::is_interface_name, "veth1@if3", true},
        {"interface name", tess::is_interface_name, std::string(15, 'a'), true},
        {"interface name", tess::is_interface_name, std::string(16, 'a'), false},
        {"interface name", tess::is_interface_name, ".", false},
        {"interface name", tess::is_interface_name, "..", false},
        {"interface name", tess::is_interface_name, "", false},
        {"interface name", tess::is_interface_name, "eth0 icmp", false},
        {"interface name", tess::is_interface_name, "$(id)", false},
        {"login name", tess::is_login_name, "ubuntu", true},
        {"login name", tess::is_login_name, "test.user-2", true},
        {"login name", tess::is_login_name, std::string(32, 'u'), true},
        {"login name", tess::is_login_name, std::string(33, 'u'), false},
        {"login name", tess::is_login_name, "-oProxyCommand=id", false},
        {"login name", tess::is_login_name, "", false},
        {"login name", tess::is_login_name, "a b", false},
        {"nping mode", tess::is_nping_mode, "tcp", true},
        {"nping mode", tess::is_nping_mode, "tcp-connect", true},
        {"nping mode", tess::is_nping_mode, "icmp", true},
        {"nping mode", tess::is_nping_mode, "", false},
        {"nping mode", tess::is_nping_mode, "-tcp", false},
        {"nping mode", tess::is_nping_mode, "1tcp", false},
        {"nping mode", tess::is_nping_mode, "tcp --data-string x", false},
        {"number", tess::is_plain_number, "56", true},
        {"number", tess::is_plain_number, "0", true},
        {"number", tess::is_plain_number, "0.01", true},
        {"number", tess::is_plain_number, "1.", false},
        {"number", tess::is_plain_number, ".5", false},
        {"number", tess::is_plain_number, "-1", false},
        {"number", tess::is_plain_number, "1e3", false},
        {"number", tess::is_plain_number, "1.2.3", false},
        {"number", tess::is_plain_number, "56 -f", false},
        {"number", tess::is_plain_number, "", false},
        {"table name", routes::is_table_name, "conn1_rtb", true},
        {"table name", routes::is_table_name, "edge.1-a", true},
        {"table name", routes::is_table_name, "-x", false},
        {"table name", routes::is_table_name, "", false},
        {"table name", routes::is_table_name, "c1; reboot", false},
    };
    // The shown input joins the check's name and the text, such as "number: 1e3".
    for (const auto &c : table)
        CHECK_EQ(c.check(c.text), c.accepted, std::string(c.name) + ": " + c.text);
}

void pattern_piece_cases() {
    // regex_literal backslashes each ASCII character that is neither letter nor digit, "/", ":"
    // and tab included, and leaves bytes of 0x80 and above as they are, so UTF-8 text passes
    // through.
    const std::vector<std::pair<std::string, std::string>> literals = {
        {"10.1.0.0/16", R"(10\.1\.0\.0\/16)"},
        {"default", "default"},
        {"fd00::/64", R"(fd00\:\:\/64)"},
        {"a.b*c(d)", R"(a\.b\*c\(d\))"},
        {"tab\there", "tab\\\there"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto &[text, pattern] : literals)
        CHECK_EQ(routes::regex_literal(text), pattern, text);
    CHECK_EQ(routes::cidr_match("10.1.0.0/16"), R"((?<![0-9.])10\.1\.0\.0\/16(?![0-9.]))",
             "10.1.0.0/16");
    // The lookahead keeps "metric 100" from matching "metric 1000".
    CHECK_EQ(routes::metric_match("100"), "metric 100(?![0-9])", "100");
}

void route_pattern_cases() {
    // Single gives one tunnel line at metric 100; the ECMP shapes give a line at metric 40, the
    // nexthop line repeated count times, then a backup line at 80 from kSpokeDefaultMetrics or 90
    // from kTransitDefaultMetrics.
    const std::vector<std::pair<std::string, std::string>> table = {
        {routes::mesh_route_pattern("10.1.0.0/16", {routes::MeshShape::Single, 1},
                                    routes::kMeshRouteMetrics),
         R"((?<![0-9.])10\.1\.0\.0\/16(?![0-9.]) dev tun-.*-0 src .* metric 100(?![0-9]))"},
        {routes::mesh_route_pattern("default", {routes::MeshShape::EcmpWithBackup, 2},
                                    routes::kSpokeDefaultMetrics),
         "(?<![0-9.])default(?![0-9.]) src .* metric 40(?![0-9]) \n"
         "(\tnexthop dev tun-.*-0 weight 1 \n){2}"
         "(?<![0-9.])default(?![0-9.]) dev tun-.*-0.*src .* metric 80(?![0-9])"},
        {routes::mesh_route_pattern("default", {routes::MeshShape::Ecmp, 10},
                                    routes::kTransitDefaultMetrics),
         "(?<![0-9.])default(?![0-9.]) src .* metric 40(?![0-9]) \n"
         "(\tnexthop dev tun-.*-0 weight 1 \n){10}"
         "(?<![0-9.])default(?![0-9.]) dev tun-.*-0.*src .* metric 90(?![0-9])"},
        {routes::tunnel_metric_pattern("10.2.0.0/16", "125"),
         R"((?<![0-9.])10\.2\.0\.0\/16(?![0-9.]) dev tun-.*-0 ?.*src .* metric 125(?![0-9]))"},
        {routes::any_route_pattern("10.2.0.0/16", "200"),
         R"((?<![0-9.])10\.2\.0\.0\/16(?![0-9.]).*src .* metric 200(?![0-9]))"},
        {routes::eth1_route_pattern("10.2.0.0/16"),
         R"((?<![0-9.])10\.2\.0\.0\/16(?![0-9.]) via.*dev eth1)"},
    };
    // The expected pattern is also the shown input, as the inputs here are the calls themselves.
    for (const auto &[pattern, expected] : table)
        CHECK_EQ(pattern, expected, expected);
}

void mesh_expectation_cases() {
    using routes::MeshShape;
    struct Case {
        bool ha, peer_ha, velocor;
        MeshShape shape;
        int count;
    };
    // The count is 2 with an HA peer and 1 without, times 10 with velocor; a count of 1 is Single,
    // more is Ecmp, and ha adds the backup, so ha alone with velocor gives EcmpWithBackup with 10.
    const std::vector<Case> table = {
        {true, true, false, MeshShape::EcmpWithBackup, 2},
        {true, true, true, MeshShape::EcmpWithBackup, 20},
        {false, true, false, MeshShape::Ecmp, 2},
        {false, true, true, MeshShape::Ecmp, 20},
        {true, false, false, MeshShape::SingleWithBackup, 1},
        {true, false, true, MeshShape::EcmpWithBackup, 10},
        {false, false, false, MeshShape::Single, 1},
        {false, false, true, MeshShape::Ecmp, 10},
    };
    for (const auto &c : table) {
        const auto got = routes::mesh_expectation(c.ha, c.peer_ha, c.velocor);
        // std::to_string of a bool gives "0" or "1", so flags reads like "101".
        const std::string flags =
            std::to_string(c.ha) + std::to_string(c.peer_ha) + std::to_string(c.velocor);
        CHECK_EQ(static_cast<int>(got.shape), static_cast<int>(c.shape),
                 "ha peer_ha velocor " + flags);
        // A Single shape has no next-hop count to compare.
        if (c.shape != MeshShape::Single)
            CHECK_EQ(got.count, c.count, "ha peer_ha velocor " + flags);
    }
}

void one_tunnel_down_cases() {
    // Half of the next hops of each kind: 1 of 2, 10 of 20, 0 of 1, 5 of 10.
    const std::vector<std::pair<std::pair<bool, bool>, std::string>> table = {
        {{true, false}, "{1}"},
        {{true, true}, "{10}"},
        {{false, false}, "{0}"},
        {{false, true}, "{5}"},
    };
    for (const auto &[flags, half] : table) {
        const auto patterns =
            routes::one_tunnel_down_patterns("10.1.0.0/16", flags.first, flags.second);
        // Each pattern must hold the dead run and the live run back to back, dead_first with the
        // dead run ahead and live_first the other way.
        const std::string dead = "(\tnexthop dev tun-.*-0 weight 1 dead linkdown \n)" + half;
        const std::string live = "(\tnexthop dev tun-.*-0 weight 1 \n)" + half;
        CHECK_EQ(patterns.dead_first.find(dead + live) != std::string::npos, true, half);
        CHECK_EQ(patterns.live_first.find(live + dead) != std::string::npos, true, half);
        // The metric 200 line appears exactly when the first flag is set.
        CHECK_EQ(patterns.dead_first.find("metric 200") != std::string::npos, flags.first, half);
    }
}

void vgw_and_pair_cases() {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"0.0.0.0/0", "default"},
        {"10.1.0.0/16", "10.1.0.0/16"},
        {"0.0.0.0/0 ", "0.0.0.0/0 "},
    };
    for (const auto &[cidr, name] : names)
        CHECK_EQ(routes::transit_vgw_expectation(cidr).name, name, cidr);

    struct Plan {
        bool tunnel_down, names_gateway, peer_first;
        std::string first, second;
    };
    // peer_first is the opposite of names_gateway, and tunnel_down alone picks the metrics: "100
    // 200" then "200 300" with both tunnels up, "200" then "200 100" with one down.
    const std::vector<Plan> plans = {
        {false, true, false, "100 200", "200 300"},
        {false, false, true, "100 200", "200 300"},
        {true, true, false, "200", "200 100"},
        {true, false, true, "200", "200 100"},
    };
    // Joins with single spaces, so an empty list gives "" and a one-item list the item alone.
    auto joined = [](const std::vector<std::string> &items) {
        std::string text;
        for (const auto &item : items)
            text += (text.empty() ? "" : " ") + item;
        return text;
    };
    for (const auto &p : plans) {
        const auto plan = routes::active_backup_plan(p.tunnel_down, p.names_gateway);
        const std::string input = "tunnel_down " + std::to_string(p.tunnel_down) + " names " +
                                  std::to_string(p.names_gateway);
        CHECK_EQ(plan.peer_first, p.peer_first, input);
        CHECK_EQ(joined(plan.first_metrics), p.first, input);
        CHECK_EQ(joined(plan.second_metrics), p.second, input);
    }
}

void log_collection_cases() {
    // A gateway name comes only from a file ending exactly in "-vpc_name_region.txt" with
    // something before the hyphen.
    const std::vector<std::pair<std::string, std::optional<std::string>>> inventory = {
        {"spoke1-vpc_name_region.txt", "spoke1"},
        {"spoke1-hagw-vpc_name_region.txt", "spoke1-hagw"},
        {"spoke1-vpc_name_region.txt.bak", std::nullopt},
        {"README", std::nullopt},
        {"vpc_name_region.txt", std::nullopt},
    };
    for (const auto &[file, gateway] : inventory)
        CHECK_EQ(shown(routes::gateway_of_inventory_file(file)), shown(gateway), file);

    // Nothing means the copy succeeded: exit status 0, with warning lines before it allowed. A
    // non-zero status carries the other lines after a colon, an empty or blank reply is "no
    // reply", and a reply without a status line is quoted.
    const std::vector<std::pair<std::string, std::optional<std::string>>> replies = {
        {"scp exit status 0\n", std::nullopt},
        {"Warning: Permanently added '10.0.0.5' (ED25519) to the list of known hosts.\n"
         "scp exit status 0\n",
         std::nullopt},
        {"scp: /var/log/syslog*: No such file or directory\nscp exit status 1\n",
         "exit status 1: scp: /var/log/syslog*: No such file or directory"},
        {"scp exit status 255\n", "exit status 255"},
        {"", "no reply"},
        {"\n", "no reply"},
        {"lost connection\n", "no exit status in the reply: lost connection"},
    };
    for (const auto &[reply, failure] : replies)
        CHECK_EQ(shown(routes::copy_failure(reply)), shown(failure), reply);

    const auto v6 = routes::gateway_log_copy_commands("gw1", "fd00::5");
    // An IPv6 address is put in brackets inside the quoted source, ahead of the remote path.
    CHECK_EQ(v6.front().find("'ubuntu@[fd00::5]://var/log/vexlan/*log*'") != std::string::npos,
             true, v6.front());
    const auto v4 = routes::gateway_log_copy_commands("gw1", "10.0.0.5");
    // The last command copies the syslog files with the gateway's key and ends with the same "scp
    // exit status" line the copy_failure cases end with.
    CHECK_EQ(v4.back(),
             "sudo scp -o StrictHostKeyChecking=accept-new -i /var/vexlan/gw1.pem "
             "'ubuntu@10.0.0.5://var/log/syslog*' /home/ubuntu/logs/gateways/gw1/ "
             "2>&1; echo scp exit status $?",
             "10.0.0.5");
}

void result_table_cases() {
    namespace e2e = tess::e2e;
    // Only leading and trailing line feeds go; one between lines stays.
    const std::vector<std::pair<std::string, std::string>> strips = {
        {"\n\nline\n", "line"}, {"a\nb", "a\nb"}, {"\n\n", ""}, {"", ""}, {"x", "x"},
    };
    for (const auto &[text, stripped] : strips)
        CHECK_EQ(e2e::strip_line_feeds(text), stripped, text);
    // Labels are padded to 6 characters and cells to 4, joined by '|'.
    const e2e::TableLayout layout{6, 4};
    CHECK_EQ(e2e::table_line(layout, "src", {"pass", "fail"}), "src   |pass|fail", "ascii");
    // Width counts UTF-8 characters, not bytes: "höst" is 4 characters in 5 bytes and gets 2
    // spaces.
    CHECK_EQ(e2e::table_line(layout, "h\xc3\xb6st", {"NA"}), "h\xc3\xb6st  |NA  ", "utf-8");
    // A label longer than its width is kept whole, not cut.
    CHECK_EQ(e2e::table_line(layout, "a-long-label", {"x"}), "a-long-label|x   ", "long");
    // 15 '=' for two cells, one less than the 16 characters of a two-cell line such as "src
    // |pass|fail".
    CHECK_EQ(e2e::table_separator(layout, 2), std::string(15, '='), "separator");
}

} // namespace

int main() {
    value_check_cases();
    pattern_piece_cases();
    route_pattern_cases();
    mesh_expectation_cases();
    one_tunnel_down_cases();
    vgw_and_pair_cases();
    log_collection_cases();
    result_table_cases();
    // Non-zero when any check failed.
    return cases::failures() == 0 ? 0 : 1;
}
