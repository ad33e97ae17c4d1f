// SSHCmd control of an OpenVPN client on the connected host.
#include "commands.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

std::optional<std::string> auth_file_of(const py::object &auth_file) {
    if (!py::bool_(auth_file))
        return std::nullopt;
    return text_of(auth_file);
}

std::string restart_command(const Args &a, bool background) {
    return openvpn_restart_command(text_of(a["config_file"]), auth_file_of(a["auth_file"]),
                                   background);
}

// Runs `body`; an SSHException is logged with its traceback under `message` and
// gives None.
template <typename F> py::object guarded(const py::object &logger, const char *message, F body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(global("SSHException")))
            throw;
        interop::log_exception(logger, message, e);
        return py::none();
    }
}

} // namespace

MethodDef openvpn_run() {
    return {"run_openvpn", {"self", "config_file", {"auth_file", py::none()}}, [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Run openvpn on the client");
                const bool cleared =
                    !self.attr("send_command")(clear_openvpn_log_command()).is_none();
                return guarded(logger, "Could not establish sftp connection", [&]() -> py::object {
                    const bool started =
                        !self.attr("send_command")(restart_command(a, true)).is_none();
                    return py::bool_(cleared && started);
                });
            }};
}

MethodDef openvpn_make_command() {
    return {"make_openvpn_command",
            {"self", "config_file", {"auth_file", py::none()}},
            [](const Args &a) {
                a["self"].attr("logger").attr("info")("Combine openvpn cmd");
                return py::str(restart_command(a, false));
            }};
}

MethodDef openvpn_verify_by_log() {
    return {"verify_by_log", {"self", "log_path", "message"}, [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Verify the result by checking the log message");
                return guarded(logger, "Could not establish sftp connection", [&]() -> py::object {
                    if (!py::isinstance<py::str>(a["log_path"]))
                        throw py::type_error("log_path must be text, not " +
                                             text_of(py::type::of(a["log_path"]).attr("__name__")));
                    py::object logs = self.attr("send_command")(
                        read_file_command(a["log_path"].cast<std::string>()));
                    if (logs.is_none())
                        return py::none();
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
    return {"terminate_openvpn", {"self"}, [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Ready to terminate openvpn client on the remote host");
                return guarded(
                    logger, "Failed to execute the command via SSH", [&]() -> py::object {
                        self.attr("send_command")(openvpn_kill_command());
                        interop::sleep(3);
                        py::object result = self.attr("send_command")(openvpn_check_command());
                        if (result.equal(py::list())) {
                            logger.attr("info")("All openvpn processes are terminated");
                            return py::bool_(true);
                        }
                        return py::bool_(false);
                    });
            }};
}

} // namespace qmk::tessaline
