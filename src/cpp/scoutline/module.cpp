// The module scoutline: its imports, the cached start_aws_session and main.
#include "scoutline.hpp"

namespace py = pybind11;

namespace {

// One name the module body binds: the module `module`, or its member `member`.
struct Import {
    const char *name;
    const char *module;
    // Null binds the imported module itself under name; otherwise the module's attribute member is
    // bound, as comm is bound to Common of keelstone.
    const char *member = nullptr;
};

// In the order the module body imports them.
const Import kImports[] = {
    {"argparse", "argparse"},
    {"boto3", "boto3"},
    {"getpass", "getpass"},
    {"json", "json"},
    {"os", "os"},
    {"requests", "requests"},
    {"sys", "sys"},
    {"time", "time"},
    {"datetime", "datetime", "datetime"},
    {"cached", "cachetools", "cached"},
    {"TTLCache", "cachetools", "TTLCache"},
    {"traceback", "traceback"},
    {"IPNetwork", "netaddr", "IPNetwork"},
    {"pathlib", "pathlib"},
    {"Nat", "quenmark_testlibs.bin.lib.nat", "Nat"},
    {"Spoke", "quenmark_testlibs.bin.lib.spoke", "Spoke"},
    {"get_quenmark_cid", "quenmark_testlibs.bin.lib.tokenry", "get_quenmark_cid"},
    {"comm", "quenmark_testlibs.bin.lib.keelstone", "Common"},
    {"Tallyboard", "quenmark_testlibs.bin.core.Tallyboard", "Tallyboard"},
    {"Globals", "quenmark_testlibs.bin.core.Globals", "Globals"},
    {"logging", "logging"},
};

// One entry only: a call with other arguments evicts the stored session, so just the latest way of
// calling stays cached.
constexpr int kCacheEntries = 1;

const char *kModuleDoc =
    "The scoutline tool: finds the subnets to test in a VPC and writes them as the\n"
    "test configuration file that launchery deploys from.\n\n"
    "Run it as the command scoutline (main()); scoutline --help lists its options.\n"
    "The sub-command spoke asks the controller for a spoke gateway and its HA peer,\n"
    "natgw asks EC2 for the VPC's public NAT gateways.";

const char *kStartAwsSessionDoc =
    "Assumes the IAM role assume_role (session name Quenmark_Workflow) from the\n"
    "named AWS profile, or the default credentials when profile is None, and\n"
    "returns (session on the temporary credentials, the STS Credentials). The\n"
    "result is kept 1200 s per way of calling. When the new session cannot be\n"
    "built, logs an ERROR line and returns \"The AWS new session attempt has\n"
    "failed\"; errors of the profile and of STS reach the caller.";

const char *kMainDoc =
    "Runs the scoutline command line (sys.argv) and ends the process with its exit\n"
    "status: 0 when done or when the output file already exists, 40 when an ERROR\n"
    "was logged during the search, 1 for a setup that cannot work (one ERROR line\n"
    "says what to mend), 2 for a command line the parser refuses.";

} // namespace

QMK_MODULE(scoutline, m) {
    using namespace qmk::scoutline;
    m.doc() = kModuleDoc;
    // Imported in table order; an import that fails raises out of module initialisation.
    for (const Import &item : kImports) {
        py::module_ module = py::module_::import(item.module);
        m.attr(item.name) = item.member ? py::object(module.attr(item.member)) : module;
    }
    // Turns off urllib3's warnings, as reached through requests, for the whole process.
    m.attr("requests").attr("packages").attr("urllib3").attr("disable_warnings")();

    // Uses the TTLCache bound by the loop above, so it must come after it; entries expire after
    // kCacheSeconds.
    py::object cache = m.attr("TTLCache")(py::arg("maxsize") = kCacheEntries,
                                          py::arg("ttl") = qmk::support::kCacheSeconds);
    // cachetools' cached wraps the function, so a call with the same arguments within the time to
    // live returns the stored result, failure text included, without calling STS again.
    m.attr("start_aws_session") = m.attr("cached")(cache)(qmk::interop::make_function(
        kModule, "start_aws_session", {"assume_role", {"profile", py::none()}}, start_aws_session,
        {}, std::string(kStartAwsSessionDoc)));
    // main takes no parameters; parse_command_line reads sys.argv itself.
    m.attr("main") =
        qmk::interop::make_function(kModule, "main", {}, main_run, {}, std::string(kMainDoc));
}
