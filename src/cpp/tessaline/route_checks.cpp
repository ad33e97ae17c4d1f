// ControllerSSH: the checks of a gateway's routes and policy rules. Each asks the
// gateway once through the gateway command channel and searches the answer with re.
#include "commands.hpp"
#include "controller.hpp"
#include "route_patterns.hpp"
#include "support/shell.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qmk::tessaline::controller {

namespace {

using namespace pybind11::literals;

// A log text with the value in the place of its "%s".
std::string fill(std::string_view format, std::string_view value) {
    std::string text(format);
    const auto at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, value);
}

void info(const py::handle &self, const std::string &text) {
    self.attr("logger").attr("info")(text);
}

void error(const py::handle &self, const std::string &text) {
    self.attr("logger").attr("error")(text);
}

// The gateway's answer to one command, through the gateway command channel.
py::object ask(const Args &a, const std::string &command) {
    // Every command goes through the object's send_ssh_gateway_command, looked up at call time,
    // using the gw_name and gw_public_ip of the call.
    return a["self"].attr("send_ssh_gateway_command")(a["gw_name"], a["gw_public_ip"], command);
}

// The parameters of a check of one gateway, then `more`.
std::vector<Param> gateway_params(std::initializer_list<Param> more) {
    // params_of puts self, gw_name and gw_public_ip first, then the extra parameters in the order
    // given.
    return params_of({"self", "gw_name", "gw_public_ip"}, more);
}

// The parameters of the two-gateway checks, with the default of active_gw.
std::vector<Param> pair_params(const char *active_gw) {
    // vgw_cidr_list and bgp_cidr_list default to empty lists, so either one may be left out of a
    // call.
    return {"self",
            "gw_name",
            "gw_public_ip",
            "ha_gw_pub_ip",
            {"vgw_cidr_list", py::list()},
            {"bgp_cidr_list", py::list()},
            {"active_gw", active_gw}};
}

// The flags of the mesh route checks, with their defaults.
std::vector<Param> mesh_flags() {
    return {{"velocor", false}, {"ha", true}, {"peer_ha", true}};
}

// What every route check says of its result and its log lines.
constexpr const char *kVerdict = " Returns True or False; the first failure is logged at ERROR.";

// The first steps of every check: the gateway values checked (nothing after an ERROR
// line when one is refused), the opening line, one command to the gateway. Gives the
// answer as it came.
std::optional<py::object> opened(const Args &a, const std::string &opening,
                                 const std::string &command) {
    // The gateway values are checked before any log line or command, so a refused gateway sends
    // nothing. A None answer is passed on as it came.
    if (!checked_gateway(a["self"].attr("logger"), a["gw_name"], a["gw_public_ip"]))
        return std::nullopt;
    info(a["self"], opening);
    return ask(a, command);
}

// Whether the CIDR passes in the route text; a CIDR that fails is logged by the test.
using CidrTest = std::function<bool(const std::string &cidr, const py::object &text)>;

// The route-check frame: the opening line (its "%s" filled with the CIDR list), one
// command, then every CIDR of the list in order, up to the first that fails.
py::object check_cidrs(const Args &a, std::string_view opening, const std::string &command,
                       const CidrTest &passes) {
    // The opening line gets the text of the whole CIDR list, not of one CIDR. With an empty
    // cidr_list the command is still sent and the check returns True.
    const auto answer = opened(a, fill(opening, text_of(a["cidr_list"])), command);
    if (!answer)
        return py::bool_(false);
    // route_text turns the answer into the one text that all the patterns are searched in.
    const py::object text = route_text(*answer);
    // The CIDRs are tested in list order and the test stops at the first failure, so later CIDRs
    // are not searched and at most one ERROR line comes from the tests.
    for (auto cidr : py::iter(a["cidr_list"]))
        if (!passes(text_of(cidr), text))
            return py::bool_(false);
    return py::bool_(true);
}

// The pattern is found in the text; otherwise the miss is logged with the CIDR.
bool require(const py::handle &self, const std::string &pattern, const py::handle &text,
             std::string_view miss, std::string_view cidr) {
    if (found(pattern, text))
        return true;
    error(self, fill(miss, cidr));
    return false;
}

