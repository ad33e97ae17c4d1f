// SSHCmd: one SSH client session, its commands and uploads, and the class itself.
#include "host_keys.hpp"
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

// False for a session that never connected (None) and for a client whose transport is missing or
// closed.
bool transport_active(const py::handle &client) {
    if (client.is_none())
        return false;
    py::object transport = client.attr("get_transport")();
    return !transport.is_none() && truth(transport.attr("is_active")());
}

// Turns off Nagle's algorithm on the TCP socket of a connected client: a command's
// small packets then leave at once instead of waiting for the peer's delayed
// acknowledgement.
void send_without_delay(const py::handle &client) {
    py::object transport = client.attr("get_transport")();
    if (transport.is_none())
        return;
    py::object socket = global("socket");
    py::object sock = transport.attr("sock");
    // Only a real socket.socket is touched, so a transport running over another kind of object is
    // left as it is.
    if (!py::isinstance(sock, socket.attr("socket")))
        return;
    py::object family = sock.attr("family");
    // TCP_NODELAY applies only to TCP, so other socket families such as Unix sockets are skipped.
    if (family.equal(socket.attr("AF_INET")) || family.equal(socket.attr("AF_INET6")))
        sock.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
}

// The DEBUG line, the keywords of connect, or nothing when no credential was given.
struct Login {
    // Logged at DEBUG before connecting, with any password shown only as interop's mask.
    std::string debug_line;
    // Passed to paramiko's connect as keyword arguments.
    py::dict keywords;
};

// The first truthy credential wins: kf, then privatkey (sent together with passwd), then passwd
// alone. With both kf and passwd given, only key_filename is sent. Returns nullopt when none of
// the three is truthy.
std::optional<Login> choose_login(const Args &a) {
    py::object host = a["hostname"], user = a["user"], passwd = a["passwd"], kf = a["kf"],
               privatkey = a["privatkey"];
    std::string line = "connect to " + text_of(host) + ", with username=" + text_of(user);
    Login login;
    login.keywords["username"] = user;
    if (truth(kf)) {
        login.debug_line = line + ", key_filename=" + text_of(kf);
        login.keywords["key_filename"] = kf;
    } else if (truth(privatkey)) {
        login.debug_line =
            line + ", password=" + interop::kPasswordMask + ", privatkey=" + text_of(privatkey);
        login.keywords["password"] = passwd;
        login.keywords["pkey"] = privatkey;
    } else if (truth(passwd)) {
        login.debug_line = line + ", password=" + interop::kPasswordMask;
        login.keywords["password"] = passwd;
    } else {
        return std::nullopt;
    }
    return login;
}

// Steps shared by ssh_connect and ssh_reconnect once the client is in place: choose the
// credential, log it, connect; the expected failures are logged and leave nothing open.
py::object connect_client(const Args &a, const py::object &client,
                          std::optional<int> connect_timeout) {
    // Both ssh_connect and ssh_reconnect pass a client that is already stored on self, so a failed
    // connect still leaves it in ssh_client.
    py::object logger = a["self"].attr("logger");
    py::object host = a["hostname"];
    try {
        auto login = choose_login(a);
        if (!login) {
            logger.attr("error")("please select either kf, privatekey or passwd to do ssh connect");
            return py::none();
        }
        logger.attr("debug")(login->debug_line);
        // Only ssh_reconnect sets a limit, so ssh_connect leaves paramiko's default connect
        // timeout.
        if (connect_timeout)
            login->keywords["timeout"] = *connect_timeout;
        client.attr("connect")(host, **login->keywords);
        send_without_delay(client);
    } catch (py::error_already_set &e) {
        std::string text;
        // In paramiko, AuthenticationException is a subclass of SSHException, so it has to be
        // tested first or it would be reported as a plain SSHException. Every other error type is
        // raised again unchanged.
        if (e.matches(global("AuthenticationException")))
            text = "Couldn't SSH into " + text_of(host) + " due to AuthenticationException ";
        else if (e.matches(global("SSHException")))
            text = "Couldn't SSH into " + text_of(host) + " due to SSHException ";
        else if (e.matches(global("socket").attr("error")))
            text = "SSH into " + text_of(host) + " socket error ";
        else
            throw;
        logger.attr("error")(text + text_of(e.value()));
        // Whatever the library left open stops here; the client keeps its closed
        // transport, so later commands fail as on any dropped connection.
        py::object transport = client.attr("get_transport")();
        if (!transport.is_none())
            transport.attr("close")();
    }
    return py::none();
}

