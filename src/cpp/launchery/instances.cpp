// One test instance per gateway subnet: its launch (with retry while the instance
// profile is not ready), its addresses, and its removal.
#include "common.hpp"

namespace qmk::launchery {

namespace {

// Together these give a new instance up to two five-second pauses, about ten seconds in all, for
// its public address to appear after a description that lacks one.
constexpr double kPublicIpPauseSeconds = 5;
constexpr int kPublicIpPauses = 2;

// Wraps one id in a one-element list, the form that InstanceIds and Groups take.
py::list ids_of(const py::handle &instance_id) {
    py::list ids;
    ids.append(instance_id);
    return ids;
}

// Only one id is asked for, so the first instance of the first reservation is that instance; a
// reply with no reservation fails at the indexing.
py::object describe_instance(const py::handle &ec2_client, const py::handle &instance_id) {
    py::object reply =
        ec2_client.attr("describe_instances")(py::arg("InstanceIds") = ids_of(instance_id));
    return reply["Reservations"][py::int_(0)]["Instances"][py::int_(0)];
}

// Ends the worker after a failed role check.
[[noreturn]] void role_check_failed(const Log &log, const std::string &line) {
    log.error(line);
    interop::exit(1);
}

// The role check of a named --ec2_role: the role must have an instance profile.
void check_role(const Log &log, const py::handle &iam_client, const py::object &role) {
    py::object reply;
    // A missing role gets its own line naming the role; any other Exception is logged with its
    // traceback and ends the worker with status 1; errors that is_exception rejects are rethrown
    // untouched.
    try {
        reply = iam_client.attr("list_instance_profiles_for_role")(py::arg("RoleName") = role);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        if (interop::client_error_code(e) == "NoSuchEntity")
            role_check_failed(log, join({py::str(kError + "role not found "), role}));
        log.error(kError + text_of(e.value()));
        print_traceback(e);
        interop::exit(1);
    }
    // The check asks only that some profile holds the role; the launch then uses the role's name
    // as the profile name.
    if (py::len(reply["InstanceProfiles"]) == 0)
        role_check_failed(log,
                          join({py::str(kError + "no instance profile found for role "), role}));
    log.info(join({py::str("- Assign role "), role, py::str(" to " + kTestEc2)}));
}

// Builds the run_instances keywords for one instance whose primary interface, device 0, sits in
// the gateway subnet. Without --eip, AssociatePublicIpAddress asks for an automatic public
// address; with it, the address comes later through associateEIP. Groups is set only when sg_id is
// given, and IamInstanceProfile only when a profile name is known.
py::dict launch_request(const Args &a, const py::object &instance_profile) {
    py::object args = a["args"];
    py::dict request;
    request["InstanceType"] = args.attr("instance_type");
    request["MinCount"] = 1;
    request["MaxCount"] = 1;
    request["ImageId"] = a["ami"];
    request["TagSpecifications"] =
        tag_specifications("instance", kTestEc2, args, given(args, "tag_resource"));
    py::dict primary;
    primary["DeviceIndex"] = 0;
    primary["SubnetId"] = a["gw_subnet_id"];
    if (!py::bool_(args.attr("eip")))
        primary["AssociatePublicIpAddress"] = true;
    if (!a["sg_id"].is_none())
        primary["Groups"] = ids_of(a["sg_id"]);
    py::list interfaces;
    interfaces.append(primary);
    request["NetworkInterfaces"] = interfaces;
    if (!instance_profile.is_none()) {
        py::dict profile;
        profile["Name"] = instance_profile;
        request["IamInstanceProfile"] = profile;
    }
    request["KeyName"] = a["key_name"];
    return request;
}

} // namespace

// data is the request dict and is unpacked as keywords. Other client errors and other Exceptions
// are logged and give None, which create_ec2 takes as no instance.
py::object create_ec2_attempt(const Args &a) {
    const Log log;
    py::object data = a["data"];
    try {
        py::object reply = a["ec2_client"].attr("run_instances")(**data);
        py::object instance_id = reply["Instances"][py::int_(0)]["InstanceId"];
        log.info(
            join({py::str("  Instance " + kTestEc2 + " "), instance_id, py::str(" created in "),
                  data["NetworkInterfaces"][py::int_(0)]["SubnetId"]}));
        return instance_id;
    } catch (py::error_already_set &e) {
        if (is_client_error(e)) {
            if (interop::client_error_code(e) == "InvalidParameterValue") {
                log.info("  Instance profile " + kInstanceProfile +
                         " is not ready, retry in 10 sec");
                // InvalidParameterValue is read as the profile not being ready yet. It is raised
                // again as InvalidParameterValueException, so the callable given to
                // createEc2WithRetry can catch it and repeat the attempt.
                interop::raise(global("InvalidParameterValueException")());
            }
            log.error(kError + text_of(e.value()));
        } else if (is_exception(e)) {
            log.error(kError + text_of(e.value()));
            print_traceback(e);
        } else {
            throw;
        }
    }
    return py::none();
}

// `retried` is called with the client and the request. When the last try still ends in
// InvalidParameterValueException, an error line says so; every exception is then rethrown as it
// is.
py::object create_ec2_with_retry(const Args &a, const py::object &retried) {
    try {
        return retried(a["ec2_client"], a["data"]);
    } catch (py::error_already_set &e) {
        if (e.matches(global("InvalidParameterValueException")))
            Log().error(kError + "Instance profile " + kInstanceProfile +
                        " still not ready after the last attempt");
        throw;
    }
}

py::object create_ec2(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object args = a["args"];
    py::object gw_subnet_id = a["gw_subnet_id"];
    py::object private_subnet_id = a["private_subnet_id"];
    py::object test_config = a["test_config"];

    py::object instance_profile = a["instance_profile"];
    py::object role = args.attr("ec2_role");
    // A named --ec2_role other than "default" replaces the given instance profile by the role's
    // name, once check_role has passed.
    if (!role.is_none() && !equals(role, py::str("default"))) {
        instance_profile = role;
        check_role(log, a["iam_client"], role);
    }
    log.info(join({py::str("- Create " + kTestEc2 + " in private "), private_subnet_id}));

    // getEc2's look-up, whose listing also tells a crowded subnet from an empty one.
    py::list instances = live_test_instances(ec2_client, gw_subnet_id);
    // found is the triple (id, public IP, second interface).
    py::object found = test_instance_of(instances, gw_subnet_id);
    py::object instance_id = found[py::int_(0)];
    py::object second_interface = found[py::int_(2)];
    bool first_time_create_ec2 = false;
    if (instance_id.is_none()) {
        // Example: 0 live instances leads to a launch, and 1 is reused because test_instance_of
        // returns it; 3 give "Skip <subnet> -- 3 … instances found there" and nothing more is
        // done.
        const size_t found_there = instances.size();
        if (found_there >= 2) {
            log.error(join({py::str(kError + "Skip "), gw_subnet_id,
                            py::str(" -- " + std::to_string(found_there) + " " + kTestEc2 +
                                    " instances found there")}));
            return py::none();
        }
        // The request is built before the dry-run return, so a dry run still goes through
        // tag_specifications and populateTags.
        py::dict request = launch_request(a, instance_profile);
        if (dry_run_equals_true(args))
            return py::none();
        // The waiter is taken before the launch; its wait blocks until the new instance's status
        // checks pass.
        py::object waiter = ec2_client.attr("get_waiter")("instance_status_ok");
        // Looked up by module name, so a replaced createEc2WithRetry is the one used; a None id
        // ends the call before any wait.
        instance_id = call("createEc2WithRetry", ec2_client, request);
        if (instance_id.is_none())
            return py::none();
        waiter.attr("wait")(py::arg("InstanceIds") = ids_of(instance_id));
        first_time_create_ec2 = true;
    }

    // describe_instance_status lists only running instances unless asked otherwise, so an instance
    // that is not running skips every address step below.
    py::object statuses = ec2_client.attr("describe_instance_status")(
        py::arg("InstanceIds") = ids_of(instance_id))["InstanceStatuses"];
    if (py::len(statuses) > 0) {
        py::object description = describe_instance(ec2_client, instance_id);
        // Only the instance's interfaces in the gateway subnet are kept: the first one receives
        // the EIP, and on a first creation all of them are tagged.
        py::list gateway_interfaces;
        for (py::handle interface : description["NetworkInterfaces"])
            if (has_key(interface, "SubnetId") && equals(interface["SubnetId"], gw_subnet_id))
                gateway_interfaces.append(interface["NetworkInterfaceId"]);
        if (!has_key(description, "PublicIpAddress") ||
            !py::bool_(description["PublicIpAddress"])) {
            if (py::bool_(args.attr("eip")))
                call("associateEIP", ec2_client, gateway_interfaces[0], args);
            // Described again, so the address given by associateEIP can be seen.
            description = describe_instance(ec2_client, instance_id);
        }
        // Only a freshly launched instance has its gateway interfaces tagged, with the Tags of the
        // first network-interface specification.
        if (first_time_create_ec2) {
            py::list specifications = tag_specifications("network-interface", kInterface, args,
                                                         given(args, "tag_resource"));
            ec2_client.attr("create_tags")(py::arg("Resources") = gateway_interfaces,
                                           py::arg("Tags") = tags_of(specifications));
        }
        log.info(join({py::str("- Created " + kTestEc2 + " in "), private_subnet_id}));

        // Example: an address that appears after 7 s is seen after the second pause, at 10 s; one
        // still missing after both pauses leads to the error below.
        for (int pauses = 0; !has_key(description, "PublicIpAddress") && pauses < kPublicIpPauses;
             ++pauses) {
            interop::sleep(kPublicIpPauseSeconds);
            description = describe_instance(ec2_client, instance_id);
        }
        if (!has_key(description, "PublicIpAddress")) {
            const std::string what = py::bool_(args.attr("eip"))
                                         ? "  Failed to allocate and associate EIP to "
                                         : "  Failed to allocate public IP to ";
            log.error(join({py::str(what), instance_id}));
            // Returning here also skips the second interface and the private IP look-up.
            return py::none();
        }
        py::object public_ip = description["PublicIpAddress"];
        log.info(join({py::str("  public ip: "), public_ip}));
        // test_config is changed in place, so callers read ec2_ip from it.
        test_config["ec2_ip"] = public_ip;
    }

    // A new instance has no second interface yet, so it always gets one here; a reused instance
    // keeps the one getEc2 found.
    if (second_interface.is_none())
        call("createNetworkfInterface", ec2_client, instance_id, private_subnet_id,
             a["sg_id_private_inf"], args);
    // A failed look-up is logged and is not fatal; this call then sets no ec2_2nd_private_ip.
    try {
        call("lookupInf2PrivateIp", ec2_client, instance_id, test_config);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.error(kError + text_of(e.value()));
        print_traceback(e);
    }
    return py::none();
}

py::object lookup_inf2_private_ip_attempt(const Args &a) {
    const Log log;
    py::object test_config = a["test_config"];
    py::object description = describe_instance(a["ec2_client"], a["insId"]);
    py::object ipaddress = global("ipaddress");
    py::object network = ipaddress.attr("IPv4Network")(test_config["private_subnet_cidr"]);
    for (py::handle interface : description["NetworkInterfaces"]) {
        py::object address = ipaddress.attr("IPv4Address")(interface["PrivateIpAddress"]);
        if (network.attr("__contains__")(address).cast<bool>()) {
            log.info(join({py::str("  private subnet IP: "), address}));
            test_config["ec2_2nd_private_ip"] = py::str(address);
            return py::none();
        }
    }
    log.info("  waiting for secondary interface private IP after attaching ...");
    interop::raise(global("ValueNotFoundException")("secondary interface private IP not fonud"));
}

// The order is: detach the second interface and wait until it is gone, delete that interface,
// terminate the instance, then release the EIP.
py::object delete_ec2(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object subnet_id = a["subnet_id"];
    py::object args = a["args"];
    py::object found = call("getEc2", ec2_client, subnet_id);
    py::object instance_id = found[py::int_(0)];
    py::object public_ip = found[py::int_(1)];
    py::object second_interface = found[py::int_(2)];
    py::object interface_id = py::none();
    py::object attachment_id = py::none();
    if (!second_interface.is_none()) {
        interface_id = second_interface["NetworkInterfaceId"];
        attachment_id = second_interface["Attachment"]["AttachmentId"];
    }
    // With no second interface both ids are None, and these two steps only log or return.
    call("deleteAttachment", ec2_client, attachment_id, subnet_id, args);
    call("deleteNetworkInterface", ec2_client, interface_id, args);

    py::object allocation_id = py::none();
    // The allocation id is looked up before termination, while the instance still holds the
    // address.
    if (!instance_id.is_none() && !public_ip.is_none() && py::bool_(args.attr("eip")))
        allocation_id = call("getEipAllocationId", ec2_client, instance_id, public_ip);
    if (instance_id.is_none())
        return py::none();
    log.info(join({py::str("- Delete " + kTestEc2 + " in "), subnet_id}));
    log.info(join({py::str("  terminate "), instance_id, py::str(" in "), subnet_id}));
    // The instance is terminated only when dry_run equals False; a dry_run of None does not
    // terminate it.
    if (equals(args.attr("dry_run"), py::bool_(false))) {
        py::object waiter = ec2_client.attr("get_waiter")("instance_terminated");
        ec2_client.attr("terminate_instances")(py::arg("InstanceIds") = ids_of(instance_id));
        waiter.attr("wait")(py::arg("InstanceIds") = ids_of(instance_id));
    }
    if (!allocation_id.is_none())
        call("releaseEIP", ec2_client, public_ip, allocation_id, instance_id, args);
    return py::none();
}

} // namespace qmk::launchery
