// Plain helpers of ControllerSSH: the patterns that the route and rule checks search
// for in a gateway's answers, the commands sent to gateways and to the controller host,
// and the checks of the values that go into those commands. Nothing here knows of the
// interpreter; the patterns are run with Python's re by the callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::tessaline::routes {

// ---------------------------------------------------------------------------
// How a CIDR and a metric stand in a pattern: each matches only itself.

// The text as a pattern that matches exactly that text.
std::string regex_literal(std::string_view text);

// The CIDR (or "default"), its dots literal, and neither the tail nor the head of a longer
// address: no digit or dot right before or right after it.
std::string cidr_match(std::string_view cidr);

// "metric M", M literal and not followed by a further digit.
std::string metric_match(std::string_view metric);

// ---------------------------------------------------------------------------
// Mesh routes: a multipath (ECMP) route over tunnel next hops or single tunnel routes,
// optionally followed by the backup route.

enum class MeshShape { EcmpWithBackup, Ecmp, SingleWithBackup, Single };

struct MeshExpectation {
    MeshShape shape;
    int count; // tunnel next hops (or single route lines); unused for Single
};

// The shape and count that a gateway programs: 2 next hops with an HA peer on the far
// side, 1 without, times 10 with velocor; `ha` adds the backup route.
MeshExpectation mesh_expectation(bool ha, bool peer_ha, bool velocor);

// The metrics of the route (primary), of its backup route, and of the further route
// that must follow the backup route (or the next hops) on a transit gateway.
struct MeshMetrics {
    std::string_view primary;
    std::string_view backup;
    std::optional<std::string_view> last;
};

inline constexpr MeshMetrics kMeshRouteMetrics{"100", "200", std::nullopt};
inline constexpr MeshMetrics kSpokeDefaultMetrics{"40", "80", std::nullopt};
inline constexpr MeshMetrics kTransitDefaultMetrics{"40", "80", "90"};

std::string mesh_route_pattern(std::string_view cidr, MeshExpectation expected,
                               const MeshMetrics &metrics);

// With one tunnel down: half of the next hops "dead linkdown", the other half live, in
// either order (the two patterns), with the backup route after them when `ha`.
struct DegradedPatterns {
    std::string dead_first;
    std::string live_first;
};
DegradedPatterns one_tunnel_down_patterns(std::string_view cidr, bool ha, bool velocor);

// The VGW routes of a transit gateway (mesh 2.0): "0.0.0.0/0" is looked for as the
// default route at metrics 40, 50 and 80; any other CIDR at metrics 100 and 125.
struct VgwExpectation {
    std::string name; // the CIDR as the routes and the messages show it
    std::string pattern;
};
VgwExpectation transit_vgw_expectation(std::string_view cidr);

// Transit peering routes: the mesh form (ECMP with backup) or two scope-link routes.
std::string transit_peering_pattern(std::string_view cidr, bool trellisnet, bool velocor);

// A tunnel route of the CIDR at the metric (active-backup matcher).
std::string tunnel_metric_pattern(std::string_view cidr, std::string_view metric);

// A tunnel route of the CIDR at the metric, with or without "scope link".
std::string link_route_pattern(std::string_view cidr, std::string_view metric);

// Any route line of the CIDR at the metric, whatever its device.
std::string any_route_pattern(std::string_view cidr, std::string_view metric);

// The gateway's own default routes on eth0, back in their place.
inline constexpr const char *kRecoveredDefaultPattern =
    "default via .* dev eth0 \ndefault via .* dev eth0 proto dhcp src .* metric 100(?![0-9])";

// A route of the CIDR through a next hop on eth1.
std::string eth1_route_pattern(std::string_view cidr);

// ---------------------------------------------------------------------------
// Active-backup pairs

// Which gateway of a pair is queried first, and the BGP metrics each must carry.
struct PairPlan {
    bool peer_first;
    std::vector<std::string> first_metrics;
    std::vector<std::string> second_metrics;
};

// The routes check (`tunnel_down` false; `names_gateway`: active_gw names the primary)
// or the tunnel-down check (`tunnel_down` true; `names_gateway`: it names the backup).
PairPlan active_backup_plan(bool tunnel_down, bool names_gateway);

