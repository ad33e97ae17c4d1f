// The module spoke: registers the class Spoke and its operations.
#include "spoke.hpp"

#include <vector>

namespace py = pybind11;
using qmk::interop::Param;

namespace {

const char *kModuleDoc =
    "Spoke gateways from the controller and the private subnets routed through them.\n\n"
    "Spoke is a gateway's record; its class-level operations ask the controller for\n"
    "a spoke gateway (and its HA peer), map each gateway's interface to the first\n"
    "subnet routed through it in EC2, and write them as the test configuration file\n"
    "at Globals.TEST_CONFIG. Logs on the logger quenmark_testlibs.bin.lib.spoke.";

// The doc string of list_gateway_info; its leading newline and indentation are kept as written.
const char *kListGatewayInfoDoc = R"(
        Lists the controller's gateways (action list_vpcs_summary) and returns the
        reply of the first attempt that got status 200.

        Example
        -------
        >>> response = Spoke.list_gateway_info(
        ...     api_endpoint_url=base_url + "api",
        ...     CID=CID,
        ...     vpc_access_account_name="my-aws-account",
        ... )
        >>> logger.info(json.dumps(response.json(), indent=4))

        Raises QuenmarkException when every attempt failed.
        )";

} // namespace

QMK_MODULE(spoke, m) {
    m.doc() = kModuleDoc;
    // The operations look these attributes up through global, such as json for the reply body and
    // _send_quenmark_api for the request, so they are bound before the class is built.
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("json") = py::module_::import("json");
    m.attr("IPNetwork") = py::module_::import("netaddr").attr("IPNetwork");
    m.attr("_send_quenmark_api") =
        py::module_::import("quenmark_testlibs.bin.lib.wirecall").attr("_send_quenmark_api");
    // Globals carries the output path that scoutline sets in TEST_CONFIG before a search.
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    m.attr("logging") = py::module_::import("logging");

    using namespace qmk::spoke;
    // Parameters shared by both searches: all six are positional and required, with cls first.
    const std::vector<Param> search = {"cls", "args",         "ec2_client", "controller_api_url",
                                       "CID", "spoke_gw_name"};
    // Parameters shared by both queries: a bare name is required and a pair gives a default, so
    // every parameter but cls defaults to empty text.
    const std::vector<Param> query = {
        "cls", {"api_endpoint_url", ""}, {"CID", ""}, {"spoke_gw_name", ""}};
    // Several names here are called back by name elsewhere: checkStatus and createSpoke by the
    // gateway queries, and findHsSpokes and findClassicSpokes by scoutline's run, so renaming one
    // breaks those calls. The defaults of list_gateway_info apply only to direct Python calls.
    // gateway_listing passes every value except keyword_for_log explicitly.
    qmk::interop::ClassBuilder(m, "Spoke")
        .doc("The record of one spoke gateway: its name, addresses, own subnet and transit\n"
             "gateway, and the private subnets routed through it.")
        .method("__init__", {"self"}, init, "An empty record: every field empty text, no subnets.")
        .method("isDefined", {"self"}, is_defined,
                "True when the record has a private address or a transit gateway name.")
        .method("checkStatus", {"self"}, check_status,
                "Logs the record's state: an ERROR line when it has no private address,\n"
                "else at INFO whether it is attached to a transit gateway. Returns None.")
        .method("toDict", {"self"}, to_dict,
                "The record as a test configuration entry (seven keys, in file order);\n"
                "raises IndexError when no private subnet was found.")
        .classmethod("list_gateway_info",
                     {"cls",
                      {"api_endpoint_url", ""},
                      {"CID", ""},
                      {"vpc_access_account_name", ""},
                      {"orx_gw_only", "no"},
                      {"gw_name", py::none()},
                      {"keyword_for_log", "qmk-migration-function---"}},
                     list_gateway_info, std::string(kListGatewayInfoDoc))
        .classmethod("getSpokeInfo", query, get_spoke_info,
                     "The named gateway's record and, when the controller reports one, its HA\n"
                     "peer's: a list of one or two Spoke. An empty list when the controller\n"
                     "reports a failure (logged at ERROR) or knows no such gateway; the empty\n"
                     "text after any other error (logged at ERROR).")
        .classmethod("createSpoke", {"cls", "info"}, create_spoke,
                     "A Spoke made from one gateway record of the controller (its status\n"
                     "logged by checkStatus); raises KeyError for a missing member.")
        .classmethod("getHsSpokeInfo", query, get_hs_spoke_info,
                     "Every gateway of a horizontally scaled spoke: a list of Spoke, empty when\n"
                     "the controller reports a failure or after an error (logged at ERROR,\n"
                     "traceback on standard error).")
        .classmethod("findClassicSpokes", search, find_classic_spokes,
                     "Writes the test configuration file for the named spoke gateway and its\n"
                     "'-hagw' peer: one entry per gateway interface with the first subnet\n"
                     "routed through it. A failure is logged at ERROR with its traceback on\n"
                     "standard error, and no file is written. Returns None.")
        .classmethod("findHsSpokes", search, find_hs_spokes,
                     "findClassicSpokes for every gateway of a horizontally scaled spoke.")
        .build();
}