// The frame with one pattern per CIDR that must be found.
py::object check_patterns(const Args &a, std::string_view opening, const std::string &command,
                          std::string_view miss,
                          const std::function<std::string(const std::string &)> &pattern_of) {
    const py::object self = a["self"];
    // The lambda captures by reference, which holds because check_cidrs calls it only while this
    // call is still running.
    return check_cidrs(a, opening, command, [&](const std::string &cidr, const py::object &text) {
        return require(self, pattern_of(cidr), text, miss, cidr);
    });
}

routes::MeshExpectation expectation_of(const Args &a) {
    // mesh_expectation takes the flags in the order ha, peer_ha, velocor, which is not the order
    // they have in the parameter list.
    return routes::mesh_expectation(truth(a["ha"]), truth(a["peer_ha"]), truth(a["velocor"]));
}

// Turns the metrics into a Python list so they can be passed as metric_list.
py::list texts(const std::vector<std::string> &items) {
    py::list list;
    for (const auto &item : items)
        list.append(item);
    return list;
}

// The matcher of the active-backup checks, called as the method of the object.
bool metrics_match(const py::handle &self, const py::handle &answer,
                   const std::vector<std::string> &metrics, const py::handle &cidr_list) {
    // check_gateway_active_backup_routes_metric is reached through the object, so it logs its own
    // INFO and ERROR lines, and any override of it is used.
    return truth(self.attr("check_gateway_active_backup_routes_metric")(
        answer, "metric_list"_a = texts(metrics), "cidr_list"_a = cidr_list));
}

// The name and address of one gateway, in the form that send_ssh_gateway_command takes.
struct Member {
    py::object name;
    py::object address;
};

// Both gateways of an active-backup pair, checked; or nothing after an ERROR line.
std::optional<std::pair<Member, Member>> pair_of(const Args &a) {
    // The primary is checked first; if it is refused, the peer is neither built nor checked.
    py::object logger = a["self"].attr("logger");
    if (!checked_gateway(logger, a["gw_name"], a["gw_public_ip"]))
        return std::nullopt;
    Member primary{a["gw_name"], a["gw_public_ip"]};
    // The peer's name is gw_name with "-hagw" added, so "gw1" gives "gw1-hagw"; its address comes
    // from ha_gw_pub_ip, and both are checked like the primary's.
    Member peer{concat(a["gw_name"], py::str("-hagw")), a["ha_gw_pub_ip"]};
    if (!checked_gateway(logger, peer.name, peer.address))
        return std::nullopt;
    return std::make_pair(primary, peer);
}

py::object query(const py::handle &self, const Member &gateway) {
    return self.attr("send_ssh_gateway_command")(gateway.name, gateway.address, "ip route");
}

// The routes and tunnel-down checks of a pair (the plan says who goes first and the BGP
// metrics of each).
py::object check_pair(const Args &a, const char *opening, const char *named_gateway,
                      bool tunnel_down) {
    py::object self = a["self"];
    const auto pair = pair_of(a);
    if (!pair)
        return py::bool_(false);
    info(self, opening);
    // The test for active_gw uses Python "in", so any active_gw that contains named_gateway
    // counts, for example "primary_gw" when named_gateway is "primary_gw".
    const auto plan =
        routes::active_backup_plan(tunnel_down, a["active_gw"].contains(py::str(named_gateway)));
    // peer_first only swaps which gateway is asked first; first_metrics and second_metrics stay
    // tied to the first and second places of the plan.
    const Member &first = plan.peer_first ? pair->second : pair->first;
    const Member &second = plan.peer_first ? pair->first : pair->second;
    const py::object vgw = a["vgw_cidr_list"], bgp = a["bgp_cidr_list"];
    // Each gateway is asked "ip route" once, and its answer serves both the VGW test and the BGP
    // test.
    for (const auto &[gateway, metrics] : {std::make_pair(&first, &plan.first_metrics),
                                           std::make_pair(&second, &plan.second_metrics)}) {
        py::object answer = query(self, *gateway);
        // The VGW metrics are checked only when vgw_cidr_list is not empty. The BGP test always
        // runs, and an empty bgp list passes it. The first failure returns before the second
        // gateway is asked.
        if (truth(vgw) && !metrics_match(self, answer, routes::kVgwMetrics, vgw))
            return py::bool_(false);
        if (!metrics_match(self, answer, *metrics, bgp))
            return py::bool_(false);
    }
    return py::bool_(true);
}

