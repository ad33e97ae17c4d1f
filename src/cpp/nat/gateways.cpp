// The listing of a VPC's NAT gateways, and the records of its public ones.
#include "interop/aws.hpp"
#include "nat.hpp"

namespace qmk::nat {

using interop::ec2_filter;
using interop::text_of;

// Builds the EC2 filters (this VPC, state available) and adds a tag filter only when nat_gw_tag
// passes interop::truth; get_natgw_infos passes None here. The tag is split at every ":" and only
// the first two pieces are used, so "team:core" filters on tag:team equal to core.
py::object get_existing_natgws(const Args &a) {
    py::object logger = global.logger();
    py::object tag = a["nat_gw_tag"];
    py::object vpc = a["vpc"];
    py::list filters;
    filters.append(ec2_filter("vpc-id", vpc));
    filters.append(ec2_filter("state", py::str("available")));
    if (interop::truth(tag)) {
        logger.attr("info")("NAT gateway tag specified " + text_of(tag));
        py::list parts = tag.attr("split")(":");
        if (parts.size() < 2)
            throw py::value_error("nat_gw_tag must be a key and a value joined by \":\", not " +
                                  text_of(py::repr(tag)));
        filters.append(ec2_filter(("tag:" + text_of(parts[0])).c_str(), py::object(parts[1])));
    }
    // Only a reply without the NatGatewayAddresses key's parent list NatGateways ends the run; an
    // empty list is returned as it is.
    py::object reply = a["ec2_client"].attr("describe_nat_gateways")(py::arg("Filters") = filters);
    if (!reply.contains("NatGateways"))
        fail_run(logger, "No available NAT gateway found in " + text_of(vpc));
    return reply["NatGateways"];
}

// Calls get_existing_natgws through cls, so a subclass override is used. It keeps the public
// gateways, fills in subnet CIDR and zone from describe_subnets, and returns the records keyed by
// gateway id.
py::object get_natgw_infos(const Args &a) {
    py::object logger = global.logger();
    py::object ec2_client = a["ec2_client"];
    py::object vpc = a["vpc"];
    py::object nat_gw_info = global("NatGwInfo");
    py::object natgws = a["cls"].attr("get_existing_natgws")(ec2_client, py::none(), vpc);

    py::dict by_subnet;
    // Records are keyed by SubnetId, so a later public gateway in the same subnet replaces an
    // earlier one.
    for (py::handle natgw : natgws) {
        if (!py::object(natgw.attr("get")("ConnectivityType")).equal(py::str("public")))
            continue;
        // Only the gateway's first address gives the public and private IPs.
        py::object address = natgw["NatGatewayAddresses"][py::int_(0)];
        by_subnet[natgw["SubnetId"]] = nat_gw_info(natgw["NatGatewayId"], natgw["SubnetId"],
                                                   address["PublicIp"], address["PrivateIp"]);
    }
    py::list subnet_ids(by_subnet.attr("keys")());
    if (subnet_ids.empty())
        fail_run(logger, "No available public NAT gateway found in " + text_of(vpc));

    py::object subnets = ec2_client.attr("describe_subnets")(py::arg("SubnetIds") = subnet_ids);
    for (py::handle subnet : subnets["Subnets"]) {
        // This is the same NatGwInfo object held in by_subnet, so setting its attributes updates
        // the stored record.
        py::object record = by_subnet[subnet["SubnetId"]];
        record.attr("subnet_cidr") = subnet["CidrBlock"];
        record.attr("az") = subnet["AvailabilityZone"];
    }
    py::dict records;
    for (auto item : by_subnet)
        records[item.second.attr("nat_gw_id")] = item.second;
    return std::move(records);
}

} // namespace qmk::nat
