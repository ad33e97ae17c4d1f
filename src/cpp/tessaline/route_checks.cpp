// ControllerSSH: the checks of a gateway's routes and policy rules. Each asks the
// gateway once through the gateway command channel and searches the answer with re.
#include "commands.hpp"
#include "controller.hpp"
#include "route_patterns.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qmk::tessaline::controller {

namespace {

using namespace pybind11::literals;

bool truth(const py::handle &value) {
    return py::bool_(py::reinterpret_borrow<py::object>(value));
}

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

// Whether the gateway values of the call are fit for the command line; an ERROR line
// says which one is not.
bool gateway_fit(const Args &a) {
    return checked_gateway(a["self"].attr("logger"), a["gw_name"], a["gw_public_ip"]).has_value();
}

// The gateway's answer to one command, through the gateway command channel.
py::object ask(const Args &a, const std::string &command) {
    return a["self"].attr("send_ssh_gateway_command")(a["gw_name"], a["gw_public_ip"], command);
}

// Checks the CIDRs of the list in order; stops at the first that fails.
bool every_cidr(const py::handle &cidr_list, const std::function<bool(const std::string &)> &ok) {
    for (auto cidr : py::iter(cidr_list))
        if (!ok(text_of(cidr)))
            return false;
    return true;
}

// The pattern is found in the text; otherwise the miss is logged with the CIDR.
bool require(const py::handle &self, const std::string &pattern, const py::handle &text,
             std::string_view miss, std::string_view cidr) {
    if (found(pattern, text))
        return true;
    error(self, fill(miss, cidr));
    return false;
}

// The frame of the CIDR checks: the opening line with the list, one "ip route", then
// one pattern per CIDR; the first CIDR that misses is logged.
py::object check_cidrs(const Args &a, std::string_view opening, std::string_view miss,
                       const std::function<std::string(const std::string &)> &pattern_of) {
    py::object self = a["self"];
    if (!gateway_fit(a))
        return py::bool_(false);
    info(self, fill(opening, text_of(a["cidr_list"])));
    const py::object answer = ask(a, "ip route");
    const py::object text = route_text(answer);
    return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
        return require(self, pattern_of(cidr), text, miss, cidr);
    }));
}

routes::MeshExpectation expectation_of(const Args &a) {
    return routes::mesh_expectation(truth(a["ha"]), truth(a["peer_ha"]), truth(a["velocor"]));
}

py::list texts(const std::vector<std::string> &items) {
    py::list list;
    for (const auto &item : items)
        list.append(item);
    return list;
}

// The matcher of the active-backup checks, called as the method of the object.
bool metrics_match(const py::handle &self, const py::handle &answer,
                   const std::vector<std::string> &metrics, const py::handle &cidr_list) {
    return truth(self.attr("check_gateway_active_backup_routes_metric")(
        answer, "metric_list"_a = texts(metrics), "cidr_list"_a = cidr_list));
}

struct Member {
    py::object name;
    py::object address;
};

// Both gateways of an active-backup pair, checked; or nothing after an ERROR line.
std::optional<std::pair<Member, Member>> pair_of(const Args &a) {
    py::object logger = a["self"].attr("logger");
    if (!checked_gateway(logger, a["gw_name"], a["gw_public_ip"]))
        return std::nullopt;
    Member primary{a["gw_name"], a["gw_public_ip"]};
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
    const auto plan =
        routes::active_backup_plan(tunnel_down, a["active_gw"].contains(py::str(named_gateway)));
    const Member &first = plan.peer_first ? pair->second : pair->first;
    const Member &second = plan.peer_first ? pair->first : pair->second;
    const py::object vgw = a["vgw_cidr_list"], bgp = a["bgp_cidr_list"];
    for (const auto &[gateway, metrics] : {std::make_pair(&first, &plan.first_metrics),
                                           std::make_pair(&second, &plan.second_metrics)}) {
        py::object answer = query(self, *gateway);
        if (truth(vgw) && !metrics_match(self, answer, routes::kVgwMetrics, vgw))
            return py::bool_(false);
        if (!metrics_match(self, answer, *metrics, bgp))
            return py::bool_(false);
    }
    return py::bool_(true);
}