// A check of the tunnel default routes of both gateways of a pair, at the metrics of each.
MethodDef pair_default_check(const char *name, const char *doc, const char *opening,
                             std::vector<std::string> primary, std::vector<std::string> peer) {
    return {name,
            {"self", "gw_name", "gw_public_ip", "ha_gw_pub_ip"},
            std::string(doc) + kVerdict,
            [=](const Args &a) {
                py::object self = a["self"];
                const auto pair = pair_of(a);
                if (!pair)
                    return py::bool_(false);
                info(self, opening);
                // There is no plan here: the primary is always asked first with its own metrics,
                // then the peer with its own.
                for (const auto &[gateway, metrics] : {std::make_pair(&pair->first, &primary),
                                                       std::make_pair(&pair->second, &peer)}) {
                    const py::object text = route_text(query(self, *gateway));
                    bool all = true;
                    for (const auto &metric : *metrics)
                        all = found(routes::link_route_pattern("default", metric), text) && all;
                    if (!all) {
                        error(self, "default didn't match in main gw");
                        return py::bool_(false);
                    }
                    // Logged once for each gateway whose default routes all matched.
                    info(self, "link route for default is correct");
                }
                return py::bool_(true);
            }};
}

// What a link check looks for: the route at `metric` over a tunnel, and no route at the
// other metric; and what it says.
struct LinkCheck {
    // name, doc and opening make up the method and its opening line; missing and leftover are the
    // ERROR texts, each with a "%s" for the CIDR.
    const char *name;
    const char *doc;
    const char *opening;
    const char *metric;
    const char *other_metric;
    const char *missing;
    const char *leftover;
};

MethodDef link_check(const LinkCheck &c) {
    return {c.name, gateway_params({"cidr_list"}), std::string(c.doc) + kVerdict,
            [c](const Args &a) {
                const py::object self = a["self"];
                return check_cidrs(
                    a, c.opening, "ip route", [&](const std::string &cidr, const py::object &text) {
                        // A missing route at the wanted metric is logged by require, and the
                        // leftover test is then skipped.
                        if (!require(self, routes::link_route_pattern(cidr, c.metric), text,
                                     c.missing, cidr))
                            return false;
                        // A route of the CIDR at the other metric counts as left over even though
                        // the wanted route is present.
                        if (found(routes::any_route_pattern(cidr, c.other_metric), text)) {
                            error(self, fill(c.leftover, cidr));
                            return false;
                        }
                        return true;
                    });
            }};
}

// A check of the default route of a spoke or transit gateway in the shape the flags call
// for.
MethodDef default_route_check(const char *name, const char *doc,
                              const routes::MeshMetrics &metrics) {
    return {name, params_of({"self", "gw_name", "gw_public_ip"}, mesh_flags()),
            std::string(doc) + kVerdict, [&metrics](const Args &a) {
                const auto answer =
                    opened(a, "check trellisnet gw program default routes", "ip route");
                if (!answer)
                    return py::bool_(false);
                // The expected mesh shape is built from the call's flags, with "default" as the
                // destination.
                if (found(routes::mesh_route_pattern("default", expectation_of(a), metrics),
                          route_text(*answer)))
                    return py::bool_(true);
                error(a["self"], "at least one of default routes is missing");
                return py::bool_(false);
            }};
}

// The connection's name, checked for the table name it makes; or nothing after an
// ERROR line.
std::optional<std::string> connection_of(const Args &a) {
    // The name has to pass is_table_name, because it becomes part of the table name in the
    // patterns and in the table command.
    return interop::checked(a["self"].attr("logger"), "connection name", a["tovrin_conn_name"],
                            routes::is_table_name, "a routing table name");
}

} // namespace

MethodDef check_trellisnet_routes() {
    return {
        "check_gateway_trellisnet_routes", params_of(gateway_params({"cidr_list"}), mesh_flags()),
        std::string("Checks that the gateway (\"ip route\") has, for every CIDR of cidr_list, "
                    "the mesh tunnel route at metric 100: a multipath route over 2 tunnel "
                    "next hops with peer_ha (1 without, as a single route), ten times as "
                    "many with velocor, and with ha the backup tunnel route at metric 200 "
                    "right after it.") +
            kVerdict,
        [](const Args &a) {
            // The expectation is built once from the flags and reused for every CIDR.
            const auto expected = expectation_of(a);
            return check_patterns(
                a, "trellisnet gw should program cidrs: %s", "ip route",
                "at least one of routes for %s is missing", [&](const std::string &cidr) {
                    return routes::mesh_route_pattern(cidr, expected, routes::kMeshRouteMetrics);
                });
        }};
}

