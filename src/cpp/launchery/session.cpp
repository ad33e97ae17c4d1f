// AWS sessions of the tool: the assumed-role session, and the workflow account's
// instance-identity document and stored private key.
#include "assumed_role/assumed_role.hpp"
#include "assumed_role/aws_problems.hpp"
#include "common.hpp"

namespace qmk::launchery {

// Builds the session with assumed_role::start, which is given boto3.Session as the factory, the
// role and profile, and the package logger; region may be None, as start_aws_session passes it.
py::object assumed_session(const py::handle &role_arn, const py::handle &profile,
                           const py::handle &region) {
    py::object started = assumed_role::start(global("boto3").attr("Session"), role_arn, profile,
                                             interop::logger(support::kPackageLogger), region);
    // The session alone; the failure text as it is.
    if (py::isinstance<py::str>(started))
        return started;
    return started[py::int_(0)];
}

// A non-empty result marks the error as an AWS set-up problem rather than a failed request, with
// the region hint included; Workers in runs.cpp collects task errors that test non-empty here as
// unreachable.
std::optional<std::string> unreachable_aws(const py::error_already_set &error) {
    return assumed_role::aws_setup_problem(
        error, "give --region, or set region in the profile's section of the AWS config file, "
               "or AWS_DEFAULT_REGION");
}

py::object start_aws_session(const Args &a) {
    return assumed_session(a["assume_role"], a["profile"], py::none());
}

namespace {

constexpr const char *kTokenPath = "/latest/api/token";
constexpr const char *kIdentityPath = "/latest/dynamic/instance-identity/document";
constexpr const char *kTokenHeader = "X-aws-ec2-metadata-token";
constexpr const char *kTokenLifetimeHeader = "X-aws-ec2-metadata-token-ttl-seconds";
// The lifetime asked for the session token, in seconds: 21600 is six hours, far longer than the
// two requests that use it.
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
        // Only Exception subclasses become the ERROR line and the exit; others, such as
        // KeyboardInterrupt, propagate unchanged.
        if (!is_exception(e))
            throw;
        log.error(kError + "the instance metadata service " + url +
                  " cannot be reached (give the account and region in --workflow_account_role "
                  "outside EC2): " +
                  text_of(e.value()));
        interop::exit(1);
    }
    // Any status but 200 ends the run, for the token PUT as well as the identity GET, though this
    // line is logged at INFO.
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
    // The token must come first, because the identity request carries it in kTokenHeader.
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
    // Checked before SSM is asked, so a refused path ends the run before the decrypted key is
    // fetched.
    refuse_linked_key_file(key_file);
    py::object reply = a["ssm_client"].attr("get_parameter")(py::arg("Name") = pemkey,
                                                             py::arg("WithDecryption") = true);
    py::object key = reply["Parameter"]["Value"];
    // The key is written as stored, without the trailing newline that create_key_pair adds to its
    // own file.
    write_owner_only(key_file, {key});
    return py::none();
}

} // namespace qmk::launchery
