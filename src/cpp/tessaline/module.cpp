// Module tessaline: imports the modules its classes use, then makes the classes in order.
#include "tessaline.hpp"

namespace py = pybind11;

QMK_MODULE(tessaline, m) {
    using namespace qmk::tessaline;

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
