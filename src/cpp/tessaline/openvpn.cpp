// SSHCmd control of an OpenVPN client on the connected host.
#include "commands.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

// A falsy auth_file (None or an empty string) gives nothing, so the restart command is built with
// no auth file at all.
std::optional<std::string> auth_file_of(const py::object &auth_file) {
    if (!truth(auth_file))
        return std::nullopt;
    return text_of(auth_file);
}

// background is true when run_openvpn starts the client as a daemon and false when
// make_openvpn_command only builds the text.
std::string restart_command(const Args &a, bool background) {
    return openvpn_restart_command(text_of(a["config_file"]), auth_file_of(a["auth_file"]),
                                   background);
}

// Runs `body`; an SSHException is logged with its traceback under `message` and
// gives None.
template <typename F> py::object guarded(const py::object &logger, const char *message, F body) {
    // Only Python errors that come through error_already_set are looked at; a C++ exception of any
    // other kind passes through unchanged.
    try {
        return body();
    } catch (py::error_already_set &e) {
        // matches tests with isinstance, so subclasses of SSHException such as
        // AuthenticationException are caught too; any other Python error is rethrown as it was.
        if (!e.matches(global("SSHException")))
            throw;
        interop::log_exception(logger, message, e);
        return py::none();
    }
}

} // namespace

MethodDef openvpn_run() {
    return {"run_openvpn",
            {"self", "config_file", {"auth_file", py::none()}},
            "Empties the OpenVPN client's log, stops every OpenVPN client on the host, creates "
            "tun0 and starts the client with config_file (and auth_file, when given) as a "
            "daemon; a path beginning with ~/ is in the login user's home folder. Returns True "
            "when both commands were sent, False when one got no answer, None after an "
            "SSHException (logged with its traceback).",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Run openvpn on the client");
                // This first send runs outside guarded, so an SSHException raised while clearing
                // the log reaches the caller instead of giving None; a None answer only marks the
                // log as not cleared.
                const bool cleared =
                    !self.attr("send_command")(clear_openvpn_log_command()).is_none();
                return guarded(logger, "Could not establish sftp connection", [&]() -> py::object {
                    const bool started =
                        !self.attr("send_command")(restart_command(a, true)).is_none();
                    // True needs both sends to have answered; the restart is still sent when the
                    // log clearing got no answer, and the result is then False.
                    return py::bool_(cleared && started);
                });
            }};
}

MethodDef openvpn_make_command() {
    return {"make_openvpn_command",
            {"self", "config_file", {"auth_file", py::none()}},
            "Returns the command text that restarts the OpenVPN client with config_file (and "
            "auth_file), with its paths quoted for the shell; a leading ~/ stays outside the "
            "quotes, so it still means the home folder. Sends nothing.",
            [](const Args &a) {
                a["self"].attr("logger").attr("info")("Combine openvpn cmd");
                // Nothing is sent to the host; the logger line is the only effect besides building
                // the text.
                return py::str(restart_command(a, false));
            }};
}

MethodDef openvpn_verify_by_log() {
    return {"verify_by_log",
            {"self", "log_path", "message"},
            "Reads the file log_path on the host (with sudo; a path beginning with ~/ is in the "
            "login user's home folder) and returns True when a line contains message, False "
            "when none does, None when the file could not be read or after an SSHException. A "
            "log_path that is no text raises TypeError.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Verify the result by checking the log message");
                return guarded(logger, "Could not establish sftp connection", [&]() -> py::object {
                    // A None answer from send_command is taken to mean that the file could not be
                    // read, and it gives None, which is distinct from False.
                    py::object logs = self.attr("send_command")(
                        read_file_command(interop::text_argument(a["log_path"], "log_path")));
                    if (logs.is_none())
                        return py::none();
                    // Each line is tested with Python's "in", so message matches as a substring of
                    // a line; the first line that contains it ends the search with True.
                    for (auto line : logs) {
                        if (py::reinterpret_borrow<py::object>(line).contains(a["message"])) {
                            logger.attr("info")(
                                py::str("Found {} in {}").format(a["message"], a["log_path"]));
                            return py::bool_(true);
                        }
                    }
                    logger.attr("info")("Failed to find the log");
                    return py::bool_(false);
                });
            }};
}

MethodDef openvpn_terminate() {
    return {"terminate_openvpn",
            {"self"},
            "Stops every OpenVPN client on the host and, 3 s later, returns True when none is "
            "left, else False; None after an SSHException (logged with its traceback).",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Ready to terminate openvpn client on the remote host");
                return guarded(
                    logger, "Failed to execute the command via SSH", [&]() -> py::object {
                        // The answer to the kill command is ignored; the 3 s pause gives the
                        // processes time to exit before the check command looks for any that are
                        // left.
                        self.attr("send_command")(openvpn_kill_command());
                        interop::sleep(3);
                        py::object result = self.attr("send_command")(openvpn_check_command());
                        // Only an answer equal to an empty list counts as none left; a None answer
                        // (no reply) and any non-empty list both give False.
                        if (result.equal(py::list())) {
                            logger.attr("info")("All openvpn processes are terminated");
                            return py::bool_(true);
                        }
                        return py::bool_(false);
                    });
            }};
}

} // namespace qmk::tessaline
