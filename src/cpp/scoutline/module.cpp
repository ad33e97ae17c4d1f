// scoutline: finds the subnets to test in a VPC, behind a spoke gateway (asking
// the controller) or behind the VPC's public NAT gateways (asking EC2), and has
// them written as the test configuration file below the backup folder.
#include "assumed_role/assumed_role.hpp"
#include "assumed_role/aws_problems.hpp"
#include "command_line.hpp"
#include "interop/interop.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using qmk::interop::Args;

namespace {

constexpr const char *kModule = "quenmark_testlibs.bin.scoutline";
constexpr const char *kPackageLogger = "quenmark_testlibs";
constexpr int kCacheEntries = 1;
constexpr int kCacheSeconds = 1200;
// What get_quenmark_cid returns in place of a session id when the login fails.
constexpr const char *kLoginFailed = "Login failed";

py::object global(const char *name) {
    return qmk::interop::module_global(kModule, name);
}

std::string text_of(const py::handle &value) {
    return py::str(value).cast<std::string>();
}

// ---- the assumed-role session ----

py::object start_aws_session(const Args &a) {
    return qmk::assumed_role::start(global("boto3").attr("Session"), a["assume_role"], a["profile"],
                                    qmk::interop::logger(kPackageLogger));
}

// ---- the command line ----

void add_options(py::object parser, const std::vector<qmk::scoutline::Option> &options) {
    for (const auto &option : options) {
        py::dict settings;
        settings["help"] = option.help;
        if (option.flag) {
            settings["action"] = "store_true";
        } else {
            if (option.required)
                settings["required"] = true;
            if (option.default_value)
                settings["default"] = option.default_value;
        }
        parser.attr("add_argument")(option.name, **settings);
    }
}

std::vector<std::string> spoke_option_strings() {
    std::vector<std::string> names = {"-h", "--help"};
    for (const auto &option : qmk::scoutline::spoke_options())
        names.emplace_back(option.name);
    return names;
}

// The parser's error report shows the words of the command line it refused; the
// password given on it never shows there.
void mask_errors(py::object parser, std::vector<std::string> passwords) {
    py::object report = qmk::interop::make_function(
        kModule, "error", {"self", "message"},
        [passwords](const Args &call) {
            const std::string message = qmk::scoutline::mask_values(
                text_of(call["message"]), passwords, qmk::interop::kPasswordMask);
            return global("argparse").attr("ArgumentParser").attr("error")(call["self"], message);
        },
        "ArgumentParser.error");
    parser.attr("error") = py::module_::import("types").attr("MethodType")(report, parser);
}

struct CommandLine {
    py::object args;
    std::string echo;
};

CommandLine parse_command_line() {
    using namespace qmk::scoutline;
    py::object argparse = global("argparse");
    py::object parser = argparse.attr("ArgumentParser")(py::arg("description") =
                                                            "find subnet with spoke gw inside");
    add_options(parser, common_options());
    py::object subparsers = parser.attr("add_subparsers")(py::arg("dest") = "subparser_name");
    py::object spoke =
        subparsers.attr("add_parser")("spoke", py::arg("help") = "search subnet with spoke");
    add_options(spoke, spoke_options());
    py::object natgw =
        subparsers.attr("add_parser")("natgw", py::arg("help") = "search subnet with natgw");

    py::list argv = global("sys").attr("argv")[py::slice(1, std::nullopt, std::nullopt)];
    std::vector<std::string> words;
    for (py::handle word : argv)
        words.push_back(word.cast<std::string>());
    const size_t abbreviation = shortest_abbreviation(kPasswordOption, spoke_option_strings());
    // A refused command line may hold the password under an abbreviation the
    // parser finds ambiguous or does not know here, and shows it in its report.
    const auto passwords = option_values(words, kPasswordOption, kShortestLongOption);
    for (const py::object &p : {parser, spoke, natgw})
        mask_errors(p, passwords);

    CommandLine line{parser.attr("parse_args")(argv), "scoutline"};
    for (const std::string &word :
         mask_option_values(words, kPasswordOption, abbreviation, qmk::interop::kPasswordMask))
        line.echo += " " + word;
    return line;
}

// ---- the run ----

[[noreturn]] void stop(const std::string &message) {
    qmk::interop::raise(py::module_::import("builtins").attr("SystemExit")(message));
}

// Ends the process with the run status: 0, or 40 once an ERROR record was logged.
[[noreturn]] void exit_with_run_status() {
    qmk::interop::exit(global("Tallyboard")().attr("getStatus")().cast<int>());
}

// Logs "  **Error** " and the text at ERROR and ends the run with status 1.
[[noreturn]] void fail_run(const std::string &text) {
    qmk::interop::logger(kPackageLogger).attr("error")("  **Error** " + text);
    qmk::interop::exit(1);
}

// Logs in to the controller and gives the session id. A failed login, and a
// controller that cannot be reached, end the run with status 1 and one ERROR
// line, so a failure text never reaches a search as a session id.
py::object log_in(const py::object &controller_ip, const py::object &username,
                  const py::object &password) {
    const std::string address = text_of(controller_ip);
    py::object cid;
    try {
        cid = global("get_quenmark_cid")(controller_ip, username, password);
    } catch (py::error_already_set &e) {
        const std::optional<std::string> problem = qmk::assumed_role::explained(
            e, "requests.exceptions",
            {{"SSLError", "The certificate of the controller " + address + " is not trusted",
              "give the authority that signed it in REQUESTS_CA_BUNDLE"},
             {"ConnectionError", "Cannot reach the controller " + address,
              "check --controller_ip and the network"},
             {"Timeout", "The controller " + address + " did not answer in time",
              "check --controller_ip and the network"}});
        if (!problem)
            throw;
        fail_run(*problem);
    }
    if (cid.equal(py::str(kLoginFailed)))
        fail_run("The login to the controller " + address + " as " + text_of(username) +
                 " failed: check --controller_user and --controller_password");
    return cid;
}

[[noreturn]] void run_spoke_search(const py::object &args, const py::object &ec2_client) {
    if (!py::hasattr(args, "controller_ip"))
        stop("scoutline: choose the sub-command spoke or natgw");
    if (!py::bool_(args.attr("controller_ip")))
        stop("scoutline spoke: --controller_ip is required");
    py::object controller_ip = args.attr("controller_ip");
    py::object username = args.attr("controller_user");
    py::object password = args.attr("controller_password");
    if (!py::bool_(password))
        password = global("getpass").attr("getpass")("Enter Quenmark Controller Password: ");
    py::object cid = log_in(controller_ip, username, password);

    const std::string address = "https://" + text_of(controller_ip);
    py::object spoke_gw_name = args.attr("spoke_gw_name");
    py::object spoke = global("Spoke");
    if (py::bool_(args.attr("horizontal_scaling")))
        spoke.attr("findHsSpokes")(args, ec2_client, address + "/v2/api", cid, spoke_gw_name);
    else
        spoke.attr("findClassicSpokes")(args, ec2_client, address + "/v1/api", cid, spoke_gw_name);
    exit_with_run_status();
}

[[noreturn]] void find_test_subnets(const py::object &args) {
    py::object logger = qmk::interop::logger(kPackageLogger);

    py::object started = global("start_aws_session")(args.attr("assume_role"),
                                                     py::arg("profile") = args.attr("profile"));
    if (!py::isinstance<py::tuple>(started) || py::len(started) != 2)
        qmk::interop::exit(1);
    py::object ec2_client =
        started[py::int_(0)].attr("client")("ec2", py::arg("region_name") = args.attr("region"));
    py::object s3_client = global("boto3")
                               .attr("Session")(py::arg("profile_name") = args.attr("profile"))
                               .attr("client")("s3");

    const std::string backup_folder = text_of(args.attr("backup_folder"));
    const std::string output_path = backup_folder + "/" + text_of(args.attr("output_test_config"));
    if (output_path[0] == '/' || output_path[0] == '.') {
        logger.attr("error")("Please remove the beginning \"/\" or a \".\" from backup_folder " +
                             backup_folder);
        qmk::interop::exit(1);
    }
    py::object os_path = global("os").attr("path");
    if (py::bool_(os_path.attr("exists")(output_path))) {
        logger.attr("info")("- Found " + output_path);
        qmk::interop::exit(0);
    }
    global("pathlib")
        .attr("Path")(output_path)
        .attr("parent")
        .attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    global("Globals").attr("TEST_CONFIG") = output_path;

    if (py::object(args.attr("subparser_name")).equal(py::str("natgw"))) {
        global("Nat").attr("findNatGws")(args, ec2_client, s3_client);
        exit_with_run_status();
    }
    run_spoke_search(args, ec2_client);
}

py::object main_run(const Args &) {
    const CommandLine line = parse_command_line();
    py::object comm = global("comm");
    comm.attr("initLogLocation")(line.args.attr("backup_folder"));
    comm.attr("logCommandOptions")(line.echo);
    try {
        find_test_subnets(line.args);
    } catch (py::error_already_set &e) {
        const std::optional<std::string> problem = qmk::assumed_role::aws_setup_problem(e);
        if (!problem)
            throw;
        fail_run(*problem);
    }
}

} // namespace

