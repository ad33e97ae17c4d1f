// Spoke: the record of one spoke gateway, the controller queries that make the
// records, and the searches that write a spoke's routed subnets as the test
// configuration file.
#include "interop/interop.hpp"
#include "inventory/test_config.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using qmk::interop::Args;

namespace {

constexpr const char *kModule = "quenmark_testlibs.bin.lib.spoke";

py::object global(const char *name) {
    return qmk::interop::module_global(kModule, name);
}

py::object module_logger() {
    return qmk::interop::logger(kModule);
}

std::string text_of(const py::handle &value) {
    return py::str(value).cast<std::string>();
}

// None counts as empty, like a value of length zero.
bool is_empty(const py::handle &value) {
    return value.is_none() || py::len(value) == 0;
}

void print_traceback(const py::error_already_set &error) {
    py::module_::import("sys").attr("stderr").attr("write")(qmk::interop::format_traceback(error));
}

// Runs `body`; an ordinary error (Exception) raised in it goes to `on_error`,
// whose result is returned. Interrupts and exit requests propagate.
template <typename Body, typename OnError> py::object catching_errors(Body body, OnError on_error) {
    try {
        try {
            return body();
        } catch (py::builtin_exception &e) {
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return on_error(e);
    }
}

// ---- the record ----

py::object init(const Args &a) {
    py::object self = a["self"];
    self.attr("transit_name") = "";
    self.attr("gw_private_ip") = "";
    self.attr("gw_name") = "";
    self.attr("gw_public_ip") = "";
    self.attr("gw_subnet") = "";
    self.attr("gw_subnet_cidr") = "";
    self.attr("private_subnets") = py::list();
    self.attr("first_private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
    return py::none();
}

py::object is_defined(const Args &a) {
    py::object self = a["self"];
    return py::bool_(!is_empty(self.attr("gw_private_ip")) || !is_empty(self.attr("transit_name")));
}

py::object check_status(const Args &a) {
    py::object self = a["self"];
    py::object log = module_logger();
    if (is_empty(self.attr("gw_private_ip")))
        log.attr("error")("  **Error** spoke " + text_of(self.attr("gw_name")) +
                          " private_ip not found");
    else if (is_empty(self.attr("transit_name")))
        log.attr("info")("  spoke " + text_of(self.attr("gw_name")) +
                         " is not attached to a transit");
    else
        log.attr("info")("  found " + text_of(self.attr("transit_name")));
    return py::none();
}

py::object to_dict(const Args &a) {
    py::object self = a["self"];
    py::dict entry;
    entry["gw_name"] = self.attr("gw_name");
    entry["gw_private_ip"] = self.attr("gw_private_ip");
    entry["gw_subnet_id"] = self.attr("gw_subnet");
    entry["gw_subnet_cidr"] = self.attr("gw_subnet_cidr");
    entry["private_subnet_id"] = self.attr("private_subnets")[py::int_(0)];
    entry["private_subnet_cidr"] = self.attr("first_private_subnet_cidr");
    entry["private_subnet_gw_ip"] = self.attr("private_subnet_gw_ip");
    return std::move(entry);
}

// ---- the controller queries ----

const char *kListGatewayInfoDoc = R"(
        Lists the controller's gateways (action list_vpcs_summary) and returns the
        reply of the first attempt that got status 200.

        Example
        -------
        >>> response = Spoke.list_gateway_info(
        ...     api_endpoint_url=base_url + "api",
        ...     CID=CID,
        ...     vpc_access_account_name="my-aws-account",
        ... )
        >>> logger.info(json.dumps(response.json(), indent=4))

        )";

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

// The reply body of the gateway listing, or nothing when the controller reports
// a failure (which is logged).
std::optional<py::object> gateway_listing(const Args &a) {
    py::object reply = a["cls"].attr("list_gateway_info")(
        py::arg("api_endpoint_url") = a["api_endpoint_url"], py::arg("CID") = a["CID"],
        py::arg("vpc_access_account_name") = "", py::arg("orx_gw_only") = "no",
        py::arg("gw_name") = a["spoke_gw_name"]);
    py::object body = global("json").attr("loads")(reply.attr("text"));
    if (py::object(body["return"]).equal(py::bool_(false))) {
        module_logger().attr("error")("  **Error** Failed to get gateway info from controller. " +
                                      text_of(body["reason"]));
        return std::nullopt;
    }
    return body;
}

void log_listing_failure(const py::handle &spoke_gw_name, const py::error_already_set &error) {
    module_logger().attr("error")("  **Error** Failed to receive transit gateway info for spoke " +
                                  text_of(spoke_gw_name) + ". " + text_of(error.value()));
}

// The members of a matching gateway record that getSpokeInfo reads.
struct GatewayMembers {
    py::object gw_name, private_ip, transit_gw_name, hagw_details, public_ip, public_subnet,
        gw_subnet_id;
};

py::object get_spoke_info(const Args &a) {
    py::object cls = a["cls"];
    py::object spoke_gw_name = a["spoke_gw_name"];
    std::vector<GatewayMembers> matches;
    py::object failed = catching_errors(
        [&]() -> py::object {
            std::optional<py::object> body = gateway_listing(a);
            if (!body)
                return py::list();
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
    spoke.attr("checkStatus")();
    result.append(spoke);

    if (!first.hagw_details.is_none()) {
        const py::object &details = first.hagw_details;
        py::object peer = cls();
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
    return catching_errors(
        [&]() -> py::object {
            py::list result;
            std::optional<py::object> body = gateway_listing(a);
            if (!body)
                return std::move(result);
            for (py::handle record : (*body)["results"]) {
                if (!py::object(record["gw_name"]).equal(spoke_gw_name))
                    continue;
                result.append(cls.attr("createSpoke")(record));
                if (record.contains("hagw_details") && record.contains("hagw_details_list"))
                    for (py::handle member : record["hagw_details_list"])
                        result.append(cls.attr("createSpoke")(member));
            }
            return std::move(result);
        },
        [&](const py::error_already_set &e) -> py::object {
            log_listing_failure(spoke_gw_name, e);
            print_traceback(e);
            return py::list();
        });
}

// ---- the subnet searches ----

// One EC2 filter list: [{"Name": name, "Values": [value]}].
py::list one_filter(const char *name, const py::handle &value) {
    py::list values;
    values.append(value);
    py::dict filter;
    filter["Name"] = name;
    filter["Values"] = values;
    py::list filters;
    filters.append(filter);
    return filters;
}

// Maps each gateway's interface to the first subnet routed through it and writes
// one entry per interface as the test configuration file.
void write_routed_subnets(const py::object &args, const py::object &ec2_client,
                          const py::object &gateways) {
    py::dict spoke_enis;
    for (py::handle gateway : gateways) {
        py::object reply = ec2_client.attr("describe_network_interfaces")(
            py::arg("Filters") =
                one_filter("addresses.association.public-ip", gateway.attr("gw_public_ip")));
        spoke_enis[reply["NetworkInterfaces"][py::int_(0)]["NetworkInterfaceId"]] = gateway;
    }
    py::object route_tables = ec2_client.attr("describe_route_tables")(
        py::arg("Filters") = one_filter("vpc-id", args.attr("vpc")));
    qmk::inventory::collect_routed_subnets(route_tables["RouteTables"], "NetworkInterfaceId",
                                           spoke_enis);

    py::list test_config;
    for (auto item : spoke_enis) {
        py::handle gateway = item.second;
        py::list subnet_ids;
        subnet_ids.append(gateway.attr("private_subnets")[py::int_(0)]);
        py::object subnets = ec2_client.attr("describe_subnets")(py::arg("SubnetIds") = subnet_ids);
        py::object cidr = subnets["Subnets"][py::int_(0)]["CidrBlock"];
        gateway.attr("first_private_subnet_cidr") = cidr;
        gateway.attr("private_subnet_gw_ip") =
            qmk::inventory::gateway_address(global("IPNetwork"), cidr);
        test_config.append(gateway.attr("toDict")());
    }
    qmk::inventory::write_test_config(module_logger(), test_config,
                                      global("Globals").attr("TEST_CONFIG"));
}

// Runs a search: a failure is logged (so the run counts as failed) and its
// traceback printed; the search then returns None all the same.
py::object search_spokes(const Args &a, const std::function<py::object()> &find_gateways) {
    return catching_errors(
        [&]() -> py::object {
            write_routed_subnets(a["args"], a["ec2_client"], find_gateways());
            return py::none();
        },
        [&](const py::error_already_set &e) -> py::object {
            module_logger().attr("error")("  **Error** Failed to find the subnets of spoke " +
                                          text_of(a["spoke_gw_name"]) + ". " + text_of(e.value()));
            print_traceback(e);
            return py::none();
        });
}

py::object find_classic_spokes(const Args &a) {
    return search_spokes(a, [&a]() -> py::object {
        py::object cls = a["cls"];
        py::object name = a["spoke_gw_name"];
        py::object named =
            cls.attr("getSpokeInfo")(py::arg("api_endpoint_url") = a["controller_api_url"],
                                     py::arg("CID") = a["CID"], py::arg("spoke_gw_name") = name);
        py::object peer = cls.attr("getSpokeInfo")(
            py::arg("api_endpoint_url") = a["controller_api_url"], py::arg("CID") = a["CID"],
            py::arg("spoke_gw_name") = text_of(name) + "-hagw");
        return named + peer;
    });
}

py::object find_hs_spokes(const Args &a) {
    return search_spokes(a, [&a]() -> py::object {
        return a["cls"].attr("getHsSpokeInfo")(
            py::arg("api_endpoint_url") = a["controller_api_url"], py::arg("CID") = a["CID"],
            py::arg("spoke_gw_name") = a["spoke_gw_name"]);
    });
}

} // namespace

QMK_MODULE(spoke, m) {
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("json") = py::module_::import("json");
    m.attr("IPNetwork") = py::module_::import("netaddr").attr("IPNetwork");
    m.attr("_send_quenmark_api") =
        py::module_::import("quenmark_testlibs.bin.lib.wirecall").attr("_send_quenmark_api");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    m.attr("logging") = py::module_::import("logging");

    const std::vector<qmk::interop::Param> search = {
        "cls", "args", "ec2_client", "controller_api_url", "CID", "spoke_gw_name"};
    const std::vector<qmk::interop::Param> query = {
        "cls", {"api_endpoint_url", ""}, {"CID", ""}, {"spoke_gw_name", ""}};
    qmk::interop::ClassBuilder(m, "Spoke")
        .method("__init__", {"self"}, init)
        .method("isDefined", {"self"}, is_defined)
        .method("checkStatus", {"self"}, check_status)
        .method("toDict", {"self"}, to_dict)
        .classmethod("list_gateway_info",
                     {"cls",
                      {"api_endpoint_url", ""},
                      {"CID", ""},
                      {"vpc_access_account_name", ""},
                      {"orx_gw_only", "no"},
                      {"gw_name", py::none()},
                      {"keyword_for_log", "qmk-migration-function---"}},
                     list_gateway_info, std::string(kListGatewayInfoDoc))
        .classmethod("getSpokeInfo", query, get_spoke_info)
        .classmethod("createSpoke", {"cls", "info"}, create_spoke)
        .classmethod("getHsSpokeInfo", query, get_hs_spoke_info)
        .classmethod("findClassicSpokes", search, find_classic_spokes)
        .classmethod("findHsSpokes", search, find_hs_spokes)
        .build();
}