// The parameters of ssh_connect and ssh_reconnect.
std::vector<Param> connect_params() {
    // The credential parameters default to None, so a caller may give just one of them.
    return {"self",
            "hostname",
            "user",
            {"passwd", py::none()},
            {"kf", py::none()},
            {"privatkey", py::none()}};
}

} // namespace

MethodDef ssh_init() {
    return {"__init__",
            {"self"},
            "Makes a session object: `logger` is the module logger, `ssh_client` None until "
            "ssh_connect. Opens no connection.",
            [](const Args &a) {
                // Only sets attributes; no connection is attempted until ssh_connect.
                py::object self = a["self"];
                self.attr("logger") = global.logger();
                self.attr("ssh_client") = py::none();
                return py::none();
            }};
}

MethodDef ssh_connect() {
    return {"ssh_connect", connect_params(),
            "Connects a new paramiko SSHClient (kept in `ssh_client`; an active earlier one is "
            "closed) to hostname as user, with the key file kf, else the key object privatkey "
            "(with passwd), else the password passwd. The key the host shows is checked against "
            "one store for the whole process, at this and every later reconnect: a host's first "
            "key is remembered, and a host that shows another key later is refused by every "
            "session (logged as an SSHException that the host key does not match); the "
            "remembered key stays. Nagle's algorithm is turned off on the connection. Returns "
            "None: a failed login, an SSH or a socket error is logged at ERROR, not raised.",
            [](const Args &a) {
                py::object self = a["self"];
                // Only an active old client is closed before it is replaced; an inactive one is
                // simply dropped.
                py::object old = self.attr("ssh_client");
                if (transport_active(old))
                    old.attr("close")();
                py::object client = global("paramiko").attr("SSHClient")();
                self.attr("ssh_client") = client;
                // Must come before connect_client so that the host-key check covers this very
                // connection.
                check_host_keys(client);
                return connect_client(a, client, std::nullopt);
            }};
}

MethodDef ssh_reconnect() {
    return {"ssh_reconnect", connect_params(),
            "Connects the existing `ssh_client` again (closing it first when active), as "
            "ssh_connect does, with a 3600 s connect time limit; the host's key is checked "
            "against the process's store as it stands now, so a key that differs from the "
            "remembered one is refused here too. Returns None; failures are logged at ERROR. "
            "Raises AttributeError when there is no client yet.",
            [](const Args &a) {
                // No new client is made. When ssh_client is still None, connect_client's call on
                // it raises AttributeError, which its handler raises again.
                py::object client = a["self"].attr("ssh_client");
                if (transport_active(client))
                    client.attr("close")();
                return connect_client(a, client, 3600);
            }};
}

