// The spoke searches: each gateway's interface mapped to the first subnet routed
// through it, written as the test configuration file.
#include "interop/aws.hpp"
#include "interop/checks.hpp"
#include "inventory/test_config.hpp"
#include "spoke.hpp"

#include <functional>

namespace qmk::spoke {

namespace {

// The filter list of describe_network_interfaces for a gateway's public address.
py::list public_address_filters(const py::handle &gateway) {
    py::list filters;
    filters.append(interop::ec2_filter("addresses.association.public-ip",
                                       py::object(gateway.attr("gw_public_ip"))));
    return filters;
}

// Maps each gateway's interface to the first subnet routed through it and writes
// one entry per interface as the test configuration file.
void write_routed_subnets(const py::object &args, const py::object &ec2_client,
                          const py::object &gateways) {
    py::dict spoke_enis;
    for (py::handle gateway : gateways) {
        py::object reply = ec2_client.attr("describe_network_interfaces")(
            py::arg("Filters") = public_address_filters(gateway));
        spoke_enis[reply["NetworkInterfaces"][py::int_(0)]["NetworkInterfaceId"]] = gateway;
    }
    inventory::collect_routed_subnets(ec2_client, args.attr("vpc"), "NetworkInterfaceId",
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
            inventory::gateway_address(global("IPNetwork"), cidr);
        test_config.append(gateway.attr("toDict")());
    }
    inventory::write_test_config(global.logger(), test_config,
                                 global("Globals").attr("TEST_CONFIG"));
}

// Runs a search: a failure is logged (so the run counts as failed) and its
// traceback printed; the search then returns None all the same.
py::object search_spokes(const Args &a, const std::function<py::object()> &find_gateways) {
    return interop::catching_errors(
        [&]() -> py::object {
            write_routed_subnets(a["args"], a["ec2_client"], find_gateways());
            return py::none();
        },
        [&](const py::error_already_set &e) -> py::object {
            interop::log_error(global.logger(), "Failed to find the subnets of spoke " +
                                                    interop::text_of(a["spoke_gw_name"]) + ". " +
                                                    interop::text_of(e.value()));
            interop::print_traceback(e);
            return py::none();
        });
}

} // namespace

py::object find_classic_spokes(const Args &a) {
    return search_spokes(a, [&a]() -> py::object {
        py::object cls = a["cls"];
        py::object name = a["spoke_gw_name"];
        py::object named =
            cls.attr("getSpokeInfo")(py::arg("api_endpoint_url") = a["controller_api_url"],
                                     py::arg("CID") = a["CID"], py::arg("spoke_gw_name") = name);
        py::object peer = cls.attr("getSpokeInfo")(
            py::arg("api_endpoint_url") = a["controller_api_url"], py::arg("CID") = a["CID"],
            py::arg("spoke_gw_name") = interop::text_of(name) + "-hagw");
        return interop::concat(named, peer);
    });
}

py::object find_hs_spokes(const Args &a) {
    return search_spokes(a, [&a]() -> py::object {
        return a["cls"].attr("getHsSpokeInfo")(
            py::arg("api_endpoint_url") = a["controller_api_url"], py::arg("CID") = a["CID"],
            py::arg("spoke_gw_name") = a["spoke_gw_name"]);
    });
}

} // namespace qmk::spoke
