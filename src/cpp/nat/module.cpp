// NatGwInfo and Nat: a VPC's public NAT gateways, each with one private subnet of
// its own availability zone whose route table sends traffic to it, written as
// the test configuration file.
#include "interop/aws.hpp"
#include "interop/checks.hpp"
#include "interop/interop.hpp"
#include "inventory/test_config.hpp"

#include <string>

namespace py = pybind11;
using qmk::interop::Args;
using qmk::interop::ec2_filter;
using qmk::interop::text_of;

namespace {

constexpr const char *kModule = "quenmark_testlibs.bin.lib.nat";
constexpr const char *kNoPrivateSubnet = "cannot find a private subnet that points to NAT gw ";

constexpr qmk::interop::ModuleGlobals global{kModule};

// Logs "  **Error** " and the text at ERROR and ends the run with status 1.
[[noreturn]] void fail_run(const py::handle &logger, const std::string &text) {
    qmk::interop::log_error(logger, text);
    qmk::interop::exit(1);
}

// ---- NatGwInfo ----

py::object init(const Args &a) {
    py::object self = a["self"];
    self.attr("nat_gw_id") = a["nat_gw_id"];
    self.attr("nat_gw_ip") = a["private_ip"];
    self.attr("nat_gw_public_ip") = a["public_ip"];
    self.attr("subnet_id") = a["subnet_id"];
    self.attr("subnet_cidr") = py::none();
    self.attr("private_subnet_id") = "";
    self.attr("private_subnets") = py::list();
    self.attr("private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
    self.attr("az") = "";
    return py::none();
}

py::object to_dict(const Args &a) {
    return qmk::inventory::entry_of(a["self"], {{"nat_gw_id", "nat_gw_id"},
                                                {"gw_private_ip", "nat_gw_ip"},
                                                {"gw_public_ip", "nat_gw_public_ip"},
                                                {"gw_subnet_id", "subnet_id"},
                                                {"gw_subnet_cidr", "subnet_cidr"},
                                                {"private_subnet_id", "private_subnet_id"},
                                                {"private_subnet_cidr", "private_subnet_cidr"},
                                                {"private_subnet_gw_ip", "private_subnet_gw_ip"}});
}

// ---- Nat ----

py::object get_existing_natgws(const Args &a) {
    py::object logger = global.logger();
    py::object tag = a["nat_gw_tag"];
    py::object vpc = a["vpc"];
    py::list filters;
    filters.append(ec2_filter("vpc-id", vpc));
    filters.append(ec2_filter("state", py::str("available")));
    if (py::bool_(tag)) {
        logger.attr("info")("NAT gateway tag specified " + text_of(tag));
        py::list parts = tag.attr("split")(":");
        if (parts.size() < 2)
            throw py::value_error("nat_gw_tag must be a key and a value joined by \":\", not " +
                                  text_of(py::repr(tag)));
        filters.append(ec2_filter(("tag:" + text_of(parts[0])).c_str(), py::object(parts[1])));
    }
    py::object reply = a["ec2_client"].attr("describe_nat_gateways")(py::arg("Filters") = filters);
    if (!reply.contains("NatGateways"))
        fail_run(logger, "No available NAT gateway found in " + text_of(vpc));
    return reply["NatGateways"];
}

py::object get_natgw_infos(const Args &a) {
    py::object logger = global.logger();
    py::object ec2_client = a["ec2_client"];
    py::object vpc = a["vpc"];
    py::object nat_gw_info = global("NatGwInfo");
    py::object natgws = a["cls"].attr("get_existing_natgws")(ec2_client, py::none(), vpc);

    py::dict by_subnet;
    for (py::handle natgw : natgws) {
        if (!py::object(natgw.attr("get")("ConnectivityType")).equal(py::str("public")))
            continue;
        py::object address = natgw["NatGatewayAddresses"][py::int_(0)];
        by_subnet[natgw["SubnetId"]] = nat_gw_info(natgw["NatGatewayId"], natgw["SubnetId"],
                                                   address["PublicIp"], address["PrivateIp"]);
    }
    py::list subnet_ids(by_subnet.attr("keys")());
    if (subnet_ids.empty())
        fail_run(logger, "No available public NAT gateway found in " + text_of(vpc));

    py::object subnets = ec2_client.attr("describe_subnets")(py::arg("SubnetIds") = subnet_ids);
    for (py::handle subnet : subnets["Subnets"]) {
        py::object record = by_subnet[subnet["SubnetId"]];
        record.attr("subnet_cidr") = subnet["CidrBlock"];
        record.attr("az") = subnet["AvailabilityZone"];
    }
    py::dict records;
    for (auto item : by_subnet)
        records[item.second.attr("nat_gw_id")] = item.second;
    return std::move(records);
}

// Sets the record's private subnet to the first candidate in its zone, in the
// order EC2 describes them; ends the run when there is none.
void choose_private_subnet(const py::handle &logger, const py::object &ec2_client,
                           const py::handle &record) {
    const std::string nat_gw_id = text_of(record.attr("nat_gw_id"));
    py::object candidates = record.attr("private_subnets");
    if (py::len(candidates) == 0)
        fail_run(logger, kNoPrivateSubnet + nat_gw_id);
    py::object subnets = ec2_client.attr("describe_subnets")(
        py::arg("SubnetIds") = qmk::inventory::without_repeats(candidates));
    for (py::handle subnet : subnets["Subnets"]) {
        if (!py::object(subnet["AvailabilityZone"]).equal(record.attr("az")))
            continue;
        py::object cidr = subnet["CidrBlock"];
        record.attr("private_subnet_cidr") = cidr;
        record.attr("private_subnet_id") = subnet["SubnetId"];
        record.attr("private_subnet_gw_ip") =
            qmk::inventory::gateway_address(global("IPNetwork"), cidr);
        break;
    }
    if (py::len(record.attr("private_subnet_id")) == 0)
        fail_run(logger, kNoPrivateSubnet + nat_gw_id + " in the same AZ");
}

void upload(const py::object &s3_client, const py::object &bucket, const std::string &path) {
    global("S3BackupCmd")(s3_client, ".", bucket, path).attr("uploadAFile")();
}

py::object find_nat_gws(const Args &a) {
    py::object logger = global.logger();
    py::object args = a["args"];
    py::object ec2_client = a["ec2_client"];
    py::dict records = a["cls"].attr("get_natgw_infos")(ec2_client, args.attr("vpc"));

    py::list filters;
    filters.append(ec2_filter("vpc-id", py::object(args.attr("vpc"))));
    py::object route_tables =
        ec2_client.attr("describe_route_tables")(py::arg("Filters") = filters);
    qmk::inventory::collect_routed_subnets(route_tables["RouteTables"], "NatGatewayId", records);
    for (auto item : records)
        choose_private_subnet(logger, ec2_client, item.second);

    py::list entries;
    for (auto item : records)
        entries.append(item.second.attr("toDict")());
    qmk::inventory::write_test_config(logger, entries, global("Globals").attr("TEST_CONFIG"));

    py::object bucket = args.attr("s3_bucket");
    if (py::bool_(bucket)) {
        const std::string backup_folder = text_of(args.attr("backup_folder"));
        upload(a["s3_client"], bucket,
               backup_folder + "/" + text_of(args.attr("output_test_config")));
        upload(a["s3_client"], bucket, backup_folder + "/log/quenmark_testlibs.log");
    }
    return py::none();
}

} // namespace

QMK_MODULE(nat, m) {
    m.doc() = "A VPC's public NAT gateways, each with one private subnet of its own zone.\n\n"
              "NatGwInfo is one NAT gateway's record; Nat lists the gateways through EC2 and\n"
              "writes them as the test configuration file at Globals.TEST_CONFIG. Logs on the\n"
              "logger quenmark_testlibs.bin.lib.nat.";
    m.attr("sys") = py::module_::import("sys");
    m.attr("json") = py::module_::import("json");
    m.attr("logging") = py::module_::import("logging");
    m.attr("IPNetwork") = py::module_::import("netaddr").attr("IPNetwork");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    m.attr("S3BackupCmd") = py::module_::import("quenmark_testlibs.bin.lib.s3").attr("S3BackupCmd");

    qmk::interop::ClassBuilder(m, "NatGwInfo")
        .doc("The record of one public NAT gateway and the private subnet chosen for it.")
        .method("__init__", {"self", "nat_gw_id", "subnet_id", "public_ip", "private_ip"}, init,
                "A record of the NAT gateway in its subnet, with its two addresses; the\n"
                "private subnet fields start empty.")
        .method("toDict", {"self"}, to_dict,
                "The record as a test configuration entry (eight keys, in file order).")
        .build();
    qmk::interop::ClassBuilder(m, "Nat")
        .doc("The NAT gateway search of a VPC, as class-level operations.")
        .classmethod("get_existing_natgws", {"cls", "ec2_client", "nat_gw_tag", "vpc"},
                     get_existing_natgws,
                     "The VPC's NAT gateways in state available (with the tag \"key:value\"\n"
                     "when given), as EC2 describes them. Raises ValueError for a tag without\n"
                     "a value, and lets EC2 errors through.")
        .classmethod("get_natgw_infos", {"cls", "ec2_client", "vpc"}, get_natgw_infos,
                     "A dict from NAT gateway id to NatGwInfo for the VPC's public NAT gateways\n"
                     "(one per subnet), with subnet CIDR and zone. Ends the process with status 1\n"
                     "after an ERROR line when there is none.")
        .classmethod("findNatGws", {"cls", "args", "ec2_client", "s3_client"}, find_nat_gws,
                     "Chooses for each public NAT gateway of args.vpc the first subnet of its\n"
                     "zone whose route table routes to it, writes the test configuration file\n"
                     "whole, and uploads it and the run's log when args.s3_bucket is given.\n"
                     "Ends the process with status 1 after an ERROR line when a gateway has\n"
                     "no such subnet; EC2, file and S3 errors reach the caller. Returns None.")
        .build();
}