// Default routes through tunnels at the metrics of each gateway of the pair.
py::object check_pair_defaults(const Args &a, const char *opening,
                               std::initializer_list<const char *> primary_metrics,
                               std::initializer_list<const char *> peer_metrics) {
    py::object self = a["self"];
    const auto pair = pair_of(a);
    if (!pair)
        return py::bool_(false);
    info(self, opening);
    for (const auto &[gateway, metrics] : {std::make_pair(&pair->first, primary_metrics),
                                           std::make_pair(&pair->second, peer_metrics)}) {
        const py::object text = route_text(query(self, *gateway));
        bool all = true;
        for (const char *metric : metrics)
            all = found(routes::link_route_pattern("default", metric), text) && all;
        if (!all) {
            error(self, "default didn't match in main gw");
            return py::bool_(false);
        }
        info(self, "link route for default is correct");
    }
    return py::bool_(true);
}

// A link check: the route at one metric over a tunnel, and no route at the other.
py::object check_link(const Args &a, const char *opening, const char *metric,
                      const char *other_metric, const char *missing, const char *leftover) {
    py::object self = a["self"];
    if (!gateway_fit(a))
        return py::bool_(false);
    info(self, fill(opening, text_of(a["cidr_list"])));
    const py::object answer = ask(a, "ip route");
    const py::object text = route_text(answer);
    return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
        if (!require(self, routes::link_route_pattern(cidr, metric), text, missing, cidr))
            return false;
        if (found(routes::any_route_pattern(cidr, other_metric), text)) {
            error(self, fill(leftover, cidr));
            return false;
        }
        return true;
    }));
}

// The default route of a spoke or transit gateway in the shape the flags call for.
py::object check_default(const Args &a, const routes::MeshMetrics &metrics) {
    py::object self = a["self"];
    if (!gateway_fit(a))
        return py::bool_(false);
    info(self, "check trellisnet gw program default routes");
    const py::object answer = ask(a, "ip route");
    if (found(routes::mesh_route_pattern("default", expectation_of(a), metrics),
              route_text(answer)))
        return py::bool_(true);
    error(self, "at least one of default routes is missing");
    return py::bool_(false);
}

// The connection's name, checked for the table name it makes; or nothing after an
// ERROR line.
std::optional<std::string> connection_of(const Args &a) {
    return checked(a["self"].attr("logger"), "connection name", a["tovrin_conn_name"],
                   routes::is_table_name, "a routing table name");
}

std::vector<Param> flags(std::vector<Param> params, std::initializer_list<Param> defaults) {
    params.insert(params.end(), defaults);
    return params;
}

} // namespace

MethodDef check_trellisnet_routes() {
    return {"check_gateway_trellisnet_routes",
            flags({"self", "gw_name", "gw_public_ip", "cidr_list"},
                  {{"velocor", false}, {"ha", true}, {"peer_ha", true}}),
            [](const Args &a) {
                const auto expected = expectation_of(a);
                return check_cidrs(a, "trellisnet gw should program cidrs: %s",
                                   "at least one of routes for %s is missing",
                                   [&](const std::string &cidr) {
                                       return routes::mesh_route_pattern(cidr, expected,
                                                                         routes::kMeshRouteMetrics);
                                   });
            }};
}

MethodDef check_active_backup_routes_metric() {
    return {"check_gateway_active_backup_routes_metric",
            {"self", "output", {"metric_list", py::list()}, {"cidr_list", py::list()}},
            [](const Args &a) {
                py::object self = a["self"];
                info(self, "Start to check if gateway route cidr match metric:");
                std::optional<py::object> text;
                const bool all = every_cidr(a["cidr_list"], [&](const std::string &cidr) {
                    for (auto metric : py::iter(a["metric_list"])) {
                        if (!text)
                            text = route_text(a["output"]);
                        if (!found(routes::tunnel_metric_pattern(cidr, text_of(metric)), *text)) {
                            error(self, cidr + " didn't match in main gw");
                            return false;
                        }
                        info(self, "link route for " + cidr + " is correct");
                    }
                    return true;
                });
                if (all)
                    info(self, "All gateway route cidr match metric");
                return py::bool_(all);
            }};
}

