// The finder's run: AWS sessions, the output path, the controller login, the
// search of the chosen mode, and the exit status.
#include "assumed_role/aws_problems.hpp"
#include "interop/checks.hpp"
#include "scoutline.hpp"

#include <optional>
#include <string>

namespace qmk::scoutline {

namespace {

// A SystemExit carrying text makes the interpreter print it on standard error and exit with status
// 1.
[[noreturn]] void stop(const std::string &message) {
    interop::raise(py::module_::import("builtins").attr("SystemExit")(message));
}

// Ends the process with the run status: 0, or 40 once an ERROR record was logged.
[[noreturn]] void exit_with_run_status() {
    // cast<int> requires getStatus to return an int.
    interop::exit(global("Tallyboard")().attr("getStatus")().cast<int>());
}

// Logs "  **Error** " and the text at ERROR and ends the run with status 1.
[[noreturn]] void fail_run(const std::string &text) {
    interop::fail_run(interop::logger(support::kPackageLogger), text);
}

// Logs in to the controller and gives the session id. A failed login, and a
// controller that cannot be reached, end the run with status 1 and one ERROR
// line, so a failure text never reaches a search as a session id.
py::object log_in(const py::object &controller_ip, const py::object &username,
                  const py::object &password) {
    // Read up front so the error texts below can name the controller.
    const std::string address = interop::text_of(controller_ip);
    py::object cid;
    try {
        cid = global("get_quenmark_cid")(controller_ip, username, password);
    } catch (py::error_already_set &e) {
        const std::optional<std::string> problem = assumed_role::explained(
            e, "requests.exceptions",
            {{"SSLError", "The certificate of the controller " + address + " is not trusted",
              "give the authority that signed it in REQUESTS_CA_BUNDLE"},
             {"ConnectionError", "Cannot reach the controller " + address,
              "check --controller_ip and the network"},
             {"Timeout", "The controller " + address + " did not answer in time",
              "check --controller_ip and the network"}});
        // Errors other than the three request failures propagate unchanged.
        if (!problem)
            throw;
        fail_run(*problem);
    }
    // A refused login is recognised by the returned value equalling the kLoginFailed text, not by
    // an exception.
    if (cid.equal(py::str(support::kLoginFailed)))
        fail_run("The login to the controller " + address + " as " + interop::text_of(username) +
                 " failed: check --controller_user and --controller_password");
    return cid;
}

[[noreturn]] void run_spoke_search(const py::object &args, const py::object &ec2_client) {
    // Only the spoke sub-parser defines controller_ip, and natgw is handled before this call, so
    // its absence means no sub-command was chosen.
    if (!py::hasattr(args, "controller_ip"))
        stop("scoutline: choose the sub-command spoke or natgw");
    // The parser does not require it, so it is checked here; an empty value is refused too.
    if (!interop::truth(args.attr("controller_ip")))
        stop("scoutline spoke: --controller_ip is required");
    py::object controller_ip = args.attr("controller_ip");
    py::object username = args.attr("controller_user");
    py::object password = args.attr("controller_password");
    // A missing or empty password is asked for on the terminal without echo.
    if (!interop::truth(password))
        password = global("getpass").attr("getpass")("Enter Quenmark Controller Password: ");
    py::object cid = log_in(controller_ip, username, password);

    const std::string address = "https://" + interop::text_of(controller_ip);
    py::object spoke_gw_name = args.attr("spoke_gw_name");
    py::object spoke = global("Spoke");
    if (interop::truth(args.attr("horizontal_scaling")))
        spoke.attr("findHsSpokes")(args, ec2_client, address + "/v2/api", cid, spoke_gw_name);
    else
        spoke.attr("findClassicSpokes")(args, ec2_client, address + "/v1/api", cid, spoke_gw_name);
    exit_with_run_status();
}

[[noreturn]] void find_test_subnets(const py::object &args) {
    py::object logger = interop::logger(support::kPackageLogger);

    py::object started = global("start_aws_session")(args.attr("assume_role"),
                                                     py::arg("profile") = args.attr("profile"));
    // A failed session start returns text, not a pair, and has already logged its ERROR line.
    if (!py::isinstance<py::tuple>(started) || py::len(started) != 2)
        interop::exit(1);
    py::object ec2_client =
        started[py::int_(0)].attr("client")("ec2", py::arg("region_name") = args.attr("region"));
    // This client uses the profile's own credentials, not the assumed role's.
    py::object s3_client = global("boto3")
                               .attr("Session")(py::arg("profile_name") = args.attr("profile"))
                               .attr("client")("s3");

    // For example, backup folder backups and the default name give backups/subnet.config.
    const py::object output_path = interop::concat(
        interop::concat(args.attr("backup_folder"), py::str("/")), args.attr("output_test_config"));
    py::object os_path = global("os").attr("path");
    // An existing file ends the run at once with status 0, so a finished search is not repeated.
    if (interop::truth(os_path.attr("exists")(output_path))) {
        logger.attr("info")(interop::concat(py::str("- Found "), output_path));
        interop::exit(0);
    }
    global("pathlib")
        .attr("Path")(output_path)
        .attr("parent")
        .attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // Set before either search, because the searches write their file at Globals.TEST_CONFIG.
    global("Globals").attr("TEST_CONFIG") = output_path;

    if (py::object(args.attr("subparser_name")).equal(py::str("natgw"))) {
        global("Nat").attr("findNatGws")(args, ec2_client, s3_client);
        exit_with_run_status();
    }
    run_spoke_search(args, ec2_client);
}

} // namespace

py::object main_run(const Args &) {
    const CommandLine line = parse_command_line();
    // Checked before initLogLocation places the log under the same folder.
    interop::refuse_unusable_backup_folder(line.args.attr("backup_folder"));
    py::object comm = global("comm");
    comm.attr("initLogLocation")(line.args.attr("backup_folder"));
    comm.attr("logCommandOptions")(interop::readable_text_of(line.echo));
    try {
        // find_test_subnets never returns, so every normal path ends in a SystemExit raised inside
        // it.
        find_test_subnets(line.args);
    } catch (py::error_already_set &e) {
        // AWS setup errors recognised by aws_setup_problem become one ERROR line and status 1;
        // anything else propagates.
        const std::optional<std::string> problem = assumed_role::aws_setup_problem(e);
        if (!problem)
            throw;
        fail_run(*problem);
    }
}

} // namespace qmk::scoutline