inline const std::vector<std::string> kVgwMetrics{"100", "125", "200"};

// ---------------------------------------------------------------------------
// Policy routing

inline constexpr const char *kDefaultRuleListPattern =
    "0:\tfrom all lookup local \n"
    "32765:\tfrom all iif lo lookup exclude_gateway \n"
    "32766:\tfrom all lookup main \n"
    "32767:\tfrom all lookup default \n";

// One rule line that looks traffic from a tunnel up in the connection's table.
std::string edge_segmentation_rule_pattern(std::string_view connection);

inline constexpr const char *kBlackholeDefaultPattern = "blackhole default";
inline constexpr const char *kEth1PrefixRoutePattern = R"((?:\d+.){3}\d+/\d+ via.*dev eth1)";

// "ip route show table CONNECTION_rtb"
std::string connection_table_command(std::string_view connection);

// ---------------------------------------------------------------------------
// Address blocking with iptables

inline constexpr const char *kInputListingCommand = "sudo iptables -L INPUT --line-numbers -n";

// A DROP rule for every packet from the address; group 1 is its rule number. iptables
// lists the protocol of such a rule as "all", newer releases as "0".
std::string drop_rule_pattern(std::string_view address);

// The same rule at the given rule number.
std::string drop_rule_at_pattern(std::string_view number, std::string_view address);

// The add and delete commands. iptables says nothing when they succeed, and the
// gateway command channel repeats a command that printed nothing; so each ends by
// printing its exit status, which makes one run the only run.
std::string drop_rule_add_command(std::string_view address);
std::string drop_rule_delete_command(std::string_view number);

// ---------------------------------------------------------------------------
// The gateway command channel on the controller host

// "ls /var/vexlan/GATEWAY.pem"
std::string key_listing_command(std::string_view gateway);

// Whether the key listing shows the gateway's ".pem" key.
bool listing_shows_pem_key(std::string_view listing, std::string_view gateway);

// What the controller host runs to count the output lines of a gateway command.
std::string counted(std::string_view quoted_command);

// ---------------------------------------------------------------------------
// Log collection on the controller host

inline constexpr const char *kInventoryDir = "/etc/localgateway";
inline constexpr std::string_view kInventorySuffix = "-vpc_name_region.txt";
inline constexpr const char *kPublicIpPattern = R"re("public_ip": "([^"]*)")re";
inline constexpr const char *kLogsDir = "/home/ubuntu/logs";
inline constexpr const char *kGatewayLogsDir = "/home/ubuntu/logs/gateways";
inline constexpr const char *kControllerArchive = "/home/ubuntu/logs/controller.tar.gz";
inline constexpr const char *kGatewaysArchive = "/home/ubuntu/logs/gateways.tar.gz";

// "/etc/localgateway/GATEWAY-vpc_name_region.txt"
std::string inventory_file(std::string_view gateway);

// The gateway named by an inventory file name, or nothing for another file.
std::optional<std::string> gateway_of_inventory_file(std::string_view file_name);

// The commands that copy the controller's own logs into the work folder.
std::vector<std::string> controller_log_commands();

// "/home/ubuntu/logs/gateways/GATEWAY/"
std::string gateway_log_folder(std::string_view gateway);

// The two commands that copy a gateway's logs into its folder on the controller host,
// as root, with the gateway's key and the host-key rule of every ssh client here. Each
// prints scp's messages and then its exit status, so that a failed copy shows.
std::vector<std::string> gateway_log_copy_commands(std::string_view gateway,
                                                   std::string_view address);

// What went wrong in a copy, from the reply of its command: nothing when the copy
// succeeded, else its exit status and messages.
std::optional<std::string> copy_failure(std::string_view reply);

// The commands that pack the controller and the gateways folders.
std::vector<std::string> archive_commands();

// ---------------------------------------------------------------------------
// Checks of values that go into commands

// A route destination as ip route takes it: an address with an optional prefix length,
// or "default".
bool is_route_destination(const std::string &text);

// A routing table name: letters, digits, "_", "-" and ".", not starting with "-".
bool is_table_name(const std::string &text);

} // namespace qmk::tessaline::routes