MethodDef check_active_backup_routes_metric() {
    return {"check_gateway_active_backup_routes_metric",
            {"self", "output", {"metric_list", py::list()}, {"cidr_list", py::list()}},
            "Checks an answer to \"ip route\" that the caller fetched (a list of lines, or one "
            "text): every CIDR of cidr_list needs a tunnel route at every metric of metric_list. "
            "Returns True or False; logs each match at INFO and the first miss at ERROR.",
            [](const Args &a) {
                py::object self = a["self"];
                info(self, "Start to check if gateway route cidr match metric:");
                // The answer is converted only when there is at least one CIDR and metric pair,
                // and then only once; with an empty cidr_list or metric_list the check returns
                // True without converting anything.
                std::optional<py::object> text;
                for (auto item : py::iter(a["cidr_list"])) {
                    const std::string cidr = text_of(item);
                    for (auto metric : py::iter(a["metric_list"])) {
                        if (!text)
                            text = route_text(a["output"]);
                        // Each CIDR needs its own tunnel route at each metric; the first pair that
                        // is missing ends the check with False.
                        if (!found(routes::tunnel_metric_pattern(cidr, text_of(metric)), *text)) {
                            error(self, cidr + " didn't match in main gw");
                            return py::bool_(false);
                        }
                        // One INFO line is logged for each CIDR and metric pair that matches, so a
                        // CIDR with three metrics logs three times.
                        info(self, "link route for " + cidr + " is correct");
                    }
                }
                info(self, "All gateway route cidr match metric");
                return py::bool_(true);
            }};
}

MethodDef check_active_backup_routes() {
    return {"check_gateway_active_backup_routes", pair_params("primary_gw"),
            "Checks an active-backup pair: the gateway gw_name and its HA peer gw_name-hagw (at "
            "ha_gw_pub_ip). The VGW CIDRs need metrics 100, 125 and 200 on both; the BGP CIDRs "
            "need 100 and 200 on the gateway that active_gw names (the primary when it contains "
            "\"primary_gw\", else the peer, which is then asked first) and 200 and 300 on the "
            "other. Returns True or False; the first miss is logged at ERROR.",
            [](const Args &a) {
                // tunnel_down is false here, and active_gw is looked up for "primary_gw".
                return check_pair(a,
                                  "trellisnet gw active-backup enable should program cidrs  \n"
                                  "for vgw: both primary/hagw are 100/125/200\n"
                                  "for bgp: primary 100/200, hagw:200/300",
                                  "primary_gw", false);
            }};
}

MethodDef check_active_backup_tunnel_down_routes() {
    return {"check_gateway_active_backup_tunnel_down_routes", pair_params("backup_gw"),
            "Checks an active-backup pair with a tunnel down: the gateway that active_gw does not "
            "name (\"backup_gw\" names the peer) is asked first and needs the BGP CIDRs at "
            "metric 200, the other at 200 and 100; the VGW CIDRs need 100, 125 and 200 on both. "
            "Returns True or False; the first miss is logged at ERROR.",
            [](const Args &a) {
                // With tunnel_down true and "backup_gw" as the named gateway, the plan both picks
                // the gateway that goes first and sets the tunnel-down metrics.
                return check_pair(a, "on primary gw, only 200 routes, on hagw, 100/200",
                                  "backup_gw", true);
            }};
}

MethodDef check_active_backup_gateway_down_routes() {
    return {"check_gateway_active_backup_gateway_down_routes",
            gateway_params({{"bgp_cidr_list", py::list()}}),
            "Checks the primary gateway alone (its peer down): every BGP CIDR needs its tunnel "
            "route at metric 100. Returns True or False; a miss is logged at ERROR.",
            [](const Args &a) {
                const auto answer = opened(a, "on primary gw, only 100", "ip route");
                // && stops on a missing answer, so metrics_match is not called when the gateway
                // was refused.
                return py::bool_(answer &&
                                 metrics_match(a["self"], *answer, {"100"}, a["bgp_cidr_list"]));
            }};
}

MethodDef check_active_backup_default_routes() {
    return pair_default_check(
        "check_gateway_active_backup_default_routes",
        "Checks that both gateways of an active-backup pair have tunnel default routes at "
        "metrics 40, 50 and 80.",
        "verify 0.0.0.0/0 has 40/50/80 on both gws", {"40", "50", "80"}, {"40", "50", "80"});
}

