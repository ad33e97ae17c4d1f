// AWS sessions of the tool: the assumed-role session, and the workflow account's
// instance-identity document and stored private key.
#include "assumed_role/assumed_role.hpp"
#include "common.hpp"

namespace qmk::launchery {

py::object assumed_session(const py::handle &role_arn, const py::handle &profile,
                           const py::handle &region) {
    py::object started = assumed_role::start(global("boto3").attr("Session"), role_arn, profile,
                                             interop::logger(support::kPackageLogger), region);
    // The session alone; the failure text as it is.
    if (py::isinstance<py::str>(started))
        return started;
    return started[py::int_(0)];
}

std::optional<std::string> unreachable_aws(const py::error_already_set &error) {
    py::object botocore = py::module_::import("botocore.exceptions");
    auto is = [&](const char *name) { return error.matches(botocore.attr(name)); };
    const std::string what = text_of(error.value());
    if (is("NoRegionError"))
        return std::string("no AWS region: give --region, or set one in the profile (region = "
                           "in the AWS config file) or in AWS_DEFAULT_REGION");
    if (is("NoCredentialsError") || is("PartialCredentialsError"))
        return "no AWS credentials (" + what +
               "): give --profile naming a profile that has them, or set AWS_ACCESS_KEY_ID and "
               "AWS_SECRET_ACCESS_KEY";
    if (is("ProfileNotFound"))
        return what + ": give a --profile that the AWS config or credentials file defines";
    if (is("EndpointConnectionError") || is("ConnectTimeoutError"))
        return "AWS cannot be reached: " + what +
               ": check the network, or AWS_ENDPOINT_URL when a local endpoint stands in";
    const auto code = interop::client_error_code(error);
    if (code && (*code == "InvalidClientTokenId" || *code == "AuthFailure" ||
                 *code == "UnrecognizedClientException" || *code == "ExpiredToken"))
        return "AWS refused the credentials: " + what +
               ": give --profile or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY of a valid key";
    return std::nullopt;
}

py::object start_aws_session(const Args &a) {
    return assumed_session(a["assume_role"], a["profile"], py::none());
}

namespace {

constexpr const char *kTokenPath = "/latest/api/token";
constexpr const char *kIdentityPath = "/latest/dynamic/instance-identity/document";
constexpr const char *kTokenHeader = "X-aws-ec2-metadata-token";
constexpr const char *kTokenLifetimeHeader = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr const char *kTokenLifetimeSeconds = "21600";

// One request to the metadata service within METADATA_TIMEOUT seconds; a reply
// other than 200 ends the run (status 1).
py::object metadata_request(const Log &log, const char *method, const char *path,
                            const py::dict &headers) {
    const std::string url = text_of(global("METADATA_URL")) + path;
    py::object reply;
    try {
        reply = global("requests")
                    .attr(method)(url, py::arg("headers") = headers,
                                  py::arg("timeout") = global("METADATA_TIMEOUT"));
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.error(kError + "the instance metadata service " + url +
                  " cannot be reached (give the account and region in --workflow_account_role "
                  "outside EC2): " +
                  text_of(e.value()));
        interop::exit(1);
    }
    if (!equals(reply.attr("status_code"), py::int_(200))) {
        log.info("  **Error** failed to deduce workflow account number from meta data");
        interop::exit(1);
    }
    return reply;
}

} // namespace

py::object get_aws_metadata(const Args &) {
    const Log log;
    py::dict lifetime;
    lifetime[kTokenLifetimeHeader] = kTokenLifetimeSeconds;
    py::object token = metadata_request(log, "put", kTokenPath, lifetime).attr("text");
    py::dict with_token;
    with_token[kTokenHeader] = token;
    return metadata_request(log, "get", kIdentityPath, with_token).attr("json")();
}

py::object get_pem_key_from_ssm(const Args &a) {
    const Log log;
    py::object pemkey = a["pemkey"];
    log.info(join({py::str("- Download pem key "), pemkey, py::str(" from SSM")}));
    py::object key_file = a["args"].attr("key_name");
    if (py::bool_(global("os").attr("path").attr("islink")(key_file)))
        refuse_linked_key_file(key_file);
    py::object reply = a["ssm_client"].attr("get_parameter")(py::arg("Name") = pemkey,
                                                             py::arg("WithDecryption") = true);
    py::object key = reply["Parameter"]["Value"];
    write_owner_only(key_file, {key});
    return py::none();
}

} // namespace qmk::launchery
