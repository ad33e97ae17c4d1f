// The NAT search: one private subnet per public NAT gateway, written as the test
// configuration file and copied to S3 on request.
#include "inventory/test_config.hpp"
#include "nat.hpp"

namespace qmk::nat {

using interop::text_of;

namespace {

constexpr const char *kNoPrivateSubnet = "cannot find a private subnet that points to NAT gw ";

// Sets the record's private subnet to the first candidate in its zone, in the
// order EC2 describes them; ends the run when there is none.
void choose_private_subnet(const py::handle &logger, const py::object &ec2_client,
                           const py::handle &record) {
    const std::string nat_gw_id = text_of(record.attr("nat_gw_id"));
    py::object candidates = record.attr("private_subnets");
    if (py::len(candidates) == 0)
        fail_run(logger, kNoPrivateSubnet + nat_gw_id);
    py::object subnets = ec2_client.attr("describe_subnets")(
        py::arg("SubnetIds") = inventory::without_repeats(candidates));
    for (py::handle subnet : subnets["Subnets"]) {
        if (!py::object(subnet["AvailabilityZone"]).equal(record.attr("az")))
            continue;
        py::object cidr = subnet["CidrBlock"];
        record.attr("private_subnet_cidr") = cidr;
        record.attr("private_subnet_id") = subnet["SubnetId"];
        record.attr("private_subnet_gw_ip") = inventory::gateway_address(global("IPNetwork"), cidr);
        break;
    }
    if (py::len(record.attr("private_subnet_id")) == 0)
        fail_run(logger, kNoPrivateSubnet + nat_gw_id + " in the same AZ");
}

void upload(const py::object &s3_client, const py::object &bucket, const std::string &path) {
    global("S3BackupCmd")(s3_client, ".", bucket, path).attr("uploadAFile")();
}

} // namespace

py::object find_nat_gws(const Args &a) {
    py::object logger = global.logger();
    py::object args = a["args"];
    py::object ec2_client = a["ec2_client"];
    py::dict records = a["cls"].attr("get_natgw_infos")(ec2_client, args.attr("vpc"));

    inventory::collect_routed_subnets(ec2_client, args.attr("vpc"), "NatGatewayId", records);
    for (auto item : records)
        choose_private_subnet(logger, ec2_client, item.second);

    py::list entries;
    for (auto item : records)
        entries.append(item.second.attr("toDict")());
    inventory::write_test_config(logger, entries, global("Globals").attr("TEST_CONFIG"));

    py::object bucket = args.attr("s3_bucket");
    if (interop::truth(bucket)) {
        const std::string backup_folder = text_of(args.attr("backup_folder"));
        upload(a["s3_client"], bucket,
               backup_folder + "/" + text_of(args.attr("output_test_config")));
        upload(a["s3_client"], bucket, backup_folder + "/log/quenmark_testlibs.log");
    }
    return py::none();
}

} // namespace qmk::nat