MethodDef check_active_backup_routes() {
    return {"check_gateway_active_backup_routes",
            {"self",
             "gw_name",
             "gw_public_ip",
             "ha_gw_pub_ip",
             {"vgw_cidr_list", py::list()},
             {"bgp_cidr_list", py::list()},
             {"active_gw", "primary_gw"}},
            [](const Args &a) {
                return check_pair(a,
                                  "trellisnet gw active-backup enable should program cidrs  \n"
                                  "for vgw: both primary/hagw are 100/125/200\n"
                                  "for bgp: primary 100/200, hagw:200/300",
                                  "primary_gw", false);
            }};
}

MethodDef check_active_backup_tunnel_down_routes() {
    return {"check_gateway_active_backup_tunnel_down_routes",
            {"self",
             "gw_name",
             "gw_public_ip",
             "ha_gw_pub_ip",
             {"vgw_cidr_list", py::list()},
             {"bgp_cidr_list", py::list()},
             {"active_gw", "backup_gw"}},
            [](const Args &a) {
                return check_pair(a, "on primary gw, only 200 routes, on hagw, 100/200",
                                  "backup_gw", true);
            }};
}

MethodDef check_active_backup_gateway_down_routes() {
    return {"check_gateway_active_backup_gateway_down_routes",
            {"self", "gw_name", "gw_public_ip", {"bgp_cidr_list", py::list()}},
            [](const Args &a) {
                py::object self = a["self"];
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "on primary gw, only 100");
                const py::object answer = ask(a, "ip route");
                return py::bool_(metrics_match(self, answer, {"100"}, a["bgp_cidr_list"]));
            }};
}

MethodDef check_active_backup_default_routes() {
    return {"check_gateway_active_backup_default_routes",
            {"self", "gw_name", "gw_public_ip", "ha_gw_pub_ip"},
            [](const Args &a) {
                return check_pair_defaults(a, "verify 0.0.0.0/0 has 40/50/80 on both gws",
                                           {"40", "50", "80"}, {"40", "50", "80"});
            }};
}

MethodDef check_active_backup_ext_default_routes() {
    return {"check_gateway_active_backup_ext_default_routes",
            {"self", "gw_name", "gw_public_ip", "ha_gw_pub_ip"},
            [](const Args &a) {
                return check_pair_defaults(
                    a, "verify 0.0.0.0/0 changed to 40/80 on primary, and 80/90 on hagw",
                    {"40", "80"}, {"80", "90"});
            }};
}

MethodDef check_active_backup_default_routes_from_peer() {
    return {"check_gateway_active_backup_default_routes_from_peer",
            {"self", "gw_name", "gw_public_ip", "ha_gw_pub_ip"},
            [](const Args &a) {
                return check_pair_defaults(
                    a, "verify default route on both gateway point to peer, with metric 100 *2/200",
                    {"40", "80"}, {"40", "80"});
            }};
}

MethodDef get_trellisnet_metric() {
    return {"get_gateway_trellisnet_metric",
            {"self", "gw_name", "gw_public_ip", "cidr"},
            [](const Args &a) -> py::object {
                concat(py::str("ip route show "), a["cidr"]);
                const auto cidr = checked(a["self"].attr("logger"), "route destination", a["cidr"],
                                          routes::is_route_destination, "a CIDR");
                if (!cidr || !gateway_fit(a))
                    return py::none();
                return ask(a, "ip route show " + shell_quote(*cidr));
            }};
}

