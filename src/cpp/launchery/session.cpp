// AWS sessions of the tool: the assumed-role session, and the workflow account's
// instance-identity document and stored private key.
#include "assumed_role/assumed_role.hpp"
#include "common.hpp"

namespace qmk::launchery {

py::object start_aws_session(const Args &a) {
    py::object started = assumed_role::start(global("boto3").attr("Session"), a["assume_role"],
                                             a["profile"], interop::logger(kPackageLogger));
    // The session alone; the failure text as it is.
    if (py::isinstance<py::str>(started))
        return started;
    return started[py::int_(0)];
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