MethodDef ssh_send_command() {
    return {
        "send_command",
        {"self", "scmd", {"timeout", 60}},
        "Runs scmd on the host and returns its standard output as a list of lines, each "
        "with its line end ([] when it printed nothing). Returns None when the output cannot "
        "be read within timeout seconds of silence (INFO) or the command cannot start "
        "(SSHException, logged with its traceback). Logs the command and the lines at INFO. "
        "Other errors (a session that never connected) are raised.",
        [](const Args &a) -> py::object {
            // The command is logged before it runs, so the INFO log shows it even when the run
            // fails.
            py::object self = a["self"], scmd = a["scmd"];
            py::object logger = self.attr("logger");
            logger.attr("info")(
                concat(concat(py::str("send the command "), scmd), py::str(" to execute via SSH")));
            try {
                // A newline is appended to the command. The timeout goes to exec_command, so it
                // bounds each wait for the channel rather than the whole run.
                py::tuple streams = self.attr("ssh_client")
                                        .attr("exec_command")(concat(scmd, py::str("\n")),
                                                              py::arg("timeout") = a["timeout"]);
                // exec_command returns (stdin, stdout, stderr), and index 1 is stdout.
                py::object out = streams[1];
                if (out.is_none()) {
                    logger.attr("error")("Error to execute the command");
                    // With no stdout, the stderr lines are returned instead of None, so callers
                    // still receive a list.
                    return streams[2].attr("readlines")();
                }
                // A failure while reading, such as the channel timeout, is logged at INFO and
                // turned into None instead of being raised.
                return interop::catching_errors(
                    [&]() -> py::object {
                        py::object lines = out.attr("readlines")();
                        logger.attr("info")(py::str("stdout.readlines: {}").format(lines));
                        return lines;
                    },
                    [&](const py::error_already_set &) -> py::object {
                        logger.attr("info")("Here we are at fault, and will set return to None");
                        return py::none();
                    });
            } catch (py::error_already_set &e) {
                // Only SSHException is turned into a None result; for example, a session that
                // never connected fails with AttributeError and that propagates.
                if (!e.matches(global("SSHException")))
                    throw;
                interop::log_exception(
                    logger,
                    text_of(py::str("Failed to execute the command: SSHException {}")
                                .format(e.value())),
                    e);
                return py::none();
            }
        }};
}

MethodDef ssh_upload_file() {
    return {"upload_file",
            {"self", "local_file", "remote_file"},
            "Copies local_file to remote_file on the host over SFTP. Returns True, or None when "
            "the session cannot open SFTP (logged at ERROR with the traceback); file errors are "
            "raised.",
            [](const Args &a) -> py::object {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                logger.attr("info")("Start to upload file to remote host");
                try {
                    // open_sftp raises SSHException when the session cannot open an SFTP channel.
                    // An SSHException from put also reaches the outer handler and is logged with
                    // the same message.
                    py::object sftp = self.attr("ssh_client").attr("open_sftp")();
                    try {
                        logger.attr("info")(py::str("Upload the local file {} to remote path {}")
                                                .format(a["local_file"], a["remote_file"]));
                        sftp.attr("put")(a["local_file"], a["remote_file"]);
                    } catch (py::error_already_set &) {
                        // Closes the SFTP channel before the put error propagates, so a failed
                        // copy does not leave the channel open.
                        sftp.attr("close")();
                        throw;
                    }
                    sftp.attr("close")();
                    return py::bool_(true);
                } catch (py::error_already_set &e) {
                    if (!e.matches(global("SSHException")))
                        throw;
                    interop::log_exception(logger, "Could not establish sftp connection", e);
                    return py::none();
                }
            }};
}

MethodDef ssh_disconnect() {
    return {"ssh_disconnect",
            {"self"},
            "Closes the session when it is active (INFO \"Disconnect SSH Client\"); does "
            "nothing otherwise. Returns None.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object client = self.attr("ssh_client");
                // The activity test makes a repeated disconnect, or a disconnect before any
                // connect, do nothing.
                if (transport_active(client)) {
                    self.attr("logger").attr("info")("Disconnect SSH Client");
                    client.attr("close")();
                }
                return py::none();
            }};
}

void register_ssh_cmd(py::module_ &m) {
    interop::ClassBuilder cls(m, "SSHCmd");
    // Methods are registered in the order listed here.
    add_methods(cls, {
                         ssh_init(),
                         ssh_connect(),
                         ssh_send_command(),
                         ssh_upload_file(),
                         openvpn_run(),
                         openvpn_make_command(),
                         openvpn_verify_by_log(),
                         probe_ping_private_ip_of_instance(),
                         openvpn_terminate(),
                         ssh_disconnect(),
                         probe_ping(),
                         probe_sweep_ping(),
                         probe_nping(),
                         probe_nping_customized(),
                         jump_send_ssh_cmd_to_private_vm(),
                         jump_help_test_ping_from_private_vm(),
                         jump_help_test_nping_from_private_vm(),
                         jump_get_vm_private_ip(),
                         ssh_reconnect(),
                     });
    // Must run after add_methods, so that the class is built with every method above.
    cls.build();
}

} // namespace qmk::tessaline
