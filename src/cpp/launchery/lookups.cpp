// EC2 and SSM queries that change nothing: test instances, addresses, groups,
// interfaces, the VPC of a subnet, and image ids.
#include "common.hpp"

namespace qmk::launchery {

namespace {

// An instance that is terminated or on its way there is no test instance any more.
bool going_away(const py::handle &instance) {
    // Reads the nested State.Name of a describe_instances record and compares it with the two
    // states that no longer count as a test instance; every other state, pending and stopped
    // included, counts as live.
    py::object state = instance["State"]["Name"];
    return equals(state, py::str("terminated")) || equals(state, py::str("shutting-down"));
}

// Only index 0 of the reservation's Instances is read, so any further instances of the same
// reservation are never looked at.
py::object first_instance(const py::handle &reservation) {
    return reservation["Instances"][py::int_(0)];
}

// Logs the image text that was asked for, not an id, and ends the process with status 1 through
// interop::exit, so a caller never gets control back.
[[noreturn]] void image_not_found(const Log &log, const py::handle &image) {
    log.error(join({py::str(kError + "Failed to find image "), image}));
    interop::exit(1);
}

} // namespace

// EC2 filters only by Name tag and subnet, so instances in every state come back and the state
// check happens here. The inner break keeps at most one live instance per reservation: the first
// one not terminated or shutting down. Two reservations with one running instance each therefore
// give two entries.
py::list live_test_instances(const py::handle &ec2_client, const py::handle &subnet_id) {
    py::list filters;
    filters.append(ec2_filter("tag:Name", text_list({kTestEc2})));
    filters.append(ec2_filter("subnet-id", subnet_id));
    py::object reply = ec2_client.attr("describe_instances")(py::arg("Filters") = filters);
    py::list live;
    for (py::handle reservation : reply["Reservations"]) {
        for (py::handle instance : reservation["Instances"]) {
            if (!going_away(instance)) {
                live.append(instance);
                break;
            }
        }
    }
    return live;
}

// Turns the list from live_test_instances into a triple of id, public IP and interface record.
// Only a list of exactly one instance yields values; two or more log the alert, then also the "No
// ec2" line, and give three Nones.
py::object test_instance_of(const py::list &instances, const py::object &subnet_id) {
    const Log log;
    const size_t count = instances.size();
    if (count > 1)
        log.info(
            join({py::str(kAlert + "More than one ec2 with tag Name:" + kTestEc2 + " found in "),
                  subnet_id}));
    if (count == 1) {
        py::object instance = instances[0];
        py::list public_ips;
        py::object private_interface = py::none();
        // Interfaces without SubnetId are skipped. One in the asked subnet contributes its
        // Association.PublicIp when it has one. The first interface in any other subnet becomes
        // the private interface record, and later ones are ignored.
        for (py::handle interface : instance["NetworkInterfaces"]) {
            if (!has_key(interface, "SubnetId"))
                continue;
            if (equals(interface["SubnetId"], subnet_id)) {
                if (has_key(interface, "Association") &&
                    has_key(interface["Association"], "PublicIp"))
                    public_ips.append(interface["Association"]["PublicIp"]);
            } else if (private_interface.is_none()) {
                // reinterpret_borrow takes a new reference to the loop handle, so the record stays
                // valid after the iteration ends.
                private_interface = py::reinterpret_borrow<py::object>(interface);
            }
        }
        // The public IP is kept only when exactly one interface in the subnet carries one; zero or
        // two such addresses both give None.
        py::object public_ip = public_ips.size() == 1 ? py::object(public_ips[0]) : py::none();
        return py::make_tuple(instance["InstanceId"], public_ip, private_interface);
    }
    log.info(join({py::str("  No ec2 with tag Name:" + kTestEc2 + " found in "), subnet_id}));
    return py::make_tuple(py::none(), py::none(), py::none());
}

// a["subnet_id"] is used twice: as the EC2 filter, and to compare interface subnets and name the
// subnet in log lines.
py::object get_ec2(const Args &a) {
    return test_instance_of(live_test_instances(a["ec2_client"], a["subnet_id"]), a["subnet_id"]);
}

// Unlike live_test_instances, EC2 does the state filtering here, so terminated, shutting-down and
// pending instances never reach the result.
py::object get_all_ec2_in_vpc(const Args &a) {
    const Log log;
    py::object vpc_id = a["vpc_id"];
    py::list filters;
    filters.append(ec2_filter("tag:Name", text_list({kTestEc2})));
    filters.append(ec2_filter("vpc-id", vpc_id));
    filters.append(
        ec2_filter("instance-state-name", text_list({"running", "stopped", "stopping"})));
    py::list reservations;
    try {
        py::object reply = a["ec2_client"].attr("describe_instances")(py::arg("Filters") = filters);
        reservations = reply["Reservations"];
    } catch (py::error_already_set &e) {
        // Only errors that is_exception accepts are logged and turned into False; any other error
        // propagates unchanged.
        if (!is_exception(e))
            throw;
        log.error(join({py::str(kError + "cannot list the test instances in "), vpc_id,
                        py::str(": " + text_of(e.value()))}));
        print_traceback(e);
        // Not None: a listing that failed must not read as "no test instance left".
        return py::bool_(false);
    }
    // An empty reservation list gives None, which a caller can tell apart from the False of a
    // failed listing.
    if (reservations.empty())
        return py::none();
    log.info(join(
        {py::str(kAlert + "More than one ec2 with tag Name:" + kTestEc2 + " found in "), vpc_id}));
    py::list ids;
    // One id per reservation, taken from its first instance.
    for (py::handle reservation : reservations)
        ids.append(first_instance(reservation)["InstanceId"]);
    return ids;
}

// The instance filter and the PublicIps list both narrow the query, so an address is found only
// when it is public_ip and belongs to insId.
py::object get_eip_allocation_id(const Args &a) {
    py::list filters;
    filters.append(ec2_filter("instance-id", a["insId"]));
    py::list public_ips;
    public_ips.append(a["public_ip"]);
    py::list addresses;
    try {
        addresses = a["ec2_client"].attr("describe_addresses")(
            py::arg("Filters") = filters, py::arg("PublicIps") = public_ips)["Addresses"];
    } catch (py::error_already_set &e) {
        // An address EC2 assigned at launch is no allocation of ours.
        if (is_client_error(e) && interop::client_error_code(e) == "InvalidAddress.NotFound")
            return py::none();
        // Any other error, a client error or not, is re-raised to the caller.
        throw;
    }
    if (addresses.empty())
        return py::none();
    // dict.get gives None when the first address record has no AllocationId.
    return addresses[0].attr("get")("AllocationId");
}

py::object get_sg_id(const Args &a) {
    py::object vpc_id = a["vpc_id"];
    py::object sg_name = a["sg_name"];
    py::list filters;
    filters.append(ec2_filter("vpc-id", vpc_id));
    filters.append(ec2_filter("group-name", sg_name));
    try {
        py::object reply =
            a["ec2_client"].attr("describe_security_groups")(py::arg("Filters") = filters);
        py::list groups = reply["SecurityGroups"];
        // Only the GroupId of the first matching group is returned.
        if (!groups.empty())
            return groups[0]["GroupId"];
        return py::none();
    } catch (py::error_already_set &e) {
        // Only botocore client errors are absorbed. Every error code gives None, but only
        // InvalidGroup.NotFound writes an ERROR line.
        if (!is_client_error(e))
            throw;
        if (interop::client_error_code(e) == "InvalidGroup.NotFound")
            Log().error(
                join({py::str(kError + "SG not found "), sg_name, py::str(" in "), vpc_id}));
        return py::none();
    }
}

py::object get_network_interfaces(const Args &a) {
    py::list filters;
    filters.append(ec2_filter("vpc-id", a["vpc_id"]));
    filters.append(ec2_filter("tag:Name", text_list({kInterface})));
    filters.append(ec2_filter("status", text_list({"available"})));
    try {
        py::object reply =
            a["ec2_client"].attr("describe_network_interfaces")(py::arg("Filters") = filters);
        py::object interfaces = reply["NetworkInterfaces"];
        // A non-empty reply list is returned as EC2 gave it. An empty one, like a failed listing,
        // falls through to a fresh empty list.
        if (py::len(interfaces) > 0)
            return interfaces;
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        Log().error(join({py::str(kError + "cannot list the network interfaces in "), a["vpc_id"],
                          py::str(": " + text_of(e.value()))}));
        print_traceback(e);
    }
    return py::list();
}

// Known subnets give their VpcId. Errors that is_exception accepts end the process with status 1,
// after an INFO line carrying the error prefix and a trace. Other errors are re-raised.
py::object get_vpc_id(const Args &a) {
    py::object subnet_id = a["subnet_id"];
    try {
        py::list ids;
        ids.append(subnet_id);
        py::object reply = a["ec2_client"].attr("describe_subnets")(py::arg("SubnetIds") = ids);
        return reply["Subnets"][py::int_(0)]["VpcId"];
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        Log().info(join({py::str(kError + "cannot find subnet "), subnet_id}));
        print_traceback(e);
        interop::exit(1);
    }
}

// Searches only images that are public (ExecutableUsers all), owned by amazon and not deprecated,
// filtered by name. With several matches, the first one in the reply is used.
py::object get_ami_by_name(const Args &a) {
    const Log log;
    py::object image = a["args"].attr("image");
    log.info(join({py::str("- Lookup AMI for "), image}));
    py::list names;
    names.append(image);
    py::list filters;
    filters.append(ec2_filter("name", names));
    py::object reply = a["ec2_client"].attr("describe_images")(
        py::arg("ExecutableUsers") = text_list({"all"}), py::arg("Filters") = filters,
        py::arg("Owners") = text_list({"amazon"}), py::arg("IncludeDeprecated") = false);
    py::list images = reply["Images"];
    if (images.empty())
        image_not_found(log, image);
    py::object image_id = images[0]["ImageId"];
    log.info(join({py::str("  "), image_id}));
    return image_id;
}

// Scans the Parameters of one get_parameters_by_path reply under kImageSsmPath and returns the
// Value of the first whose Name ends with the image text. A short suffix can match several names,
// and then the reply order decides.
py::object get_ami(const Args &a) {
    const Log log;
    py::object image = a["args"].attr("image");
    log.info(join({py::str("- Lookup AMI for "), image}));
    py::object reply =
        a["ssm_client"].attr("get_parameters_by_path")(py::arg("Path") = kImageSsmPath);
    for (py::handle parameter : reply["Parameters"]) {
        if (parameter["Name"].attr("endswith")(image).cast<bool>()) {
            py::object value = parameter["Value"];
            log.info(join({py::str("  "), value}));
            return value;
        }
    }
    // image_not_found never returns, which is why the function needs no return statement after the
    // loop.
    image_not_found(log, image);
}

} // namespace qmk::launchery
