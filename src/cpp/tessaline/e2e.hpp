// E2ETest: its methods, in the files of their concern (ping matrices; captures on a test
// machine; captures on a gateway), and what the capture checks share.
#pragma once

#include "e2e_report.hpp"
#include "tessaline.hpp"

#include <functional>
#include <string>
#include <utility>

namespace qmk::tessaline::e2e {

// The logger of an E2ETest object.
class Log {
  public:
    explicit Log(const py::object &self) : logger_(self.attr("logger")) {}

    const py::object &logger() const { return logger_; }

    template <typename... Values> void info(const std::string &message, Values &&...values) const {
        logger_.attr("info")(message, std::forward<Values>(values)...);
    }
    template <typename... Values> void error(const std::string &message, Values &&...values) const {
        logger_.attr("error")(message, std::forward<Values>(values)...);
    }

  private:
    py::object logger_;
};

// re.search(pattern, text): the match, or None.
py::object search(const std::string &pattern, const std::string &text);

// Starts `command` with exec_command on the SSHCmd `ssh`, with the time limit of the
// readiness checks; gives the streams.
py::object run_quietly(const py::object &ssh, const std::string &command);

// The whole output of a remote command started with exec_command, decoded strictly as
// ASCII and without the line feeds at its start and end.
std::string read_output(const py::object &streams);

// Waits, a bounded time, until the output that `poll_capture` reads shows that tcpdump
// listens.
bool capture_listens(const std::function<std::string()> &poll_capture);

inline constexpr const char *kSourceShouldBe =
    "verify from target that ping packet source ip should be: %s";
inline constexpr const char *kSourceSent =
    "private vm's internet packet sent with expect source ip";

MethodDef e2e_init();

// Ping matrices.
MethodDef test_e2e_ping();
MethodDef test_ec2_ping_ip_list();
MethodDef full_mesh_e2e_ping();

// Captures on a test machine.
MethodDef verify_internet_traffic_source_ip();
MethodDef verify_internet_firewall_traffic_source_ip();
MethodDef verify_traffic_destination_ip();
MethodDef verify_traffic_source_ip();
MethodDef verify_internet_traffic_source_ip_with_count();

// Captures on a gateway.
MethodDef verify_traffic_source_ip_from_qmk_gw();

} // namespace qmk::tessaline::e2e
