// Resource tags and the resources test instances share: key pair, security
// groups, and Elastic IPs.
#include "common.hpp"
#include "support/shell.hpp"

namespace qmk::launchery {

// Turns a flat comma list into tag dicts appended in place to data: "a,b,c,d" adds {"Key": "a",
// "Value": "b"} and then {"Key": "c", "Value": "d"}.
py::object populate_tags(const Args &a) {
    py::object data = a["data"];
    py::list items = a["rt_tags"].attr("split")(",");
    const size_t count = items.size();
    for (size_t i = 0; i < count; i += 2) {
        py::object key = items[i];
        py::object value = items[i + 1]; // an odd count ends here with the IndexError
        py::dict tag;
        tag["Key"] = key;
        tag["Value"] = value;
        data.attr("append")(tag);
    }
    return py::none();
}

// Gives gw_name, "-", tag with a test config entry and "-" plus tag without one. The tag is empty
// unless args.tag is truthy, so gw_name "gw1" with tag "t" gives "gw1-t", and results.cpp then
// reads "result-gw1-t.txt".
py::object deduce_tag(const Args &a) {
    py::object tag = py::str("");
    py::object args_tag = a["args"].attr("tag");
    if (py::bool_(args_tag))
        tag = args_tag;
    py::object test_config = a["test_config"];
    if (test_config.is_none())
        return py::str("-" + text_of(tag));
    return py::str(join({test_config["gw_name"], py::str("-"), tag}));
}

namespace {

py::object describe_tool_key_pairs(const py::handle &ec2_client, const std::string &name) {
    py::list filters;
    // EC2 combines different filter names with AND, so a key pair with this name but without the
    // tool's Name tag is not found, and it is never reused or deleted here.
    filters.append(ec2_filter("tag:Name", text_list({kKeyPairTag})));
    filters.append(ec2_filter("key-name", text_list({name})));
    return ec2_client.attr("describe_key_pairs")(py::arg("Filters") = filters,
                                                 py::arg("IncludePublicKey") = true);
}

} // namespace

py::object create_key_pair(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object args = a["args"];
    // The name depends only on the VPC, so every instance in the VPC shares one key pair, and
    // terminate_ec2s deletes it by the same name.
    const std::string name = key_pair_name(text_of(a["vpcId"]));
    log.info("- Create key pair " + name);

    py::list key_pairs;
    try {
        key_pairs = describe_tool_key_pairs(ec2_client, name)["KeyPairs"];
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        // Without the look-up the tool cannot tell whether to create the key pair.
        log.error(kError + text_of(e.value()));
        interop::exit(1);
    }
    // An existing pair is reused without writing any .pem file, so the private key is only on disk
    // from the run that created it.
    if (!key_pairs.empty()) {
        log.info("  Key " + name + " already exist");
        return py::str(name);
    }
    // A dry run returns the name before the key path is checked or anything is created.
    if (dry_run_equals_true(args))
        return py::str(name);
    // Refused before the key pair is made, so that no private key is lost.
    py::object path = interop::concat(args.attr("backup_folder"), py::str("/" + name + ".pem"));
    refuse_linked_key_file(path);

    py::dict request;
    request["KeyName"] = name;
    request["KeyType"] = "rsa";
    request["TagSpecifications"] =
        tag_specifications("key-pair", kKeyPairTag, args, given(args, "tag_resource"));
    request["KeyFormat"] = "pem";

    py::object key_material = py::none();
    try {
        py::object reply = ec2_client.attr("create_key_pair")(**request);
        if (reply.attr("__contains__")("KeyMaterial").cast<bool>())
            key_material = reply["KeyMaterial"];
    } catch (py::error_already_set &e) {
        // Every failure here, a duplicate made in between included, leaves key_material None, so
        // the check below exits with status 1; only the logged text differs, and client errors
        // other than a duplicate log nothing.
        if (is_client_error(e)) {
            if (interop::client_error_code(e) == "InvalidKeyPair.Duplicate")
                log.info("  Key pair " + name + " already existed");
        } else if (is_exception(e)) {
            log.error(kError + text_of(e.value()));
        } else {
            throw;
        }
    }
    if (key_material.is_none()) {
        log.error("  Failed to create private key");
        interop::exit(1);
    }
    log.info("  done");

    py::object os = global("os");
    py::object folder = os.attr("path").attr("dirname")(path);
    // The backup folder is created when missing, so the owner-only write below does not fail on a
    // fresh folder.
    if (!py::bool_(os.attr("path").attr("exists")(folder)))
        os.attr("makedirs")(folder);
    write_owner_only(path, {key_material, py::str("\n")});

    py::object bucket = args.attr("s3_bucket");
    // The backup to S3 happens only when a bucket is given; the key file on disk is kept either
    // way.
    if (py::bool_(bucket))
        call("S3BackupCmd", a["s3_client"], ".", bucket, path).attr("uploadAFile")();
    return py::str(name);
}

py::object delete_key_pair(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object keyname = a["keyname"];
    log.info(join({py::str("- Delete key pair "), keyname}));
    // The look-up runs even on a dry run; only the deletion itself is skipped.
    py::list key_pairs = describe_tool_key_pairs(ec2_client, text_of(keyname))["KeyPairs"];
    if (key_pairs.empty()) {
        log.info(join({py::str("  Key not found: "), keyname}));
        return py::none();
    }
    log.info(join({py::str("  "), key_pairs[0]["KeyPairId"]}));
    if (dry_run_equals_true(a["args"]))
        return py::none();
    try {
        ec2_client.attr("delete_key_pair")(py::arg("KeyName") = keyname);
    } catch (py::error_already_set &e) {
        // A failed deletion is logged and the run goes on, so terminate_ec2s still returns
        // normally.
        if (!is_exception(e))
            throw;
        log.error(kError + text_of(e.value()));
    }
    return py::none();
}

namespace {

// The group is tagged with its own name through tag_specifications; tagging is applied only when
// tag_resource was given.
py::dict group_request(const std::string &name, const py::handle &vpc_id, const py::handle &args) {
    py::dict request;
    request["Description"] = kDescription;
    request["GroupName"] = name;
    request["VpcId"] = vpc_id;
    request["TagSpecifications"] =
        tag_specifications("security-group", name, args, given(args, "tag_resource"));
    return request;
}

// Ends the run (ERROR line, status 1) when the echo service gives no address.
[[noreturn]] void no_caller_address(const std::string &why) {
    Log().error(kError + "no public IPv4 address from the echo service " +
                text_of(global("PUBLIC_IP_URL")) + ": " + why);
    interop::exit(1);
}

// This machine's public IPv4 address, as the echo service tells it (within
// PUBLIC_IP_TIMEOUT seconds).
py::object public_ip_of_caller() {
    // The reply must be a JSON object whose "ip" is a string holding an IPv4 address; anything
    // else, or any request error, ends the run through no_caller_address.
    py::dict params;
    params["format"] = "json";
    py::object answer;
    try {
        py::object reply = global("requests")
                               .attr("get")(global("PUBLIC_IP_URL"), py::arg("params") = params,
                                            py::arg("timeout") = global("PUBLIC_IP_TIMEOUT"));
        answer = reply.attr("json")();
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        no_caller_address(text_of(e.value()));
    }
    if (!py::isinstance<py::dict>(answer) || !has_key(answer, "ip"))
        no_caller_address("no \"ip\" in its answer");
    py::object address = answer["ip"];
    if (!py::isinstance<py::str>(address) || !support::is_ipv4_address(text_of(address)))
        no_caller_address("answered " + text_of(py::repr(address)));
    return address;
}

// The id of the VPC's group `name` when it exists already (after a line saying
// it is reused); else None, after the line announcing its creation, with the
// creation request in `request`.
py::object existing_group(const Log &log, const py::handle &ec2_client, const py::object &vpc_id,
                          const py::handle &args, const std::string &name, py::dict &request) {
    // The callers must test the result: request is filled only when None comes back, and an
    // existing group's rules are not checked.
    py::object existing = call("getSgId", ec2_client, vpc_id, name);
    if (!existing.is_none()) {
        log.info(join(
            {py::str("- Reuse existing SG " + name + " "), existing, py::str(" in "), vpc_id}));
        return existing;
    }
    request = group_request(name, vpc_id, args);
    log.info(join({py::str("- Create SG " + name + " in "), vpc_id}));
    return existing;
}

} // namespace

py::object create_sg(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object vpc_id = a["vpc_id"];
    py::object args = a["args"];
    py::dict request;
    py::object existing = existing_group(log, ec2_client, vpc_id, args, kPublicSg, request);
    if (!existing.is_none())
        return existing;
    // The address is fetched before the dry-run check, so a dry run still needs the echo service
    // and exits when it fails.
    py::object caller_ip = public_ip_of_caller();
    if (dry_run_equals_true(args))
        return py::none();
    py::object group_id = py::none();
    try {
        group_id = ec2_client.attr("create_security_group")(**request)["GroupId"];
        log.info(join({py::str("  "), group_id}));
        py::dict range;
        // The rule admits TCP port 22 from this one host only, as the /32 suffix turns the
        // caller's address into a single-address range.
        range["CidrIp"] = join({caller_ip, py::str("/32")});
        range["Description"] = "SSH access from the workflow engine";
        py::list ranges;
        ranges.append(range);
        py::dict permission;
        permission["FromPort"] = 22;
        permission["IpProtocol"] = "tcp";
        permission["IpRanges"] = ranges;
        permission["ToPort"] = 22;
        py::list permissions;
        permissions.append(permission);
        ec2_client.attr("authorize_security_group_ingress")(py::arg("GroupId") = group_id,
                                                            py::arg("IpPermissions") = permissions);
        return group_id;
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.error(kError + text_of(e.value()));
        print_traceback(e);
        // A group without its SSH rule would be reused as it is by the next run.
        if (!group_id.is_none()) {
            log.info(join({py::str("  delete SG "), group_id}));
            call("deleteSG", ec2_client, group_id, args);
        }
        interop::exit(1);
    }
}

// The private group is created with no ingress rule added here; any failure prints the traceback
// and exits 1.
py::object create_private_inf_sg(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object vpc_id = a["vpc_id"];
    py::object args = a["args"];
    py::dict request;
    py::object existing = existing_group(log, ec2_client, vpc_id, args, kPrivateSg, request);
    if (!existing.is_none())
        return existing;
    try {
        if (dry_run_equals_true(args))
            return py::none();
        py::object group_id = ec2_client.attr("create_security_group")(**request)["GroupId"];
        log.info(join({py::str("  "), group_id}));
        return group_id;
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        print_traceback(e);
        interop::exit(1);
    }
}

// A failure is logged with its traceback, not raised, so the caller's later deletions still run.
py::object delete_sg(const Args &a) {
    if (dry_run_equals_true(a["args"]))
        return py::none();
    try {
        a["ec2_client"].attr("delete_security_group")(py::arg("GroupId") = a["sgId"]);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        Log().error(join({py::str(kError + "cannot delete SG "), a["sgId"],
                          py::str(": " + text_of(e.value()))}));
        print_traceback(e);
    }
    return py::none();
}

py::object associate_eip(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object args = a["args"];
    log.info("- Allocate EIP");
    if (dry_run_equals_true(args))
        return py::none();
    py::dict request;
    request["Domain"] = "vpc";
    request["TagSpecifications"] =
        tag_specifications("elastic-ip", kEip, args, py::bool_(args.attr("tag_resource")));
    py::object reply = ec2_client.attr("allocate_address")(**request);
    // A reply without AllocationId is logged at INFO and returns None, so the caller goes on
    // without an address.
    if (!reply.attr("__contains__")("AllocationId").cast<bool>()) {
        log.info(kError + "fail to allocate EIP");
        return py::none();
    }
    py::object allocation_id = reply["AllocationId"];
    log.info(join({py::str("  allocated EIP "), reply["PublicIp"], py::str(" "), allocation_id}));
    try {
        ec2_client.attr("associate_address")(py::arg("AllocationId") = allocation_id,
                                             py::arg("NetworkInterfaceId") = a["networkInfId"]);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        // The address would stay allocated with nothing to find it by.
        log.error(join({py::str(kError + "cannot associate EIP "), allocation_id, py::str(" with "),
                        a["networkInfId"], py::str(": " + text_of(e.value())),
                        py::str("; releasing it")}));
        try {
            ec2_client.attr("release_address")(py::arg("AllocationId") = allocation_id);
        } catch (py::error_already_set &release) {
            if (!is_exception(release))
                throw;
            log.error(join({py::str(kError + "EIP "), allocation_id,
                            py::str(" is still allocated: " + text_of(release.value()))}));
        }
        // Raised again after the release attempt, whatever its outcome, so the caller still sees
        // that association failed.
        throw;
    }
    return py::none();
}

py::object release_eip(const Args &a) {
    py::object allocation_id = a["eipAllocIp"];
    Log().info(join({py::str("- Delete EIP "), a["eip"], py::str(" "), allocation_id,
                     py::str(" for "), a["insId"]}));
    if (py::bool_(a["args"].attr("dry_run")))
        return py::none();
    // Unlike the other deletions here, a failed release is not caught and propagates to the
    // caller.
    a["ec2_client"].attr("release_address")(py::arg("AllocationId") = allocation_id);
    return py::none();
}

} // namespace qmk::launchery
