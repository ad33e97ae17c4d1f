// Module tessaline: imports the modules its classes use, then makes the classes in order.
#include "tessaline.hpp"

namespace py = pybind11;

QMK_MODULE(tessaline, m) {
    using namespace qmk::tessaline;

    m.doc() = "Test machines and gateways for end-to-end runs.\n\n"
              "SSHCmd: one SSH session (commands, uploads, ping and nping probes, a private "
              "machine behind a jump host, an OpenVPN client). TestEC2 and PrivateTestEC2: test "
              "machines reached directly or through a jump host. E2ETest: ping matrices and "
              "tcpdump checks of translated addresses. ControllerSSH: a controller host, the "
              "commands, route and rule checks and log collection of its gateways. EC2: stop, "
              "start and wait for an instance.\n\n"
              "Everything logs on the logger of this module; failures are logged (at ERROR, "
              "which marks the run failed) and returned as None or False rather than raised.";
    for (const char *name :
         {"logging", "re", "time", "socket", "paramiko", "itertools", "boto3", "traceback"})
        m.attr(name) = py::module_::import(name);
    py::object ssh_exception = py::module_::import("paramiko.ssh_exception");
    m.attr("SSHException") = ssh_exception.attr("SSHException");
    m.attr("AuthenticationException") = ssh_exception.attr("AuthenticationException");

    register_ssh_cmd(m);
    register_controller_ssh(m);
    register_test_ec2(m);
    register_private_test_ec2(m);
    register_e2e(m);
    register_ec2(m);
}
