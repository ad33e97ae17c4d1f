// ControllerSSH: a test script's handle on one controller host. Its parts live in their
// own files (the session and the gateway command channel, the route and rule checks, the
// inventory and log collection); this header joins them into one class.
#pragma once

#include "tessaline.hpp"

#include <optional>
#include <string>

namespace qmk::tessaline::controller {

// The gateway of a call, its values checked for the commands they go into.
struct Gateway {
    std::string name;
    std::string address;
};

// Both values when they are fit for a command (a gateway name, an IP address), else
// nothing after an ERROR line on `logger`.
std::optional<Gateway> checked_gateway(const py::handle &logger, const py::handle &name,
                                       const py::handle &address);

// The answer of a gateway command as one text: its lines joined, "" for None.
py::object route_text(const py::handle &answer);

// The methods of the class, in the files that hold them.
MethodDef channel_init();
MethodDef channel_reconnect();
MethodDef channel_send();
MethodDef channel_send_with_wc();
MethodDef channel_disconnect();
MethodDef block_address();
MethodDef unblock_address();

MethodDef check_trellisnet_routes();
MethodDef check_active_backup_routes_metric();
MethodDef check_active_backup_routes();
MethodDef check_active_backup_tunnel_down_routes();
MethodDef check_active_backup_gateway_down_routes();
MethodDef check_active_backup_default_routes();
MethodDef check_active_backup_ext_default_routes();
MethodDef check_active_backup_default_routes_from_peer();
MethodDef get_trellisnet_metric();
MethodDef check_backup_link_routes();
MethodDef check_primary_link_routes();
MethodDef check_spoke_default_routes();
MethodDef check_transit_default_routes();
MethodDef check_trellisnet_routes_with_onetunneldown();
MethodDef check_transit_trellisnet2_0_vgw_routes();
MethodDef check_transit_peering_routes();
MethodDef check_routes_removed();
MethodDef check_transit_tgw_routes();
MethodDef check_ip_rule_list_default();
MethodDef check_ip_rule_list_edge_segmentation();
MethodDef check_route_tables_default();
MethodDef check_route_tables_added_entries();

MethodDef logs_get_all_gateways();
MethodDef logs_download_quenmark_logs();
MethodDef logs_download_file();
MethodDef logs_collect_gateway_logs();
MethodDef logs_collect_controller_logs();

} // namespace qmk::tessaline::controller
