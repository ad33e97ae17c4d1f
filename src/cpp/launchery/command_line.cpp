// main(): the options of launchery, its log set-up and checks, its AWS sessions
// and clients, the deploy or revert run, the log upload and the exit status.
#include "common.hpp"
#include "interop/checks.hpp"

namespace qmk::launchery {

namespace {

struct Option {
    const char *name;
    const char *help;
    enum Kind { Value, Flag, Required } kind = Value;
    const char *default_value = nullptr;
};

const Option kOptions[] = {
    {"--revert", "revert the operation", Option::Flag},
    {"--dry_run", "Dry run deploy test ec2 logic and show what will be done", Option::Flag},
    {"--account", "account"},
    {"--region", "region"},
    {"--private_subnet_id", "private subnet ID"},
    {"--key_name", "key name"},
    {"--s3_bucket", "s3 bucket name"},
    {"--assume_role", "Specify the role used to deploy EC2 in the account"},
    {"--profile", "Specify the AWS Credentials profile used to deploy EC2 in the account"},
    {"--ec2_role", "Specify the role to assign to the EC2"},
    {"--test_config", "specify input test config file", Option::Required},
    {"--output_test_config", "specify output test config file"},
    {"--tag_resource", "tag created resources, e.g., sg, vm"},
    {"--instance_type", "instance type, default to t3.micro", Option::Value, "t3.micro"},
    {"--image", "VM image name, default to al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64",
     Option::Value, kDefaultImage},
    {"--workflow_account_role",
     "specify workflow account <role>,<number>,<region> where account number and region are "
     "optional"},
    {"--backup_folder", "specify a local folder for storing the VPC specific key-pair",
     Option::Required},
    {"--eip", "Use EIP", Option::Flag},
};

py::object parse_options() {
    py::object parser =
        global("argparse")
            .attr("ArgumentParser")(py::arg("description") = "Deploy test EC2 in test subnets");
    for (const Option &option : kOptions) {
        py::object add = parser.attr("add_argument");
        switch (option.kind) {
        case Option::Flag:
            add(option.name, py::arg("action") = "store_true", py::arg("help") = option.help);
            break;
        case Option::Required:
            add(option.name, py::arg("required") = true, py::arg("help") = option.help);
            break;
        case Option::Value:
            if (option.default_value)
                add(option.name, py::arg("default") = option.default_value,
                    py::arg("help") = option.help);
            else
                add(option.name, py::arg("help") = option.help);
            break;
        }
    }
    return parser.attr("parse_args")();
}

// A session operation that gave its failure text (logged at ERROR) leaves nothing
// to make clients from: the run ends with status 1.
py::object require_session(const py::object &session) {
    if (py::isinstance<py::str>(session))
        interop::exit(1);
    return session;
}

py::object profile_session(const py::handle &args) {
    return global("boto3").attr("Session")(py::arg("profile_name") = args.attr("profile"));
}

// Step 8 of a deploy run: the S3 client, from the workflow account when one is
// named (which may also supply the key file of --key_name), else from the profile.
py::object workflow_clients(const Log &log, const py::handle &args) {
    py::object workflow_role = args.attr("workflow_account_role");
    if (!py::bool_(workflow_role))
        return profile_session(args).attr("client")("s3");
    WorkflowRole parsed = parse_workflow_role(text_of(workflow_role));
    if (!parsed.account) {
        py::object document = call("get_aws_metadata");
        parsed.account = text_of(document["accountId"]);
        parsed.region = text_of(document["region"]);
    }
    const std::string arn = role_arn(*parsed.account, parsed.role);
    log.info("- Use role " + arn + " for SSM access");
    py::object region = args.attr("region");
    py::object session = require_session(assumed_session(
        py::str(arn), args.attr("profile"), region.is_none() ? py::str(*parsed.region) : region));
    py::object ssm_client = session.attr("client")("ssm", py::arg("region_name") = *parsed.region);
    py::object s3_client = session.attr("client")("s3");
    py::object key_name = args.attr("key_name");
    if (py::bool_(key_name))
        call("getPemKeyFromSSM", ssm_client, py::str(kKeySecretsPath + text_of(key_name)), args);
    return s3_client;
}

// The log as written so far, to the bucket of --s3_bucket when one is given.
void upload_log(const py::handle &s3_client, const py::handle &args) {
    py::object bucket = args.attr("s3_bucket");
    if (py::bool_(bucket))
        call("S3BackupCmd", s3_client, ".", bucket,
             interop::concat(args.attr("backup_folder"), py::str("/log/quenmark_testlibs.log")))
            .attr("uploadAFile")();
}

// Steps 8 to 11 of the run: the AWS sessions and clients, the deploy or revert
// run, the log upload.
void run(const Log &log, const py::object &args) {
    const bool revert = py::bool_(args.attr("revert"));
    py::object s3_client = py::none();
    if (!revert)
        s3_client = workflow_clients(log, args);

    py::object assume_role = args.attr("assume_role");
    py::object region = args.attr("region");
    py::object session =
        py::bool_(assume_role)
            ? require_session(assumed_session(assume_role, args.attr("profile"), region))
            : profile_session(args);
    // The workers share these two clients: one kept connection per worker.
    py::object pool =
        py::module_::import("botocore.config")
            .attr("Config")(py::arg("max_pool_connections") = global("CLIENT_CONNECTIONS"));
    py::object ec2_client =
        session.attr("client")("ec2", py::arg("region_name") = region, py::arg("config") = pool);
    py::object iam_client =
        session.attr("client")("iam", py::arg("region_name") = region, py::arg("config") = pool);

    try {
        if (!revert) {
            py::object ami = call("getAMIByName", ec2_client, args);
            call("deployEc2s", ec2_client, s3_client, iam_client, ami, args);
        } else {
            call("terminateEc2s", ec2_client, iam_client, args);
            if (equals(args.attr("ec2_role"), py::str("default"))) {
                if (py::bool_(args.attr("dry_run")))
                    log.info("- Dry run: instance profile " + kInstanceProfile + ", policy " +
                             kPolicy + " and role " + kRole + " are not deleted");
                else
                    call("deleteInstanceProfile", iam_client);
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_SystemExit))
            throw;
        // A run that a step ended after its ERROR line still leaves its log in the
        // bucket; a failed upload is told, and the run ends as that step decided.
        interop::catching_errors([&] { upload_log(s3_client, args); },
                                 [&](const py::error_already_set &failed) {
                                     log.error(kError +
                                               "log upload failed: " + text_of(failed.value()));
                                 });
        throw;
    }
    upload_log(s3_client, args);
}

} // namespace

py::object run_main(const Args &) {
    py::object args = parse_options();
    py::object backup_folder = args.attr("backup_folder");
    interop::refuse_unusable_backup_folder(backup_folder);
    py::object comm = global("comm");
    comm.attr("initLogLocation")(backup_folder);
    py::list argv = global("sys").attr("argv");
    py::list arguments;
    for (size_t i = 1; i < argv.size(); ++i)
        arguments.append(argv[i]);
    comm.attr("logCommandOptions")(
        interop::concat(py::str("launchery "), py::str(" ").attr("join")(arguments)));
    const Log log;
    global("Globals").attr("dry_run") = args.attr("dry_run");

    py::object tag_resource = args.attr("tag_resource");
    if (!tag_resource.is_none() && !tag_pairs_complete(text_of(tag_resource))) {
        log.info("**Error** incomplete tag_resource pair");
        interop::exit(1);
    }

    try {
        run(log, args);
    } catch (py::error_already_set &e) {
        const auto problem = unreachable_aws(e);
        if (!problem)
            throw;
        log.error(kError + *problem);
        interop::exit(1);
    }
    global("sys").attr("exit")(call("Tallyboard").attr("getStatus")());
    return py::none();
}

} // namespace qmk::launchery
