// The session on an assumed role that the command-line tools open.
#pragma once

#include "interop/interop.hpp"

namespace qmk::assumed_role {

namespace py = pybind11;

inline constexpr const char *kSessionName = "Quenmark_Workflow";
inline constexpr const char *kSessionFailed = "The AWS new session attempt has failed";

// Assumes `role_arn` through STS (session name kSessionName, the service's
// default duration) from a session on `profile`, or on the default credentials
// when it is None, asking STS in `region` (None: the profile's or the
// environment's region), and returns the pair (session on the temporary
// credentials, the reply's Credentials). `session_class` is boto3.Session.
// Errors of the profile session and of STS reach the caller. When the session on
// the temporary credentials cannot be built, logs "  **Error** " + kSessionFailed
// at ERROR on `logger` and returns kSessionFailed in place of the pair. No
// credential value is logged.
py::object start(const py::object &session_class, const py::handle &role_arn,
                 const py::handle &profile, const py::handle &logger,
                 const py::handle &region = py::none());

} // namespace qmk::assumed_role