QMK_MODULE(scoutline, m) {
    for (const char *name :
         {"argparse", "boto3", "getpass", "json", "os", "requests", "sys", "time"})
        m.attr(name) = py::module_::import(name);
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    py::module_ cachetools = py::module_::import("cachetools");
    m.attr("cached") = cachetools.attr("cached");
    m.attr("TTLCache") = cachetools.attr("TTLCache");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("IPNetwork") = py::module_::import("netaddr").attr("IPNetwork");
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("Nat") = py::module_::import("quenmark_testlibs.bin.lib.nat").attr("Nat");
    m.attr("Spoke") = py::module_::import("quenmark_testlibs.bin.lib.spoke").attr("Spoke");
    m.attr("get_quenmark_cid") =
        py::module_::import("quenmark_testlibs.bin.lib.tokenry").attr("get_quenmark_cid");
    m.attr("comm") = py::module_::import("quenmark_testlibs.bin.lib.keelstone").attr("Common");
    m.attr("Tallyboard") =
        py::module_::import("quenmark_testlibs.bin.core.Tallyboard").attr("Tallyboard");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");
    m.attr("logging") = py::module_::import("logging");
    m.attr("requests").attr("packages").attr("urllib3").attr("disable_warnings")();

    py::object cache =
        m.attr("TTLCache")(py::arg("maxsize") = kCacheEntries, py::arg("ttl") = kCacheSeconds);
    m.attr("start_aws_session") = m.attr("cached")(cache)(qmk::interop::make_function(
        kModule, "start_aws_session", {"assume_role", {"profile", py::none()}}, start_aws_session));
    m.attr("main") = qmk::interop::make_function(kModule, "main", {}, main_run);
}
