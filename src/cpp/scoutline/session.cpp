// The finder's assumed-role session (the result is cached by module.cpp).
#include "assumed_role/assumed_role.hpp"
#include "scoutline.hpp"

namespace qmk::scoutline {

py::object start_aws_session(const Args &a) {
    return assumed_role::start(global("boto3").attr("Session"), a["assume_role"], a["profile"],
                               interop::logger(support::kPackageLogger));
}

} // namespace qmk::scoutline
