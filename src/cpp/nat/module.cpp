// The module nat: registers the classes NatGwInfo and Nat and their operations.
#include "nat.hpp"

namespace py = pybind11;

// Binds imported names as module attributes, which the bodies look up when they run. For example,
// get_natgw_infos reads NatGwInfo, choose_private_subnet reads IPNetwork, and find_nat_gws reads
// Globals and S3BackupCmd. After that it builds the two classes.
QMK_MODULE(nat, m) {
    using namespace qmk::nat;
    m.doc() = "A VPC's public NAT gateways, each with one private subnet of its own zone.\n\n"
              "NatGwInfo is one NAT gateway's record; Nat lists the gateways through EC2 and\n"
              "writes them as the test configuration file at Globals.TEST_CONFIG. Logs on the\n"
              "logger quenmark_testlibs.bin.lib.nat.";
    m.attr("sys") = py::module_::import("sys");
    m.attr("json") = py::module_::import("json");
    m.attr("logging") = py::module_::import("logging");
    // choose_private_subnet passes IPNetwork to inventory::gateway_address to derive
    // private_subnet_gw_ip from the chosen subnet's CIDR block.
    m.attr("IPNetwork") = py::module_::import("netaddr").attr("IPNetwork");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    // find_nat_gws uses S3BackupCmd(...).uploadAFile() to copy the test configuration file and the
    // log to the bucket.
    m.attr("S3BackupCmd") = py::module_::import("quenmark_testlibs.bin.lib.s3").attr("S3BackupCmd");

    // __init__ and toDict run init and to_dict from record.cpp.
    qmk::interop::ClassBuilder(m, "NatGwInfo")
        .doc("The record of one public NAT gateway and the private subnet chosen for it.")
        .method("__init__", {"self", "nat_gw_id", "subnet_id", "public_ip", "private_ip"}, init,
                "A record of the NAT gateway in its subnet, with its two addresses; the\n"
                "private subnet fields start empty.")
        .method("toDict", {"self"}, to_dict,
                "The record as a test configuration entry (eight keys, in file order).")
        .build();
    // Every operation is a classmethod: get_natgw_infos calls cls.get_existing_natgws and
    // findNatGws calls cls.get_natgw_infos. A subclass can therefore replace either step.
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
