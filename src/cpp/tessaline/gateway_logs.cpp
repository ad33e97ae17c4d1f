// ControllerSSH: the gateway inventory of the controller host and the collection of
// controller and gateway logs into archives that are downloaded to this machine.
#include "commands.hpp"
#include "controller.hpp"
#include "gateway_access.hpp"
#include "route_patterns.hpp"
#include "support/shell.hpp"

#include <optional>
#include <string>

namespace qmk::tessaline::controller {

namespace {

// An SFTP session on the controller connection, closed when the operation ends (also
// when an error ends it; that error is the one that goes on).
class Sftp {
  public:
    // The SFTP session opens on construction, on the controller's ssh_client, and lives as long as
    // this object.
    explicit Sftp(const py::handle &self)
        : sftp_(self.attr("controller").attr("ssh_client").attr("open_sftp")()) {}
    Sftp(const Sftp &) = delete;
    Sftp &operator=(const Sftp &) = delete;
    // A destructor that throws while an error is unwinding calls std::terminate, so a failed close
    // is swallowed here.
    ~Sftp() {
        try {
            sftp_.attr("close")();
        } catch (...) {
            // Closing a session whose connection is gone changes nothing.
        }
    }
    const py::object &get() const { return sftp_; }

  private:
    py::object sftp_;
};

// Returns the reply of controller.send_command unchanged; callers that only run commands ignore
// it.
py::object send(const py::handle &self, const std::string &command) {
    return self.attr("controller").attr("send_command")(command);
}

void info(const py::handle &self, const std::string &text) {
    self.attr("logger").attr("info")(text);
}

// The gateway's public address from its inventory file: the last line that holds
// "public_ip" gives it, when that line has the quoted form.
std::optional<std::string> inventory_address(const py::handle &self, const std::string &gateway) {
    // The session stays open to the end of the function. The file is closed on both paths before
    // the regex runs.
    Sftp sftp(self);
    py::object file = sftp.get().attr("open")(routes::inventory_file(gateway));
    std::optional<std::string> line;
    try {
        // Every line is read; line is overwritten at each hit, so the last line holding
        // "public_ip" is the one used.
        for (auto text : py::iter(file))
            if (truth(text.attr("__contains__")("public_ip")))
                line = text_of(text);
    } catch (py::error_already_set &) {
        // The file is closed before the error is raised again; the Sftp destructor then closes the
        // session.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (!line)
        return std::nullopt;
    // Only group 1 of routes::kPublicIpPattern is returned. When the chosen line does not match,
    // the result is empty, even if earlier lines would have matched.
    py::object match = global("re").attr("search")(routes::kPublicIpPattern, *line);
    if (match.is_none())
        return std::nullopt;
    return text_of(match.attr("group")(1));
}

// Collects one gateway's logs; a failure is logged, naming the gateway, and the
// collection goes on with the next gateway.
void collect_or_skip(const py::handle &self, const py::handle &name) {
    // The call goes through self's attribute lookup, so an override of collect_gateway_logs on the
    // object is the one run.
    interop::catching_errors([&] { self.attr("collect_gateway_logs")(name); },
                             [&](const py::error_already_set &e) {
                                 self.attr("logger").attr("error")(
                                     "could not collect logs of gateway " + text_of(name) + ": " +
                                     text_of(e.value()));
                             });
}

} // namespace

MethodDef logs_get_all_gateways() {
    return {"get_all_gateways",
            {"self"},
            "Returns the names of the gateways in the controller host's inventory "
            "(/etc/localgateway/NAME-vpc_name_region.txt), in listing order, and logs them at "
            "INFO. SFTP errors (no inventory folder) are raised.",
            [](const Args &a) {
                py::object self = a["self"];
                py::list gateways;
                {
                    Sftp sftp(self);
                    for (auto name : sftp.get().attr("listdir")(routes::kInventoryDir)) {
                        // Directory entries that gateway_of_inventory_file does not accept are
                        // skipped.
                        if (auto gateway = routes::gateway_of_inventory_file(text_of(name)))
                            gateways.append(*gateway);
                    }
                }
                info(self, "controller has gateways: " + text_of(gateways));
                return gateways;
            }};
}

MethodDef logs_collect_controller_logs() {
    return {"collect_controller_logs",
            {"self"},
            "Copies the controller's /var/log/vexlan/*log* and /var/log/syslog* into "
            "/home/ubuntu/logs/controller on the controller host (emptied first). Returns None.",
            [](const Args &a) {
                py::object self = a["self"];
                info(self, "create directory controller");
                // The commands are sent one after another, and their replies are not checked.
                for (const auto &command : routes::controller_log_commands())
                    send(self, command);
                return py::none();
            }};
}

MethodDef logs_collect_gateway_logs() {
    return {"collect_gateway_logs",
            {"self", "gw_name"},
            "Copies the gateway's /var/log/vexlan/*log* and /var/log/syslog* into "
            "/home/ubuntu/logs/gateways/GW_NAME/ on the controller host (emptied first), with "
            "scp as root and the gateway's .pem key, its SSH access opened around the copies. "
            "The address is the quoted \"public_ip\" value of the gateway's inventory file. "
            "Returns None. A refused name, an inventory without a usable address and a failed "
            "copy are logged at ERROR; a missing inventory file raises the SFTP error.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                const auto gateway = checked_gateway_name(logger, "gateway name", a["gw_name"]);
                // A refused name returns before any command reaches the controller host.
                if (!gateway)
                    return py::none();
                const std::string listing = std::string("ls ") + routes::kGatewayLogsDir;
                py::object reply = send(self, listing);
                info(self, "output of " + listing + ": " + text_of(reply));
                // A falsy reply (empty listing or None) leads to "mkdir -p". An existing but empty
                // directory also triggers it, which -p makes harmless.
                if (!truth(reply))
                    send(self, std::string("mkdir -p ") + routes::kGatewayLogsDir);
                // Quoted because the folder name is built from the caller's gw_name.
                const std::string folder =
                    support::shell_quote(routes::gateway_log_folder(*gateway));
                // Removing and recreating the folder drops logs left by an earlier collection.
                send(self, "rm -rf " + folder);
                send(self, "mkdir " + folder);
                // The address is looked up after the folder is recreated, so a missing address
                // leaves an empty folder behind.
                const auto found_address = inventory_address(self, *gateway);
                if (!found_address) {
                    logger.attr("error")("no public_ip of gateway " + *gateway + " in " +
                                         routes::inventory_file(*gateway));
                    return py::none();
                }
                const std::string what = "address of gateway " + *gateway;
                const auto address =
                    interop::checked_address(logger, what.c_str(), py::str(*found_address));
                if (!address)
                    return py::none();
                // The access is opened only after the address checks pass. If a copy raises, the
                // destructor closes the access and drops any close error; the explicit close below
                // lets a close error reach the caller.
                GatewayAccess access(self.attr("controller"), *gateway);
                for (const auto &command : routes::gateway_log_copy_commands(*gateway, *address)) {
                    // A failed copy is logged, and the loop goes on with the remaining copy
                    // commands.
                    const auto failure =
                        routes::copy_failure(text_of(route_text(send(self, command))));
                    if (failure)
                        logger.attr("error")("copying logs of gateway " + *gateway +
                                             " failed: " + *failure);
                }
                access.close();
                return py::none();
            }};
}

MethodDef logs_download_quenmark_logs() {
    return {"download_quenmark_logs",
            {"self", "local_dir", "name_suffix", {"gws", py::none()}},
            "Collects the controller's logs and those of the gateways gws (None: every gateway "
            "of the inventory) in /home/ubuntu/logs on the controller host, packs them there "
            "and downloads local_dir + \"controller_\" + name_suffix + \".tar.zip\" and local_dir "
            "+ \"gateways_\" + name_suffix + \".tar.zip\" (local_dir is a prefix). A gateway "
            "whose collection fails is logged at ERROR and skipped. Returns None; SFTP errors "
            "of the downloads are raised.",
            [](const Args &a) {
                py::object self = a["self"];
                // The whole logs tree is wiped and recreated before collecting, so the archives
                // hold only this run's files.
                send(self, std::string("rm -rf ") + routes::kLogsDir);
                send(self, std::string("mkdir ") + routes::kLogsDir);
                info(self, "collect controller logs");
                self.attr("collect_controller_logs")();
                py::object gateways = a["gws"];
                // Only None means "every gateway"; an empty list collects no gateway logs but
                // still packs and downloads.
                if (gateways.is_none())
                    gateways = self.attr("get_all_gateways")();
                if (truth(gateways)) {
                    for (auto name : py::iter(gateways)) {
                        info(self, "collect logs for gateway " + text_of(name));
                        // One gateway's failure is logged there and does not stop the loop.
                        collect_or_skip(self, name);
                    }
                }
                info(self, "tar log files");
                // local_dir is joined with no separator. local_dir "/tmp/" with name_suffix "r1"
                // gives "/tmp/gateways_r1.tar.zip", but "/tmp" gives "/tmpgateways_r1.tar.zip".
                const std::string prefix = text_of(a["local_dir"]);
                const std::string suffix = text_of(a["name_suffix"]) + ".tar.zip";
                const py::str gateways_path(prefix + "gateways_" + suffix);
                const py::str controller_path(prefix + "controller_" + suffix);
                info(self, "*** controller log local path: " + text_of(controller_path));
                info(self, "*** gateways log local path: " + text_of(gateways_path));
                // The archives are built on the controller host before the download starts.
                for (const auto &command : routes::archive_commands())
                    send(self, command);
                info(self, "download file from remote to local");
                {
                    // One session serves both downloads, gateways first; if that download raises,
                    // the controller archive is not fetched.
                    Sftp sftp(self);
                    sftp.get().attr("get")(routes::kGatewaysArchive, gateways_path);
                    sftp.get().attr("get")(routes::kControllerArchive, controller_path);
                }
                info(self, "Successfully Download the file!");
                return py::none();
            }};
}

MethodDef logs_download_file() {
    return {"download_file",
            {"self", "remote_file", "local_dir"},
            "Downloads the controller host's file remote_file to the local path local_dir (the "
            "whole path of the file to write). Returns None; SFTP errors are raised.",
            [](const Args &a) {
                py::object self = a["self"];
                info(self, "download file from remote to local");
                {
                    Sftp sftp(self);
                    // Both arguments are handed to the SFTP get as given; local_dir must be the
                    // full file path.
                    sftp.get().attr("get")(a["remote_file"], a["local_dir"]);
                }
                info(self, "Successfully Download the file!");
                return py::none();
            }};
}

} // namespace qmk::tessaline::controller
