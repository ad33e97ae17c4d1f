// Module launchery: the test instance deployment tool. The module body imports
// what the tool uses, defines the user-data template and the launch-retry
// exception, and binds the operations (two of them wrapped by retry).
#include "common.hpp"

namespace py = pybind11;
using qmk::interop::make_function;
using qmk::interop::Param;
using namespace qmk::launchery;

namespace {

// The public-IP echo service that createSG asks for the address SSH is admitted
// from, and the EC2 instance metadata service that get_aws_metadata reads the
// instance-identity document from, each with the seconds a request may take and
// an environment variable that overrides the address (a local stand-in, say).
constexpr const char *kPublicIpUrl = "https://api.ipify.org";
// Only the variable names are kept here; their values are looked up in os.environ when the module
// body runs.
constexpr const char *kPublicIpUrlVariable = "LAUNCHERY_PUBLIC_IP_URL";
// Becomes the Python float PUBLIC_IP_TIMEOUT, the seconds limit that createSG's doc says applies
// to the echo request; METADATA_TIMEOUT below works the same way for get_aws_metadata.
constexpr double kPublicIpTimeoutSeconds = 10;
constexpr const char *kMetadataUrl = "http://169.254.169.254";
constexpr const char *kMetadataUrlVariable = "LAUNCHERY_METADATA_URL";
constexpr double kMetadataTimeoutSeconds = 5;
// How often deleteAttachment looks (2 s apart) for a detached interface to go.
constexpr int kDetachPolls = 90;
// Connections each EC2 and IAM client of a run keeps for reuse. The AWS library
// keeps 10; every worker past the tenth would open (and negotiate TLS for) a new
// connection on each of its requests.
constexpr int kClientConnections = 64;

// Becomes the module's __doc__. The settings it names are set as module attributes further down in
// the module body.
constexpr const char *kModuleDoc =
    "The test instance deployment tool (command launchery) and its AWS operations.\n\n"
    "main() deploys one test EC2 instance per entry of a test configuration, each with a\n"
    "second network interface in the entry's private subnet, on a worker thread of its\n"
    "own, or with --revert removes them and the VPC's shared resources again. The\n"
    "operations take boto3 clients and the option namespace `args` and log through the\n"
    "logger \"quenmark_testlibs\". Settings: PUBLIC_IP_URL (environment\n"
    "LAUNCHERY_PUBLIC_IP_URL) and PUBLIC_IP_TIMEOUT, METADATA_URL (environment\n"
    "LAUNCHERY_METADATA_URL) and METADATA_TIMEOUT, DETACH_POLLS, CLIENT_CONNECTIONS.";

// Builds a function with make_function under the module name kModule, with the given parameter
// list and docstring, and stores it as attribute `name`. A later define with the same name
// replaces the earlier attribute.
void define(py::module_ &m, const char *name, std::vector<Param> params, qmk::interop::Body body,
            const char *doc) {
    m.attr(name) = make_function(kModule, name, std::move(params), std::move(body), {}, doc);
}

// `name` wrapped by retry(exception, delay=..., tries=...).
py::object retried(py::module_ &m, const char *name, std::vector<Param> params,
                   qmk::interop::Body body, const char *exception, int delay, int tries,
                   const char *doc) {
    // retry and the exception class are both looked up on the module, so these attributes must be
    // set before this is called. The decorated function is returned and not stored on the module
    // here.
    py::object decorator =
        m.attr("retry")(m.attr(exception), py::arg("delay") = delay, py::arg("tries") = tries);
    return decorator(make_function(kModule, name, std::move(params), std::move(body), {}, doc));
}

} // namespace