MethodDef check_backup_link_routes() {
    return {"check_gateway_backup_link_routes",
            {"self", "gw_name", "gw_public_ip", "cidr_list"},
            [](const Args &a) {
                return check_link(a, "trellisnet gw should program cidrs (200 route only): %s",
                                  "200", "100", "backup link route for %s is missing",
                                  "%s still has metric 100 route");
            }};
}

MethodDef check_primary_link_routes() {
    return {"check_gateway_primary_link_routes",
            {"self", "gw_name", "gw_public_ip", "cidr_list"},
            [](const Args &a) {
                return check_link(a, "trellisnet gw should program cidrs (100 route only): %s",
                                  "100", "200", "primary link route for %s is missing",
                                  "%s still has metric 200 route");
            }};
}

MethodDef check_spoke_default_routes() {
    return {"check_spoke_gateway_default_routes",
            flags({"self", "gw_name", "gw_public_ip"},
                  {{"velocor", false}, {"ha", true}, {"peer_ha", true}}),
            [](const Args &a) { return check_default(a, routes::kSpokeDefaultMetrics); }};
}

MethodDef check_transit_default_routes() {
    return {"check_transit_gateway_default_routes",
            flags({"self", "gw_name", "gw_public_ip"},
                  {{"velocor", false}, {"ha", true}, {"peer_ha", true}}),
            [](const Args &a) { return check_default(a, routes::kTransitDefaultMetrics); }};
}

MethodDef check_trellisnet_routes_with_onetunneldown() {
    return {
        "check_gateway_trellisnet_routes_with_onetunneldown",
        flags({"self", "gw_name", "gw_public_ip", "cidr_list"}, {{"velocor", false}, {"ha", true}}),
        [](const Args &a) {
            py::object self = a["self"];
            if (!gateway_fit(a))
                return py::bool_(false);
            info(self, "trellisnet gw should program cidrs: " + text_of(a["cidr_list"]));
            const py::object answer = ask(a, "ip route");
            const py::object text = route_text(answer);
            const bool ha = truth(a["ha"]), velocor = truth(a["velocor"]);
            return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
                const auto patterns = routes::one_tunnel_down_patterns(cidr, ha, velocor);
                const bool dead_first = found(patterns.dead_first, text);
                const bool live_first = found(patterns.live_first, text);
                if (dead_first || live_first)
                    return true;
                error(self, "at least one of routes for " + cidr + " is not programmed correctly");
                return false;
            }));
        }};
}

MethodDef check_transit_trellisnet2_0_vgw_routes() {
    return {"check_transit_trellisnet2_0_vgw_routes",
            flags({"self", "gw_name", "gw_public_ip", "cidr_list"},
                  {{"velocor", false}, {"ha", true}, {"peer_ha", true}}),
            [](const Args &a) {
                py::object self = a["self"];
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "trellisnet gw should program cidrs: " + text_of(a["cidr_list"]));
                const py::object answer = ask(a, "ip route");
                const py::object text = route_text(answer);
                return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
                    const auto expected = routes::transit_vgw_expectation(cidr);
                    return require(self, expected.pattern, text,
                                   "at least one of routes for %s is not programmed correctly",
                                   expected.name);
                }));
            }};
}

MethodDef check_transit_peering_routes() {
    return {"check_transit_gateway_transit_peering_routes",
            flags({"self", "gw_name", "gw_public_ip", "cidr_list"},
                  {{"trellisnet", false}, {"velocor", false}}),
            [](const Args &a) {
                const bool trellisnet = truth(a["trellisnet"]), velocor = truth(a["velocor"]);
                return check_cidrs(
                    a, "transit gw should program cidrs: %s",
                    "at least one of route for %s is lost", [&](const std::string &cidr) {
                        return routes::transit_peering_pattern(cidr, trellisnet, velocor);
                    });
            }};
}