MethodDef check_active_backup_ext_default_routes() {
    return pair_default_check(
        "check_gateway_active_backup_ext_default_routes",
        "Checks the tunnel default routes of an active-backup pair: metrics 40 and 80 on the "
        "primary, 80 and 90 on the HA peer.",
        "verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw", {"40", "80"},
        {"80", "90"});
}

MethodDef check_active_backup_default_routes_from_peer() {
    return pair_default_check(
        "check_gateway_active_backup_default_routes_from_peer",
        "Checks that both gateways of an active-backup pair have tunnel default routes at "
        "metrics 40 and 80.",
        "verify default route on both gateway point to peer, with metric 100 *2/200", {"40", "80"},
        {"40", "80"});
}

MethodDef get_trellisnet_metric() {
    return {"get_gateway_trellisnet_metric", gateway_params({"cidr"}),
            "Returns the gateway's answer to \"ip route show CIDR\" unchanged (lines, [] or "
            "None). A cidr that is no text raises TypeError; one that is no route destination "
            "gives None after an ERROR line.",
            [](const Args &a) -> py::object {
                concat(py::str("ip route show "), a["cidr"]);
                // The cidr is checked first and || stops there, so a refused cidr leaves the
                // gateway values unchecked; either refusal gives None and sends nothing.
                const auto cidr =
                    interop::checked(a["self"].attr("logger"), "route destination", a["cidr"],
                                     routes::is_route_destination, "a CIDR");
                if (!cidr ||
                    !checked_gateway(a["self"].attr("logger"), a["gw_name"], a["gw_public_ip"]))
                    return py::none();
                // The checked CIDR is quoted for the shell before it is added to the command.
                return ask(a, "ip route show " + support::shell_quote(*cidr));
            }};
}

MethodDef check_backup_link_routes() {
    // Metric 200 is the one wanted and metric 100 is the one that must be gone.
    return link_check({"check_gateway_backup_link_routes",
                       "Checks that every CIDR of cidr_list has its tunnel route at metric 200 "
                       "(the backup link) and no route at metric 100 left.",
                       "trellisnet gw should program cidrs (200 route only): %s", "200", "100",
                       "backup link route for %s is missing", "%s still has metric 100 route"});
}

MethodDef check_primary_link_routes() {
    // The reverse of the backup check: metric 100 is wanted and metric 200 must be gone.
    return link_check({"check_gateway_primary_link_routes",
                       "Checks that every CIDR of cidr_list has its tunnel route at metric 100 "
                       "(the primary link) and no route at metric 200 left.",
                       "trellisnet gw should program cidrs (100 route only): %s", "100", "200",
                       "primary link route for %s is missing", "%s still has metric 200 route"});
}

MethodDef check_spoke_default_routes() {
    return default_route_check(
        "check_spoke_gateway_default_routes",
        "Checks a spoke gateway's tunnel default route in the shape the flags call for (as "
        "check_gateway_trellisnet_routes, with metric 40 for 100 and 80 for 200).",
        routes::kSpokeDefaultMetrics);
}

MethodDef check_transit_default_routes() {
    return default_route_check(
        "check_transit_gateway_default_routes",
        "Checks a transit gateway's tunnel default route as check_spoke_gateway_default_routes "
        "does, with a metric-90 route right after the others (except for the single route of "
        "ha, peer_ha and velocor all false).",
        routes::kTransitDefaultMetrics);
}

MethodDef check_trellisnet_routes_with_onetunneldown() {
    return {"check_gateway_trellisnet_routes_with_onetunneldown",
            gateway_params({"cidr_list", {"velocor", false}, {"ha", true}}),
            std::string("Checks, with a tunnel down, that every CIDR of cidr_list has its "
                        "multipath route at metric 100 with half of its next hops \"dead "
                        "linkdown\" and half live (either group first), and with ha the "
                        "metric-200 tunnel route after them.") +
                kVerdict,
            [](const Args &a) {
                const py::object self = a["self"];
                return check_cidrs(a, "trellisnet gw should program cidrs: %s", "ip route",
                                   [&](const std::string &cidr, const py::object &text) {
                                       // The patterns depend on ha and velocor; both orders are
                                       // searched, because the dead and the live next hops may
                                       // come in either group first.
                                       const auto patterns = routes::one_tunnel_down_patterns(
                                           cidr, truth(a["ha"]), truth(a["velocor"]));
                                       const bool dead_first = found(patterns.dead_first, text);
                                       const bool live_first = found(patterns.live_first, text);
                                       if (dead_first || live_first)
                                           return true;
                                       error(self, "at least one of routes for " + cidr +
                                                       " is not programmed correctly");
                                       return false;
                                   });
            }};
}

