/*
 * Opens a session on an assumed role in two steps: a session on the profile, or on the default
 * credentials, asks STS to assume the role, then a second session is built from the temporary
 * credentials in the reply. Only the second step is caught, and an ordinary error there becomes a
 * logged line and the failure text.
 */
#include "assumed_role.hpp"

#include "interop/checks.hpp"

namespace qmk::assumed_role {

py::object start(const py::object &session_class, const py::handle &role_arn,
                 const py::handle &profile, const py::handle &logger, const py::handle &region) {
    py::object profile_session =
        profile.is_none() ? session_class() : session_class(py::arg("profile_name") = profile);
    py::object sts = region.is_none()
                         ? profile_session.attr("client")("sts")
                         : profile_session.attr("client")("sts", py::arg("region_name") = region);
    py::object reply = sts.attr("assume_role")(py::arg("RoleArn") = role_arn,
                                               py::arg("RoleSessionName") = kSessionName);
    py::object credentials = reply["Credentials"];
    try {
        py::object session =
            session_class(py::arg("aws_access_key_id") = credentials["AccessKeyId"],
                          py::arg("aws_secret_access_key") = credentials["SecretAccessKey"],
                          py::arg("aws_session_token") = credentials["SessionToken"]);
        return py::make_tuple(session, credentials);
    } catch (py::error_already_set &e) {
        // Only ordinary exceptions are reported here; SystemExit and KeyboardInterrupt are
        // rethrown unchanged.
        if (!interop::is_exception(e))
            throw;
        interop::log_error(logger, kSessionFailed);
        return py::str(kSessionFailed);
    }
}

} // namespace qmk::assumed_role
