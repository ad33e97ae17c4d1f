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
constexpr const char *kPublicIpUrlVariable = "LAUNCHERY_PUBLIC_IP_URL";
constexpr double kPublicIpTimeoutSeconds = 10;
constexpr const char *kMetadataUrl = "http://169.254.169.254";
constexpr const char *kMetadataUrlVariable = "LAUNCHERY_METADATA_URL";
constexpr double kMetadataTimeoutSeconds = 5;
// How often deleteAttachment looks (2 s apart) for a detached interface to go.
constexpr int kDetachPolls = 90;

void define(py::module_ &m, const char *name, std::vector<Param> params, qmk::interop::Body body) {
    m.attr(name) = make_function(kModule, name, std::move(params), std::move(body));
}

// `name` wrapped by retry(exception, delay=..., tries=...).
py::object retried(py::module_ &m, const char *name, std::vector<Param> params,
                   qmk::interop::Body body, const char *exception, int delay, int tries) {
    py::object decorator =
        m.attr("retry")(m.attr(exception), py::arg("delay") = delay, py::arg("tries") = tries);
    return decorator(make_function(kModule, name, std::move(params), std::move(body)));
}

} // namespace

QMK_MODULE(launchery, m) {
    for (const char *name : {"boto3", "botocore", "argparse", "json"})
        m.attr(name) = py::module_::import(name);
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("sleep") = py::module_::import("time").attr("sleep");
    m.attr("retry") = py::module_::import("retry").attr("retry");
    m.attr("Template") = py::module_::import("jinja2").attr("Template");
    m.attr("sys") = py::module_::import("sys");
    m.attr("Thread") = py::module_::import("threading").attr("Thread");
    for (const char *name : {"traceback", "ipaddress", "requests", "pathlib", "os"})
        m.attr(name) = py::module_::import(name);
    m.attr("comm") = py::module_::import("quenmark_testlibs.bin.lib.keelstone").attr("Common");
    m.attr("Tallyboard") =
        py::module_::import("quenmark_testlibs.bin.core.Tallyboard").attr("Tallyboard");
    m.attr("S3BackupCmd") = py::module_::import("quenmark_testlibs.bin.lib.s3").attr("S3BackupCmd");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    m.attr("ValueNotFoundException") =
        py::module_::import("quenmark_testlibs.bin.core.ValueNotFoundException")
            .attr("ValueNotFoundException");
    m.attr("logging") = py::module_::import("logging");

    py::object environment = m.attr("os").attr("environ");
    m.attr("PUBLIC_IP_URL") = environment.attr("get")(kPublicIpUrlVariable, kPublicIpUrl);
    m.attr("PUBLIC_IP_TIMEOUT") = kPublicIpTimeoutSeconds;
    m.attr("METADATA_URL") = environment.attr("get")(kMetadataUrlVariable, kMetadataUrl);
    m.attr("METADATA_TIMEOUT") = kMetadataTimeoutSeconds;
    m.attr("DETACH_POLLS") = kDetachPolls;

    m.attr("user_data_tmp") = user_data_template();
    py::dict exception_namespace;
    exception_namespace["__module__"] = kModule;
    exception_namespace["__qualname__"] = "InvalidParameterValueException";
    m.attr("InvalidParameterValueException") =
        py::module_::import("builtins")
            .attr("type")("InvalidParameterValueException",
                          py::make_tuple(py::handle(PyExc_Exception)), exception_namespace);

    define(m, "start_aws_session", {"assume_role", {"profile", py::none()}}, start_aws_session);
    define(m, "getAllEc2InVpc", {"ec2_client", "vpc_id"}, get_all_ec2_in_vpc);
    define(m, "getEipAllocationId", {"ec2_client", "insId", "public_ip"}, get_eip_allocation_id);
    define(m, "getEc2", {"ec2_client", "subnet_id"}, get_ec2);
    define(m, "createS3Policy", {"iam_client", "args"}, create_s3_policy);
    define(m, "createEc2Role", {"iam_client", "policy_arn"}, create_ec2_role);
    define(m, "createInstanceProfile", {"iam_client"}, create_instance_profile);
    define(m, "deleteInstanceProfile", {"iam_client"}, delete_instance_profile);
    define(m, "deleteKeyPair", {"ec2_client", "keyname", "args"}, delete_key_pair);
    define(m, "populateTags", {"data", "rt_tags"}, populate_tags);
    define(m, "createKeyPair", {"ec2_client", "s3_client", "vpcId", "args"}, create_key_pair);
    // The launch retried while the instance profile is not ready; a refusal that
    // outlasts the retries is logged as an error on its way to the caller.
    py::object launch = retried(m, "createEc2WithRetry", {"ec2_client", "data"}, create_ec2_attempt,
                                "InvalidParameterValueException", 10, 6);
    define(m, "createEc2WithRetry", {"ec2_client", "data"},
           [launch](const qmk::interop::Args &a) { return create_ec2_with_retry(a, launch); });
    m.attr("createEc2WithRetry").attr("__wrapped__") = launch;
    define(m, "deduceTag", {"args", {"test_config", py::none()}}, deduce_tag);
    define(m, "getAMIByName", {"ec2_client", "args"}, get_ami_by_name);
    define(m, "getAMI", {"ssm_client", "args"}, get_ami);
    define(m, "associateEIP", {"ec2_client", "networkInfId", "args"}, associate_eip);
    define(m, "releaseEIP", {"ec2_client", "eip", "eipAllocIp", "insId", "args"}, release_eip);
    define(m, "getSgId", {"ec2_client", "vpc_id", "sg_name"}, get_sg_id);
    define(m, "getNetworkInterfaces", {"ec2_client", "vpc_id"}, get_network_interfaces);
    define(m, "createSG", {"ec2_client", "vpc_id", "args"}, create_sg);
    define(m, "get_aws_metadata", {}, get_aws_metadata);
    define(m, "getPemKeyFromSSM", {"ssm_client", "pemkey", "args"}, get_pem_key_from_ssm);
    define(m, "getVpcId", {"ec2_client", "subnet_id"}, get_vpc_id);
    define(m, "createPrivateInfSG", {"ec2_client", "vpc_id", "args"}, create_private_inf_sg);
    define(m, "deleteSG", {"ec2_client", "sgId", "args"}, delete_sg);
    define(m, "createNetworkfInterface",
           {"ec2_client", "instance_id", "subnet_id", "sg_id", "args"}, create_network_interface);
    define(m, "deleteAttachment", {"ec2_client", "attachment_id", "subnet_id", "args"},
           delete_attachment);
    define(m, "deleteNetworkInterface", {"ec2_client", "network_interface_id", "args"},
           delete_network_interface);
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
           create_ec2);
    m.attr("lookupInf2PrivateIp") =
        retried(m, "lookupInf2PrivateIp", {"ec2_client", "insId", "test_config"},
                lookup_inf2_private_ip_attempt, "ValueNotFoundException", 2, 6);
    define(m, "deleteEc2", {"ec2_client", "iam_client", "subnet_id", "args"}, delete_ec2);
    define(m, "deployEc2s", {"ec2_client", "s3_client", "iam_client", "ami", "args"}, deploy_ec2s);
    define(m, "terminateEc2s", {"ec2_client", "iam_client", "args"}, terminate_ec2s);
    define(m, "getS3TestResults", {"s3_client", "args"}, get_s3_test_results);
    define(m, "main", {}, run_main);
}