MethodDef check_transit_trellisnet2_0_vgw_routes() {
    return {"check_transit_trellisnet2_0_vgw_routes",
            params_of(gateway_params({"cidr_list"}), mesh_flags()),
            std::string("Checks the VGW routes of a transit gateway: \"0.0.0.0/0\" as the default "
                        "route over single tunnel routes at metrics 40, 50 and 80 (the last "
                        "scope link), every other CIDR at metrics 100 and 125. The flags change "
                        "nothing.") +
                kVerdict,
            [](const Args &a) {
                const py::object self = a["self"];
                return check_cidrs(
                    a, "trellisnet gw should program cidrs: %s", "ip route",
                    [&](const std::string &cidr, const py::object &text) {
                        const auto expected = routes::transit_vgw_expectation(cidr);
                        // The miss line names expected.name, which transit_vgw_expectation gives,
                        // and not the raw CIDR.
                        return require(self, expected.pattern, text,
                                       "at least one of routes for %s is not programmed correctly",
                                       expected.name);
                    });
            }};
}

MethodDef check_transit_peering_routes() {
    return {"check_transit_gateway_transit_peering_routes",
            gateway_params({"cidr_list", {"trellisnet", false}, {"velocor", false}}),
            std::string("Checks the transit peering routes of every CIDR of cidr_list: with "
                        "trellisnet the mesh form (a multipath route at metric 100 over 2 next "
                        "hops, 20 with velocor, then the metric-200 route), else two scope-link "
                        "tunnel routes, the second at metric 20.") +
                kVerdict,
            [](const Args &a) {
                // The flags are read once and used for every CIDR.
                const bool trellisnet = truth(a["trellisnet"]), velocor = truth(a["velocor"]);
                return check_patterns(
                    a, "transit gw should program cidrs: %s", "ip route",
                    "at least one of route for %s is lost", [&](const std::string &cidr) {
                        return routes::transit_peering_pattern(cidr, trellisnet, velocor);
                    });
            }};
}

MethodDef check_routes_removed() {
    return {"check_gateway_routes_removed", gateway_params({"cidr_list"}),
            std::string("Checks that no route of any CIDR of cidr_list is left; \"0.0.0.0/0\" "
                        "stands for the default route, which must be back to the gateway's own "
                        "(via eth0, then the DHCP route at metric 100).") +
                kVerdict,
            [](const Args &a) {
                const py::object self = a["self"];
                return check_cidrs(
                    a, "quenmark gw should remove cidrs: %s", "ip route",
                    [&](const std::string &cidr, const py::object &text) {
                        if (cidr == "0.0.0.0/0")
                            return require(self, routes::kRecoveredDefaultPattern, text,
                                           "0.0.0.0/0 route is not recovered to original", cidr);
                        if (!found(routes::cidr_match(cidr), text))
                            return true;
                        error(self, "cidr " + cidr + " is still in gateway's route table");
                        return false;
                    });
            }};
}

MethodDef check_transit_tgw_routes() {
    return {"check_transit_gw_tgw_routes", gateway_params({"cidr_list"}),
            std::string("Checks that every CIDR of cidr_list is routed via a next hop on eth1.") +
                kVerdict,
            [](const Args &a) {
                // eth1_route_pattern is passed directly as the pattern builder, called with each
                // CIDR in turn.
                return check_patterns(
                    a, "transit gw should program tgw cidrs: %s", "ip route",
                    "cidr %s from tgw is not correctly programmed at transit gateway's route table",
                    routes::eth1_route_pattern);
            }};
}