MethodDef check_routes_removed() {
    return {"check_gateway_routes_removed",
            {"self", "gw_name", "gw_public_ip", "cidr_list"},
            [](const Args &a) {
                py::object self = a["self"];
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "quenmark gw should remove cidrs: " + text_of(a["cidr_list"]));
                const py::object answer = ask(a, "ip route");
                const py::object text = route_text(answer);
                return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
                    if (cidr == "0.0.0.0/0")
                        return require(self, routes::kRecoveredDefaultPattern, text,
                                       "0.0.0.0/0 route is not recovered to original", cidr);
                    if (!found(routes::cidr_match(cidr), text))
                        return true;
                    error(self, "cidr " + cidr + " is still in gateway's route table");
                    return false;
                }));
            }};
}

MethodDef check_transit_tgw_routes() {
    return {"check_transit_gw_tgw_routes",
            {"self", "gw_name", "gw_public_ip", "cidr_list"},
            [](const Args &a) {
                return check_cidrs(
                    a, "transit gw should program tgw cidrs: %s",
                    "cidr %s from tgw is not correctly programmed at transit gateway's route table",
                    routes::eth1_route_pattern);
            }};
}

MethodDef check_ip_rule_list_default() {
    return {"check_transit_gateway_ip_rule_list_default",
            {"self", "gw_name", "gw_public_ip"},
            [](const Args &a) {
                py::object self = a["self"];
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "checking transit gateway has the default ip rule list");
                const py::object answer = ask(a, "ip rule list");
                self.attr("logger").attr("debug")("output: " + text_of(answer));
                if (found(routes::kDefaultRuleListPattern, route_text(answer)))
                    return py::bool_(true);
                error(self, "transit gateway ip rule list is not default");
                return py::bool_(false);
            }};
}

MethodDef check_ip_rule_list_edge_segmentation() {
    return {
        "check_transit_gateway_ip_rule_list_edge_segmentation",
        {"self", "gw_name", "gw_public_ip", "tovrin_conn_name", "neighbor_amount"},
        [](const Args &a) {
            py::object self = a["self"];
            const auto connection = connection_of(a);
            if (!connection)
                return py::bool_(false);
            if (!gateway_fit(a))
                return py::bool_(false);
            info(self, "checking ip rule list for 2 additional rules related to edge segmentation");
            const py::object answer = ask(a, "ip rule list");
            py::list matches = global("re").attr("findall")(
                routes::edge_segmentation_rule_pattern(*connection), route_text(answer));
            self.attr("logger").attr("debug")("matches: " + text_of(matches));
            if (matches.empty()) {
                error(self,
                      "transit gateway ip rule list missing additional edge segmentation rules");
                return py::bool_(false);
            }
            if (py::int_(matches.size()).not_equal(a["neighbor_amount"])) {
                error(self, "transit gateway ip rule list has an incorrect amount edge "
                            "segmentation rules");
                return py::bool_(false);
            }
            return py::bool_(true);
        }};
}

MethodDef check_route_tables_default() {
    return {"check_transit_gateway_route_tables_default",
            {"self", "gw_name", "gw_public_ip", "tovrin_conn_name"},
            [](const Args &a) {
                py::object self = a["self"];
                const auto connection = connection_of(a);
                if (!connection)
                    return py::bool_(false);
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "checking transit gateway route tables");
                const py::object answer = ask(a, routes::connection_table_command(*connection));
                const py::object text = route_text(answer);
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
            {"self", "gw_name", "gw_public_ip", "tovrin_conn_name", "cidr_list"},
            [](const Args &a) {
                py::object self = a["self"];
                const auto connection = connection_of(a);
                if (!connection)
                    return py::bool_(false);
                if (!gateway_fit(a))
                    return py::bool_(false);
                info(self, "checking transit gateway route tables for added cidr entries");
                const py::object answer = ask(a, routes::connection_table_command(*connection));
                const py::object text = route_text(answer);
                return py::bool_(every_cidr(a["cidr_list"], [&](const std::string &cidr) {
                    return require(self, routes::eth1_route_pattern(cidr), text,
                                   "transit gateway route table missing cidr %s entry", cidr);
                }));
            }};
}

} // namespace qmk::tessaline::controller
