// Machine handles: TestEC2 (its own SSH session) and PrivateTestEC2 (through a jump host).
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

std::vector<Param> ping_params() {
    return {"self",          "target_ip",        {"size", 56},         {"count", 10},
            {"interval", 1}, {"DF", py::none()}, {"wait", py::none()}, {"retry", 3},
            {"loss_rate", 0}};
}

py::object str_concat(std::initializer_list<py::object> parts) {
    py::object text = py::str("");
    for (const auto &p : parts)
        text = concat(text, p);
    return text;
}

} // namespace

void register_test_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "TestEC2");
    cls.method(
        "__init__",
        {"self",
         "public_ip",
         "private_ip",
         {"user", "ubuntu"},
         {"passwd", py::none()},
         {"kf", py::none()},
         {"descr", py::none()}},
        [](const Args &a) {
            py::object self = a["self"];
            self.attr("logger") = module_logger();
            for (const char *name : {"public_ip", "private_ip", "user", "passwd", "kf", "descr"})
                self.attr(name) = a[name];
            self.attr("logger").attr("info")(
                str_concat({py::str("Created TestEC2 object: private ip="), a["private_ip"],
                            py::str(", public ip="), a["public_ip"]}));
            py::object ssh = global("SSHCmd")();
            self.attr("ssh") = ssh;
            ssh.attr("ssh_connect")(py::arg("hostname") = a["public_ip"],
                                    py::arg("user") = a["user"], py::arg("passwd") = a["passwd"],
                                    py::arg("kf") = a["kf"]);
            return py::none();
        });
    cls.method("__repr__", {"self"}, [](const Args &a) {
        py::object self = a["self"];
        return py::str("TestEC2({}, {}, {})")
            .format(self.attr("public_ip"), self.attr("private_ip"), self.attr("descr"));
    });
    cls.method("ping", ping_params(), [](const Args &a) {
        return a["self"].attr("ssh").attr("ping")(a["target_ip"], a["size"], a["count"],
                                                  a["interval"], a["DF"], a["wait"], a["retry"],
                                                  a["loss_rate"]);
    });
    cls.method("send_command", {"self", "scmd"}, [](const Args &a) {
        return py::str(a["self"].attr("ssh").attr("send_command")(a["scmd"]));
    });
    cls.method("refresh_ssh_connect", {"self"}, [](const Args &a) {
        py::object self = a["self"];
        return self.attr("ssh").attr("ssh_reconnect")(
            py::arg("hostname") = self.attr("public_ip"), py::arg("user") = self.attr("user"),
            py::arg("passwd") = self.attr("passwd"), py::arg("kf") = self.attr("kf"));
    });
    cls.method("close_ssh_connect", {"self"},
               [](const Args &a) { return a["self"].attr("ssh").attr("ssh_disconnect")(); });
    cls.build();
}

void register_private_test_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "PrivateTestEC2");
    cls.method("__init__",
               {"self", "helper_ec2", "private_ip", {"user", "ubuntu"}, {"descr", py::none()}},
               [](const Args &a) {
                   py::object self = a["self"];
                   self.attr("logger") = module_logger();
                   self.attr("helper_ec2") = a["helper_ec2"];
                   self.attr("public_ip") = py::none();
                   for (const char *name : {"private_ip", "user", "descr"})
                       self.attr(name) = a[name];
                   self.attr("logger").attr("info")(str_concat(
                       {py::str("Created PrivateTestEC2 object: private ip="), a["private_ip"],
                        py::str(", public ec2="), py::str(a["helper_ec2"])}));
                   return py::none();
               });
    cls.method("__repr__", {"self"}, [](const Args &a) {
        py::object self = a["self"];
        return py::str("PrivateTestEC2({}, {}, {})")
            .format(self.attr("helper_ec2"), self.attr("private_ip"), self.attr("descr"));
    });
    cls.method("ping", ping_params(), [](const Args &a) {
        py::object self = a["self"];
        py::object logger = self.attr("logger");
        const long long retry = count_of(a["retry"]);
        for (long long n = 1; n <= retry; ++n) {
            logger.attr("debug")(str_concat({py::str("ping target "), a["target_ip"],
                                             py::str(" " + std::to_string(n) + " time")}));
            py::object passed = self.attr("helper_ec2")
                                    .attr("ssh")
                                    .attr("help_test_ping_from_private_vm")(
                                        self.attr("private_ip"), a["target_ip"], a["size"],
                                        a["count"], a["interval"], a["DF"], a["wait"],
                                        a["loss_rate"], py::arg("user") = self.attr("user"));
            if (py::bool_(passed))
                return py::bool_(true);
        }
        return py::bool_(false);
    });
    cls.method("send_command", {"self", "scmd"}, [](const Args &a) {
        py::object self = a["self"];
        return py::str(self.attr("helper_ec2")
                           .attr("ssh")
                           .attr("send_ssh_cmd_to_private_vm")(self.attr("private_ip"), a["scmd"],
                                                               self.attr("user")));
    });
    cls.build();
}

} // namespace qmk::tessaline