MethodDef check_ip_rule_list_default() {
    return {"check_transit_gateway_ip_rule_list_default", gateway_params({}),
            "Checks that \"ip rule list\" holds the four default rules (0 local, 32765 "
            "exclude_gateway, 32766 main, 32767 default) in a row. Returns True or False; a miss "
            "is logged at ERROR.",
            [](const Args &a) {
                const auto answer = opened(
                    a, "checking transit gateway has the default ip rule list", "ip rule list");
                if (!answer)
                    return py::bool_(false);
                // The raw answer is logged at DEBUG before route_text converts it.
                a["self"].attr("logger").attr("debug")("output: " + text_of(*answer));
                if (found(routes::kDefaultRuleListPattern, route_text(*answer)))
                    return py::bool_(true);
                error(a["self"], "transit gateway ip rule list is not default");
                return py::bool_(false);
            }};
}

MethodDef check_ip_rule_list_edge_segmentation() {
    return {"check_transit_gateway_ip_rule_list_edge_segmentation",
            gateway_params({"tovrin_conn_name", "neighbor_amount"}),
            "Counts the rules of \"ip rule list\" that look traffic from a tunnel (tun-...-0) up "
            "in the table tovrin_conn_name_rtb; passes when there are neighbor_amount of them. "
            "Returns True or False; a missing or wrong count is logged at ERROR.",
            [](const Args &a) {
                py::object self = a["self"];
                const auto connection = connection_of(a);
                if (!connection)
                    return py::bool_(false);
                const auto answer = opened(
                    a, "checking ip rule list for 2 additional rules related to edge segmentation",
                    "ip rule list");
                if (!answer)
                    return py::bool_(false);
                // re.findall returns every match that does not overlap another, so the length of
                // the list is the number of edge segmentation rules.
                py::list matches = global("re").attr("findall")(
                    routes::edge_segmentation_rule_pattern(*connection), route_text(*answer));
                self.attr("logger").attr("debug")("matches: " + text_of(matches));
                // No rule at all gets its own ERROR text, apart from a wrong count.
                if (matches.empty()) {
                    error(self, "transit gateway ip rule list missing additional edge "
                                "segmentation rules");
                    return py::bool_(false);
                }
                // The count is compared with Python != against neighbor_amount: 2 matches pass for
                // a neighbor_amount of 2, while a neighbor_amount given as the text "2" never
                // equals any count.
                if (py::int_(matches.size()).not_equal(a["neighbor_amount"])) {
                    error(self, "transit gateway ip rule list has an incorrect amount edge "
                                "segmentation rules");
                    return py::bool_(false);
                }
                return py::bool_(true);
            }};
}

MethodDef check_route_tables_default() {
    return {"check_transit_gateway_route_tables_default", gateway_params({"tovrin_conn_name"}),
            "Checks the table tovrin_conn_name_rtb: it holds \"blackhole default\" and no "
            "prefix routed via eth1. Returns True or False; a failure is logged at ERROR.",
            [](const Args &a) {
                py::object self = a["self"];
                const auto connection = connection_of(a);
                if (!connection)
                    return py::bool_(false);
                const auto answer = opened(a, "checking transit gateway route tables",
                                           routes::connection_table_command(*connection));
                if (!answer)
                    return py::bool_(false);
                const py::object text = route_text(*answer);
                // Both patterns are searched first; the missing blackhole default is tested first,
                // so it is the one reported when both are wrong.
                const bool blackhole = found(routes::kBlackholeDefaultPattern, text);
                const bool routed = found(routes::kEth1PrefixRoutePattern, text);
                if (!blackhole) {
                    error(self, "transit gateway route table missing default entry");
                    return py::bool_(false);
                }
                if (routed) {
                    error(self,
                          "transit gateway route table has additional entry besides default entry");
                    return py::bool_(false);
                }
                return py::bool_(true);
            }};
}

MethodDef check_route_tables_added_entries() {
    return {"check_transit_gateway_route_tables_added_entries",
            gateway_params({"tovrin_conn_name", "cidr_list"}),
            std::string("Checks that the table tovrin_conn_name_rtb routes every CIDR of "
                        "cidr_list via a next hop on eth1.") +
                kVerdict,
            [](const Args &a) -> py::object {
                // The connection name is checked before the gateway values, which check_patterns
                // checks through opened, so a bad name sends nothing.
                const auto connection = connection_of(a);
                if (!connection)
                    return py::bool_(false);
                return check_patterns(
                    a, "checking transit gateway route tables for added cidr entries",
                    routes::connection_table_command(*connection),
                    "transit gateway route table missing cidr %s entry",
                    routes::eth1_route_pattern);
            }};
}

} // namespace qmk::tessaline::controller
