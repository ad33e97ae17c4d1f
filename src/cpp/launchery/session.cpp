// AWS sessions of the tool: the assumed-role session, and the workflow account's
// instance-identity document and stored private key.
#include "common.hpp"

namespace qmk::launchery {

py::object start_aws_session(const Args &a) {
    const Log log;
    py::object session_class = global("boto3").attr("Session");
    py::object profile = a["profile"];
    py::object profile_session =
        profile.is_none() ? session_class() : session_class(py::arg("profile_name") = profile);
    py::object role_arn = a["assume_role"];
    py::object sts = profile_session.attr("client")("sts");
    py::object response = sts.attr("assume_role")(py::arg("RoleArn") = role_arn,
                                                  py::arg("RoleSessionName") = kSessionName);
    py::object credentials = response["Credentials"];
    try {
        py::object key_id = credentials["AccessKeyId"];
        py::object secret = credentials["SecretAccessKey"];
        py::object token = credentials["SessionToken"];
        return session_class(py::arg("aws_access_key_id") = key_id,
                             py::arg("aws_secret_access_key") = secret,
                             py::arg("aws_session_token") = token);
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log.error(kError + kSessionFailed);
        return py::str(kSessionFailed);
    }
}

py::object get_aws_metadata(const Args &) {
    const Log log;
    py::object reply =
        global("requests")
            .attr("get")(global("METADATA_URL"), py::arg("timeout") = global("METADATA_TIMEOUT"));
    if (!equals(reply.attr("status_code"), py::int_(200))) {
        log.info("  **Error** failed to deduce workflow account number from meta data");
        interop::exit(1);
    }
    return reply.attr("json")();
}

py::object get_pem_key_from_ssm(const Args &a) {
    const Log log;
    py::object pemkey = a["pemkey"];
    log.info(join({py::str("- Download pem key "), pemkey, py::str(" from SSM")}));
    py::object reply = a["ssm_client"].attr("get_parameter")(py::arg("Name") = pemkey,
                                                             py::arg("WithDecryption") = true);
    py::object key = reply["Parameter"]["Value"];
    write_owner_only(a["args"].attr("key_name"), {key});
    return py::none();
}

} // namespace qmk::launchery