// Order in this body matters. retry, ValueNotFoundException and InvalidParameterValueException are
// bound before the first retried call reads them from the module. The operations are then bound as
// module functions; their names, parameter lists and docstrings form the Python-facing interface.
QMK_MODULE(launchery, m) {
    m.doc() = kModuleDoc;
    // Every import runs while launchery itself is imported, so a missing dependency makes that
    // import fail.
    for (const char *name : {"boto3", "botocore", "argparse", "json"})
        m.attr(name) = py::module_::import(name);
    // datetime is bound to the class from the datetime module, not to the module; sleep, retry,
    // Template and Thread are likewise the bare callables.
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("sleep") = py::module_::import("time").attr("sleep");
    // Must be set before the retried calls below, which read retry from the module.
    m.attr("retry") = py::module_::import("retry").attr("retry");
    m.attr("Template") = py::module_::import("jinja2").attr("Template");
    m.attr("sys") = py::module_::import("sys");
    m.attr("Thread") = py::module_::import("threading").attr("Thread");
    for (const char *name : {"traceback", "ipaddress", "requests", "pathlib", "os"})
        m.attr(name) = py::module_::import(name);
    // comm is the Common class of keelstone, not a module.
    m.attr("comm") = py::module_::import("quenmark_testlibs.bin.lib.keelstone").attr("Common");
    m.attr("Tallyboard") =
        py::module_::import("quenmark_testlibs.bin.core.Tallyboard").attr("Tallyboard");
    m.attr("S3BackupCmd") = py::module_::import("quenmark_testlibs.bin.lib.s3").attr("S3BackupCmd");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    // Bound here so that the retried wrapping of lookupInf2PrivateIp further down can read it from
    // the module.
    m.attr("ValueNotFoundException") =
        py::module_::import("quenmark_testlibs.bin.core.ValueNotFoundException")
            .attr("ValueNotFoundException");
    m.attr("logging") = py::module_::import("logging");

    // The environment is read once, while the module is imported. Changing the variables later
    // leaves PUBLIC_IP_URL and METADATA_URL as they were, although the attributes themselves can
    // be reassigned.
    py::object environment = m.attr("os").attr("environ");
    // os.environ.get falls back to the built-in address only when the variable is absent, not when
    // it is set.
    m.attr("PUBLIC_IP_URL") = environment.attr("get")(kPublicIpUrlVariable, kPublicIpUrl);
    m.attr("PUBLIC_IP_TIMEOUT") = kPublicIpTimeoutSeconds;
    m.attr("METADATA_URL") = environment.attr("get")(kMetadataUrlVariable, kMetadataUrl);
    m.attr("METADATA_TIMEOUT") = kMetadataTimeoutSeconds;
    // With 2 s between looks, 90 polls let deleteAttachment wait up to about 90 × 2 = 180 s for a
    // detached interface.
    m.attr("DETACH_POLLS") = kDetachPolls;
    m.attr("CLIENT_CONNECTIONS") = kClientConnections;

    // The template's {{spoke_gw_ip}}, {{s3_bucket}} and {{tag}} placeholders are left unfilled
    // here.
    m.attr("user_data_tmp") = user_data_template();
    // The class is built with type(name, bases, namespace). The namespace sets __module__ and
    // __qualname__, so the class reports itself under kModule. Exception is its only base, so an
    // except Exception clause catches it.
    py::dict exception_namespace;
    exception_namespace["__module__"] = kModule;
    exception_namespace["__qualname__"] = "InvalidParameterValueException";
    exception_namespace["__doc__"] =
        "A launch that EC2 refused because the instance profile is not ready yet;\n"
        "createEc2WithRetry tries again on it.";
    m.attr("InvalidParameterValueException") =
        py::module_::import("builtins")
            .attr("type")("InvalidParameterValueException",
                          py::make_tuple(py::handle(PyExc_Exception)), exception_namespace);

    // Parameters given as {name, default} pairs are optional; here profile defaults to None.
    define(m, "start_aws_session", {"assume_role", {"profile", py::none()}}, start_aws_session,
           "Assume the role ARN `assume_role` through STS (session name Quenmark_Workflow) from\n"
           "a session on `profile` (default credentials when None) and return a boto3 session\n"
           "on the temporary credentials. Errors of the profile session and of STS are raised;\n"
           "when the last session cannot be built, logs an ERROR line and returns the text\n"
           "\"The AWS new session attempt has failed\".");
    // getAllEc2InVpc has three kinds of result (list, None, False), so a caller that only tests
    // truthiness cannot tell "none left" from "listing failed".
    define(m, "getAllEc2InVpc", {"ec2_client", "vpc_id"}, get_all_ec2_in_vpc,
           "Return the ids of the VPC's test instances (running, stopped or stopping), or None\n"
           "when there is none (an INFO alert when there are some). A failed listing gives\n"
           "False after an ERROR line and its trace on standard error.");
    define(m, "getEipAllocationId", {"ec2_client", "insId", "public_ip"}, get_eip_allocation_id,
           "Return the allocation id of the Elastic IP `public_ip` of instance `insId`, or None\n"
           "when that address is no allocation of it (an address assigned at launch, say).\n"
           "Other EC2 errors are raised.");
    // The triple comes from test_instance_of above, fed by live_test_instances.
    define(m, "getEc2", {"ec2_client", "subnet_id"}, get_ec2,
           "Find the one test instance of a subnet, ignoring terminated and shutting-down ones.\n"
           "Return (instance id, public IP in the subnet or None, first interface record in\n"
           "another subnet or None), or (None, None, None) after an INFO line when there is\n"
           "none or more than one. EC2 errors are raised.");
    define(m, "createS3Policy", {"iam_client", "args"}, create_s3_policy,
           "Create the IAM policy quenmark-test-ec2-policy (S3 list, get and put) and return\n"
           "its ARN; when it exists, the ARN from args.account or from the account's policies.\n"
           "A dry run creates nothing and returns the ARN it would have (None when unknown).\n"
           "Another refusal ends the run with an ERROR line giving its code, any other error\n"
           "with an ERROR line and its traceback (status 1 both).");
    define(m, "createEc2Role", {"iam_client", "policy_arn"}, create_ec2_role,
           "Create the role quenmark-test-ec2-role that EC2 may assume and attach `policy_arn`.\n"
           "A role that exists is left as it is (INFO alert); another refusal is logged at\n"
           "ERROR and the attach still tried (its error is raised).");
    define(m, "createInstanceProfile", {"iam_client"}, create_instance_profile,
           "Create the instance profile quenmark-test-ec2-instance-profile holding the role\n"
           "quenmark-test-ec2-role. One that exists is left as it is (INFO alert); another\n"
           "refusal is logged at ERROR and the role still added (its error is raised).");
    define(m, "deleteInstanceProfile", {"iam_client"}, delete_instance_profile,
           "Remove the instance profile, then (when exactly one attached policy bears its name)\n"
           "the policy quenmark-test-ec2-policy and the role quenmark-test-ec2-role. Failures of\n"
           "the two profile steps are logged at ERROR; later errors are raised. Returns None.");
    define(m, "deleteKeyPair", {"ec2_client", "keyname", "args"}, delete_key_pair,
           "Delete the tool's key pair `keyname` (found by its Name tag) unless args.dry_run.\n"
           "A failed deletion is logged at ERROR; a failed look-up is raised. Returns None.");
    define(m, "populateTags", {"data", "rt_tags"}, populate_tags,
           "Append one {\"Key\", \"Value\"} entry to the list `data` per comma-separated pair of\n"
           "`rt_tags` (items not trimmed). An odd item count raises IndexError after the\n"
           "whole pairs. Returns None.");
    define(m, "createKeyPair", {"ec2_client", "s3_client", "vpcId", "args"}, create_key_pair,
           "Return the name of the VPC's key pair quenmark-test-ec2-key-pair-<vpcId>, creating\n"
           "it (unless it exists or args.dry_run) with its private key written owner-only to\n"
           "<args.backup_folder>/<name>.pem and copied to args.s3_bucket when given. A key file\n"
           "path that is a symbolic link, a failed look-up or creation end the run (ERROR\n"
           "line, status 1).");
    const char *launch_doc =
        "Launch one instance with the run_instances request `data` and return its id. While\n"
        "the instance profile is not ready (InvalidParameterValue) the launch is tried again\n"
        "10 s later, 6 times in all; the last refusal is logged at ERROR and raised as\n"
        "InvalidParameterValueException. Any other failure gives None after an ERROR line.";
    // The launch retried while the instance profile is not ready; a refusal that
    // outlasts the retries is logged as an error on its way to the caller.
    py::object launch = retried(m, "createEc2WithRetry", {"ec2_client", "data"}, create_ec2_attempt,
                                "InvalidParameterValueException", 10, 6, launch_doc);
    // The retried launch is not stored under its own name. Instead createEc2WithRetry is bound to
    // a body that captures the retried callable by value and hands it to create_ec2_with_retry.
    // Both share launch_doc. With tries 6 and delay 10, five pauses give up to 50 s of waiting.
    define(
        m, "createEc2WithRetry", {"ec2_client", "data"},
        [launch](const qmk::interop::Args &a) { return create_ec2_with_retry(a, launch); },
        launch_doc);
    // __wrapped__ lets inspect.unwrap and similar tools reach the retried launch from the public
    // function, and lets it be called directly.
    m.attr("createEc2WithRetry").attr("__wrapped__") = launch;
    define(m, "deduceTag", {"args", {"test_config", py::none()}}, deduce_tag,
           "Return the run tag of a test: test_config[\"gw_name\"] + \"-\" + args.tag for an\n"
           "entry, \"-\" + args.tag without one (an empty or None tag counts as \"\").");
    define(m, "getAMIByName", {"ec2_client", "args"}, get_ami_by_name,
           "Return the id of the first public Amazon image named args.image; none ends the run\n"
           "(ERROR line, status 1).");
    define(m, "getAMI", {"ssm_client", "args"}, get_ami,
           "Return the image id of the first latest-Amazon-Linux SSM parameter whose name ends\n"
           "with args.image; none ends the run (ERROR line, status 1).");
    define(m, "associateEIP", {"ec2_client", "networkInfId", "args"}, associate_eip,
           "Allocate a tagged Elastic IP and associate it with the interface `networkInfId`\n"
           "(nothing in a dry run). An address that cannot be associated is released again\n"
           "after an ERROR line (a failed release adds one that it is still allocated), and the\n"
           "association's error raised. Returns None.");
    define(m, "releaseEIP", {"ec2_client", "eip", "eipAllocIp", "insId", "args"}, release_eip,
           "Release the allocation `eipAllocIp` (only logged in a dry run). Returns None; EC2\n"
           "errors are raised.");
    // None here covers both "no such group" and "query refused"; only the InvalidGroup.NotFound
    // refusal leaves an ERROR line.
    define(m, "getSgId", {"ec2_client", "vpc_id", "sg_name"}, get_sg_id,
           "Return the id of the VPC's security group `sg_name`, or None when there is none or\n"
           "EC2 refused the query (an ERROR line for InvalidGroup.NotFound).");
    define(m, "getNetworkInterfaces", {"ec2_client", "vpc_id"}, get_network_interfaces,
           "Return the VPC's detached interfaces tagged quenmark-test-ec2-network-interface (a\n"
           "new empty list when none). A failed listing gives [] after an ERROR line.");
    define(m, "createSG", {"ec2_client", "vpc_id", "args"}, create_sg,
           "Return the id of the VPC's group quenmark-test-ec2-sg, creating it when missing with\n"
           "SSH admitted from this machine's public IPv4 address (asked from PUBLIC_IP_URL within\n"
           "PUBLIC_IP_TIMEOUT s). None in a dry run without the group. No IPv4 address from the\n"
           "echo service, or a failed creation (the group is then deleted again), ends the run\n"
           "(ERROR line, status 1).");
    // An empty parameter list makes it callable as get_aws_metadata(); the address and time limit
    // come from the module attributes named in its doc.
    define(m, "get_aws_metadata", {}, get_aws_metadata,
           "Return this EC2 instance's identity document (accountId, region ...) from\n"
           "METADATA_URL: a session token is asked for first, each request within\n"
           "METADATA_TIMEOUT s. A reply other than 200 or a service out of reach ends the run\n"
           "(status 1).");
    define(m, "getPemKeyFromSSM", {"ssm_client", "pemkey", "args"}, get_pem_key_from_ssm,
           "Write the decrypted SSM parameter `pemkey` to the file args.key_name, owner-only\n"
           "from the start; the key is never logged. A symbolic link at that path ends the run\n"
           "(ERROR line, status 1); SSM errors are raised. Returns None.");
    define(m, "getVpcId", {"ec2_client", "subnet_id"}, get_vpc_id,
           "Return the VPC id of a subnet; a failed look-up ends the run (status 1).");
    define(m, "createPrivateInfSG", {"ec2_client", "vpc_id", "args"}, create_private_inf_sg,
           "Return the id of the VPC's group quenmark-test-ec2-private-interface-sg, creating\n"
           "it when missing (None in a dry run). A failed creation ends the run (status 1).");
    define(m, "deleteSG", {"ec2_client", "sgId", "args"}, delete_sg,
           "Delete the security group `sgId` unless args.dry_run; a failure is logged at ERROR.\n"
           "Returns None.");
    define(m, "createNetworkfInterface",
           {"ec2_client", "instance_id", "subnet_id", "sg_id", "args"}, create_network_interface,
           "Create a tagged interface in `subnet_id` with the group `sg_id` and attach it to\n"
           "the instance at device index 1 (only logged in a dry run). A failed creation ends\n"
           "the worker (status 1). Returns None.");
    define(m, "deleteAttachment", {"ec2_client", "attachment_id", "subnet_id", "args"},
           delete_attachment,
           "Detach the interface attachment `attachment_id` and wait (DETACH_POLLS looks, 2 s\n"
           "apart) until the subnet's test instance no longer lists it; failures are logged at\n"
           "ERROR. Only logs with None or in a dry run. Returns None.");
    define(m, "deleteNetworkInterface", {"ec2_client", "network_interface_id", "args"},
           delete_network_interface,
           "Delete the interface `network_interface_id` (nothing with None, only logged in a\n"
           "dry run); a failure is logged at ERROR. Returns None.");
    // Every parameter after args defaults to None, so a call may pass only the seven required
    // ones.
    define(m, "createEc2",
           {"ec2_client",
            "iam_client",
            "ami",
            "gw_subnet_id",
            "private_subnet_id",
            "spoke_gw_ip",
            "args",
            {"test_config", py::none()},
            {"sg_id", py::none()},
            {"sg_id_private_inf", py::none()},
            {"instance_profile", py::none()},
            {"key_name", py::none()}},
           create_ec2,
           "Make sure the gateway subnet holds one test instance (reused, or launched unless in\n"
           "a dry run), give it a public address and a second interface in the private subnet,\n"
           "and record ec2_ip and ec2_2nd_private_ip in the entry `test_config`. A subnet with\n"
           "two or more test instances is skipped after an ERROR line. Returns None.");
    // Unlike createEc2WithRetry, the retried function itself is the module attribute. Each call
    // makes up to 6 attempts with five 2 s pauses, about 10 s, before the last
    // ValueNotFoundException escapes.
    m.attr("lookupInf2PrivateIp") =
        retried(m, "lookupInf2PrivateIp", {"ec2_client", "insId", "test_config"},
                lookup_inf2_private_ip_attempt, "ValueNotFoundException", 2, 6,
                "Record in test_config[\"ec2_2nd_private_ip\"] the first address of the instance\n"
                "inside test_config[\"private_subnet_cidr\"]; tried 6 times, 2 s apart, before\n"
                "ValueNotFoundException is raised. Returns None.");
    define(m, "deleteEc2", {"ec2_client", "iam_client", "subnet_id", "args"}, delete_ec2,
           "Remove the subnet's test instance: its second interface, the instance (waited for\n"
           "until terminated) and, with args.eip, its Elastic IP. Only logs in a dry run.\n"
           "Errors are raised. Returns None.");
    define(m, "deployEc2s", {"ec2_client", "s3_client", "iam_client", "ami", "args"}, deploy_ec2s,
           "The deploy run: checks that args.output_test_config is given and can be written,\n"
           "reads args.test_config, makes or reuses the VPC's groups, key pair and\n"
           "(args.ec2_role \"default\") IAM objects, runs createEc2 on one thread per usable\n"
           "entry and writes the extended entries to\n"
           "args.output_test_config. A worker that fails is logged at ERROR with its subnet.\n"
           "Returns None; set-up failures end the run (status 1), and so does a final write\n"
           "that fails, after ERROR lines naming each entry's instance and addresses.");
    define(m, "terminateEc2s", {"ec2_client", "iam_client", "args"}, terminate_ec2s,
           "The revert run: runs deleteEc2 on one thread per usable entry, then removes the\n"
           "VPC's groups, left-over interfaces and key pair when no test instance is left (in a\n"
           "dry run it only logs); instances left are named in an ERROR line. Returns None.");
    define(m, "getS3TestResults", {"s3_client", "args"}, get_s3_test_results,
           "Fetch and log the result- and log- objects of the run tag from args.s3_bucket, for\n"
           "args.private_subnet_id or each entry of args.test_config; return 0 when every\n"
           "result reads PASS, else 1 (S3 errors are logged at INFO and count as failures).");
    // main takes no parameters and, per its doc, ends with the run status as exit code instead of
    // returning a value.
    define(m, "main", {}, run_main,
           "The launchery command: parse the options, refuse an empty, absolute or dot-led\n"
           "--backup_folder, set up the log there, deploy (or --revert) and exit with the run\n"
           "status: 0, 40 after an ERROR line, 1 for a refused option or set-up failure (AWS\n"
           "out of reach included: one ERROR line), 2 for a usage error.");
}
