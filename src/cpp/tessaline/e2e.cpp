// E2ETest: the class itself, and the steps its capture checks share.
#include "e2e.hpp"

namespace qmk::tessaline::e2e {

namespace {

using namespace pybind11::literals;

// How often, and how far apart, a fresh capture is asked whether tcpdump listens.
constexpr int kListenPolls = 25;
constexpr double kListenPause = 0.2;
// Seconds that the remote commands of the readiness check may stay silent.
constexpr int kPollTimeout = 30;

} // namespace

py::object search(const std::string &pattern, const std::string &text) {
    return global("re").attr("search")(pattern, text);
}

py::object run_quietly(const py::object &ssh, const std::string &command) {
    return ssh.attr("ssh_client").attr("exec_command")(command, "timeout"_a = kPollTimeout);
}

std::string read_output(const py::object &streams) {
    const py::object data = streams[py::int_(1)].attr("read")();
    return strip_line_feeds(text_of(data.attr("decode")("ascii")));
}

bool capture_listens(const std::function<std::string()> &poll_capture) {
    for (int poll = 1; poll <= kListenPolls; ++poll) {
        if (capture_is_listening(poll_capture()))
            return true;
        if (poll < kListenPolls)
            interop::sleep(kListenPause);
    }
    return false;
}

MethodDef e2e_init() {
    return {"__init__",
            {"self"},
            "Makes a test object whose only state is `logger`.",
            [](const Args &a) {
                a["self"].attr("logger") = global.logger();
                return py::none();
            }};
}

} // namespace qmk::tessaline::e2e

namespace qmk::tessaline {

void register_e2e(py::module_ &module) {
    using namespace e2e;
    interop::ClassBuilder cls(module, "E2ETest");
    add_methods(cls, {
                         e2e_init(),
                         test_e2e_ping(),
                         test_ec2_ping_ip_list(),
                         full_mesh_e2e_ping(),
                         verify_internet_traffic_source_ip(),
                         verify_internet_firewall_traffic_source_ip(),
                         verify_traffic_source_ip_from_qmk_gw(),
                         verify_traffic_destination_ip(),
                         verify_traffic_source_ip(),
                         verify_internet_traffic_source_ip_with_count(),
                     });
    cls.build();
}

} // namespace qmk::tessaline
