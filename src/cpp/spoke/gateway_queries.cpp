// The controller queries behind the spoke searches: the gateway listing
// (list_vpcs_summary) and the records made from its gateway records.
#include "interop/checks.hpp"
#include "spoke.hpp"

#include <optional>
#include <vector>

namespace qmk::spoke {

namespace {

// The reply body of the gateway listing, or nothing when the controller reports
// a failure (which is logged).
std::optional<py::object> gateway_listing(const Args &a) {
    // Goes through the class's own list_gateway_info, asking for gateways of any account with
    // orx_gw_only set to no, filtered by spoke_gw_name.
    py::object reply = a["cls"].attr("list_gateway_info")(
        py::arg("api_endpoint_url") = a["api_endpoint_url"], py::arg("CID") = a["CID"],
        py::arg("vpc_access_account_name") = "", py::arg("orx_gw_only") = "no",
        py::arg("gw_name") = a["spoke_gw_name"]);
    // A body that is not JSON raises here; both callers catch it.
    py::object body = global("json").attr("loads")(reply.attr("text"));
    // Only a return member equal to False counts as a reported failure; a missing return or reason
    // member raises KeyError.
    if (py::object(body["return"]).equal(py::bool_(false))) {
        interop::log_error(global.logger(), "Failed to get gateway info from controller. " +
                                                interop::text_of(body["reason"]));
        return std::nullopt;
    }
    return body;
}

// Appends the Python error's value, as text, after the gateway name.
void log_listing_failure(const py::handle &spoke_gw_name, const py::error_already_set &error) {
    interop::log_error(global.logger(), "Failed to receive transit gateway info for spoke " +
                                            interop::text_of(spoke_gw_name) + ". " +
                                            interop::text_of(error.value()));
}

// The members of a matching gateway record that getSpokeInfo reads.
struct GatewayMembers {
    py::object gw_name, private_ip, transit_gw_name, hagw_details, public_ip, public_subnet,
        gw_subnet_id;
};

} // namespace

// Sends a GET with action list_vpcs_summary and the four given values as payload; keyword_for_log
// and the four-space indent go to _send_quenmark_api for its log lines.
py::object list_gateway_info(const Args &a) {
    py::dict payload;
    payload["action"] = "list_vpcs_summary";
    payload["CID"] = a["CID"];
    payload["account_name"] = a["vpc_access_account_name"];
    payload["orx_gw_only"] = a["orx_gw_only"];
    payload["gateway_name"] = a["gw_name"];
    return global("_send_quenmark_api")(
        py::arg("api_endpoint_url") = a["api_endpoint_url"], py::arg("request_method") = "GET",
        py::arg("payload") = payload, py::arg("keyword_for_log") = a["keyword_for_log"],
        py::arg("indent") = "    ");
}

py::object get_spoke_info(const Args &a) {
    py::object cls = a["cls"];
    py::object spoke_gw_name = a["spoke_gw_name"];
    std::vector<GatewayMembers> matches;
    // The first callable returns None on success and an empty list when the controller reports a
    // failure; the handler returns empty text. Any value but None goes back to the caller
    // unchanged.
    py::object failed = interop::catching_errors(
        [&]() -> py::object {
            std::optional<py::object> body = gateway_listing(a);
            if (!body)
                return py::list();
            // Every record whose gw_name equals the name is read. A missing member in any of them
            // raises into the handler, though only the first match is used.
            for (py::handle record : (*body)["results"]) {
                if (!py::object(record["gw_name"]).equal(spoke_gw_name))
                    continue;
                matches.push_back(
                    {record["gw_name"], record["private_ip"], record["transit_gw_name"],
                     record.contains("hagw_details") ? py::object(record["hagw_details"])
                                                     : py::object(py::none()),
                     record["public_ip"], record["public_subnet"], record["gw_subnet_id"]});
            }
            return py::none();
        },
        [&](const py::error_already_set &e) -> py::object {
            log_listing_failure(spoke_gw_name, e);
            return py::str("");
        });
    if (!failed.is_none())
        return failed;

    py::list result;
    // No matching gateway gives an empty list, the same result as a reported failure.
    if (matches.empty())
        return std::move(result);
    const GatewayMembers &first = matches.front();
    py::object spoke = cls();
    spoke.attr("gw_private_ip") = first.private_ip;
    spoke.attr("transit_name") = first.transit_gw_name;
    spoke.attr("gw_name") = first.gw_name;
    spoke.attr("gw_public_ip") = first.public_ip;
    spoke.attr("gw_subnet") = first.gw_subnet_id;
    spoke.attr("gw_subnet_cidr") = first.public_subnet;
    // Runs outside the error handling above, so an error raised here propagates to the caller.
    spoke.attr("checkStatus")();
    result.append(spoke);

    if (!first.hagw_details.is_none()) {
        const py::object &details = first.hagw_details;
        py::object peer = cls();
        // The transit name is copied only together with a private address, so a peer lacking both
        // stays undefined for isDefined.
        if (details.contains("private_ip")) {
            peer.attr("gw_private_ip") = details["private_ip"];
            peer.attr("transit_name") = first.transit_gw_name;
        }
        if (details.contains("gw_name"))
            peer.attr("gw_name") = details["gw_name"];
        if (details.contains("public_ip"))
            peer.attr("gw_public_ip") = details["public_ip"];
        peer.attr("checkStatus")();
        result.append(peer);
    }
    return std::move(result);
}

py::object create_spoke(const Args &a) {
    py::object info = a["info"];
    py::object spoke = a["cls"]();
    spoke.attr("gw_private_ip") = info["private_ip"];
    // transit_gw_name is the one optional member; any other missing member raises KeyError to the
    // caller.
    if (info.contains("transit_gw_name"))
        spoke.attr("transit_name") = info["transit_gw_name"];
    spoke.attr("gw_name") = info["gw_name"];
    spoke.attr("gw_public_ip") = info["public_ip"];
    spoke.attr("gw_subnet") = info["gw_subnet_id"];
    spoke.attr("gw_subnet_cidr") = info["public_subnet"];
    spoke.attr("checkStatus")();
    return spoke;
}

py::object get_hs_spoke_info(const Args &a) {
    py::object cls = a["cls"];
    py::object spoke_gw_name = a["spoke_gw_name"];
    return interop::catching_errors(
        [&]() -> py::object {
            py::list result;
            std::optional<py::object> body = gateway_listing(a);
            if (!body)
                return std::move(result);
            for (py::handle record : (*body)["results"]) {
                if (!py::object(record["gw_name"]).equal(spoke_gw_name))
                    continue;
                result.append(cls.attr("createSpoke")(record));
                // HA members are added only when the record has both keys; a record with a
                // three-member hagw_details_list yields four Spoke, itself first.
                if (record.contains("hagw_details") && record.contains("hagw_details_list"))
                    for (py::handle member : record["hagw_details_list"])
                        result.append(cls.attr("createSpoke")(member));
            }
            return std::move(result);
        },
        [&](const py::error_already_set &e) -> py::object {
            // An error anywhere, including a KeyError from createSpoke, discards the Spoke already
            // collected and returns an empty list.
            log_listing_failure(spoke_gw_name, e);
            interop::print_traceback(e);
            return py::list();
        });
}

} // namespace qmk::spoke
