// The second network interface of a test instance, in the entry's private subnet.
#include "common.hpp"

namespace qmk::launchery {

namespace {

// The attachment id of the instance's interface outside its gateway subnet, as
// getEc2 reports it now (None when there is none).
py::object second_attachment_id(const py::handle &ec2_client, const py::handle &subnet_id) {
    // getEc2 is asked again on each call, so the polling in delete_attachment sees the current
    // state.
    py::object interface = call("getEc2", ec2_client, subnet_id)[py::int_(2)];
    if (interface.is_none())
        return py::none();
    return interface["Attachment"]["AttachmentId"];
}

} // namespace

// Makes one interface in the given subnet with a single security group, then attaches it as device
// index 1 beside the gateway interface at 0. A failed creation is fatal: it logs, prints a
// traceback and exits with status 1.
py::object create_network_interface(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object args = a["args"];
    py::object subnet_id = a["subnet_id"];
    py::object sg_id = a["sg_id"];
    log.info(
        join({py::str("- Create network interface in "), subnet_id, py::str(" with "), sg_id}));
    if (dry_run_equals_true(args))
        return py::none();
    py::dict request;
    request["Description"] = kDescription;
    py::list groups;
    groups.append(sg_id);
    request["Groups"] = groups;
    request["SubnetId"] = subnet_id;
    request["TagSpecifications"] =
        tag_specifications("network-interface", kInterface, args, given(args, "tag_resource"));
    py::object reply;
    try {
        reply = ec2_client.attr("create_network_interface")(**request);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.info(kError + "Failed to create natwork interface");
        print_traceback(e);
        interop::exit(1);
    }
    py::object interface = reply["NetworkInterface"];
    // The interface is attached only when the reply carries its id.
    if (interface.attr("__contains__")("NetworkInterfaceId").cast<bool>()) {
        py::object interface_id = interface["NetworkInterfaceId"];
        log.info(join({py::str("- Attach network interface to "), a["instance_id"]}));
        ec2_client.attr("attach_network_interface")(py::arg("DeviceIndex") = 1,
                                                    py::arg("InstanceId") = a["instance_id"],
                                                    py::arg("NetworkInterfaceId") = interface_id);
    }
    return py::none();
}

py::object delete_attachment(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object attachment_id = a["attachment_id"];
    py::object subnet_id = a["subnet_id"];
    // A None attachment means there is no second interface; then deleteNetworkInterface also
    // receives None and returns.
    if (attachment_id.is_none()) {
        log.info("- No attachment found");
        return py::none();
    }
    log.info(join({py::str("- Delete network interface attachment "), attachment_id,
                   py::str(" in "), subnet_id}));
    if (dry_run_equals_true(a["args"]))
        return py::none();
    // A failed detach is logged, and the polling below still runs.
    try {
        ec2_client.attr("detach_network_interface")(py::arg("AttachmentId") = attachment_id);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.error(kError + "Failed to detach natwork interface");
        print_traceback(e);
    }
    // DETACH_POLLS is read at each call. Example: with 3 polls and the attachment still listed
    // throughout, three two-second sleeps pass before the error line; with 0 polls, the error
    // comes at once.
    const long polls = global("DETACH_POLLS").cast<long>();
    py::object listed = second_attachment_id(ec2_client, subnet_id);
    for (long done = 0; !listed.is_none(); ++done) {
        if (done == polls) {
            log.error(join({py::str(kError + "attachment "), listed,
                            py::str(" still listed after " + std::to_string(polls) + " polls in "),
                            subnet_id}));
            return py::none();
        }
        interop::sleep(2);
        listed = second_attachment_id(ec2_client, subnet_id);
    }
    return py::none();
}

py::object delete_network_interface(const Args &a) {
    const Log log;
    py::object interface_id = a["network_interface_id"];
    if (interface_id.is_none())
        return py::none();
    log.info(join({py::str("- Delete natwork interface "), interface_id}));
    // Any truthy dry_run skips the deletion; this test differs from dry_run_equals_true.
    if (py::bool_(a["args"].attr("dry_run")))
        return py::none();
    try {
        a["ec2_client"].attr("delete_network_interface")(py::arg("NetworkInterfaceId") =
                                                             interface_id);
    } catch (py::error_already_set &e) {
        // Failure to delete is logged with its traceback, and the teardown goes on.
        if (!is_exception(e))
            throw;
        log.error(join({py::str(kError + "Failed to delete natwork interface "), interface_id}));
        print_traceback(e);
    }
    return py::none();
}

} // namespace qmk::launchery
