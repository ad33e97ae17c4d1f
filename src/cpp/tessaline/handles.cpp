// Machine handles: TestEC2 (its own SSH session) and PrivateTestEC2 (through a jump host).
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

using namespace pybind11::literals;

// The parameter order is self, target_ip, the shared ping settings, then retry (default 3) and
// loss_rate (default 0). Positional callers depend on this order.
std::vector<Param> ping_params() {
    return params_of(params_of({"self", "target_ip"}, ping_setting_params()),
                     {{"retry", 3}, {"loss_rate", 0}});
}

// Folds the parts left to right with concat, starting from an empty str.
py::object str_concat(std::initializer_list<py::object> parts) {
    py::object text = py::str("");
    for (const auto &p : parts)
        text = concat(text, p);
    return text;
}

// The attributes of a new handle: the module logger, then the arguments named.
void keep(const Args &a, std::initializer_list<const char *> names) {
    // The logger is set first; each name is then copied from the argument of the same name.
    py::object self = a["self"];
    self.attr("logger") = global.logger();
    for (const char *name : names)
        self.attr(name) = a[name];
}

// "CLASS(FIRST, PRIVATE, DESCR)" with the attribute `first` of the handle.
MethodDef repr_of(const char *shape, const char *first) {
    // [=] copies the two pointers. Each caller passes string literals, so they stay valid after
    // registration.
    return {"__repr__", {"self"}, "Returns \"" + std::string(shape) + "\".", [=](const Args &a) {
                py::object self = a["self"];
                return py::str(shape).format(self.attr(first), self.attr("private_ip"),
                                             self.attr("descr"));
            }};
}

MethodDef test_ec2_init() {
    return {"__init__",
            {"self",
             "public_ip",
             "private_ip",
             {"user", "ubuntu"},
             {"passwd", py::none()},
             {"kf", py::none()},
             {"descr", py::none()}},
            "Keeps the values as attributes and connects an SSHCmd (attribute `ssh`) to "
            "public_ip as user with kf or passwd. A failed login is logged at ERROR, not "
            "raised.",
            [](const Args &a) {
                py::object self = a["self"];
                // Every value is kept before connecting, so refresh_ssh_connect can reuse them
                // even if this connect fails.
                keep(a, {"public_ip", "private_ip", "user", "passwd", "kf", "descr"});
                self.attr("logger").attr("info")(
                    str_concat({py::str("Created TestEC2 object: private ip="), a["private_ip"],
                                py::str(", public ip="), a["public_ip"]}));
                // SSHCmd is looked up among the module globals each time a handle is made.
                py::object ssh = global("SSHCmd")();
                self.attr("ssh") = ssh;
                ssh.attr("ssh_connect")("hostname"_a = a["public_ip"], "user"_a = a["user"],
                                        "passwd"_a = a["passwd"], "kf"_a = a["kf"]);
                return py::none();
            }};
}

MethodDef test_ec2_ping() {
    return {"ping", ping_params(),
            "Pings target_ip from the machine (SSHCmd.ping with these values). Returns True or "
            "False.",
            [](const Args &a) {
                // Passed positionally in this order, which must match SSHCmd.ping's parameters.
                return a["self"].attr("ssh").attr("ping")(a["target_ip"], a["size"], a["count"],
                                                          a["interval"], a["DF"], a["wait"],
                                                          a["retry"], a["loss_rate"]);
            }};
}

MethodDef test_ec2_send_command() {
    return {"send_command",
            {"self", "scmd"},
            "Runs scmd on the machine and returns the text form of SSHCmd.send_command's result "
            "(the list of lines, or \"None\").",
            [](const Args &a) {
                // py::str gives the text form of the reply: a list shows as its repr, and None
                // shows as "None".
                return py::str(a["self"].attr("ssh").attr("send_command")(a["scmd"]));
            }};
}

MethodDef test_ec2_refresh() {
    return {"refresh_ssh_connect",
            {"self"},
            "Connects the session again with the handle's current public_ip, user, passwd and "
            "kf (SSHCmd.ssh_reconnect). Returns None.",
            [](const Args &a) {
                py::object self = a["self"];
                // The attributes are read at call time, so a public_ip changed on the handle is
                // the address used for the new connection.
                return self.attr("ssh").attr("ssh_reconnect")(
                    "hostname"_a = self.attr("public_ip"), "user"_a = self.attr("user"),
                    "passwd"_a = self.attr("passwd"), "kf"_a = self.attr("kf"));
            }};
}

MethodDef test_ec2_close() {
    return {"close_ssh_connect",
            {"self"},
            "Closes the machine's session. Returns None.",
            [](const Args &a) { return a["self"].attr("ssh").attr("ssh_disconnect")(); }};
}

MethodDef private_init() {
    return {"__init__",
            {"self", "helper_ec2", "private_ip", {"user", "ubuntu"}, {"descr", py::none()}},
            "Keeps the values as attributes (public_ip is None). Opens no session: commands "
            "run through the session of helper_ec2, a TestEC2 that reaches private_ip.",
            [](const Args &a) {
                py::object self = a["self"];
                // keep sets logger and helper_ec2; the other values are copied below.
                keep(a, {"helper_ec2"});
                self.attr("public_ip") = py::none();
                for (const char *name : {"private_ip", "user", "descr"})
                    self.attr(name) = a[name];
                self.attr("logger").attr("info")(str_concat(
                    {py::str("Created PrivateTestEC2 object: private ip="), a["private_ip"],
                     py::str(", public ec2="), py::str(a["helper_ec2"])}));
                return py::none();
            }};
}

MethodDef private_ping() {
    return {"ping", ping_params(),
            "Pings target_ip from the private machine through the helper, up to retry times. "
            "Returns True at the first run that passes, else False.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                // The loop runs attempts 1 to retry. retry 3 means at most three runs, stopping at
                // the first truthy one. A retry of 0 or less runs no ping and returns False.
                const long long retry = count_of(a["retry"]);
                for (long long n = 1; n <= retry; ++n) {
                    logger.attr("debug")(str_concat({py::str("ping target "), a["target_ip"],
                                                     py::str(" " + std::to_string(n) + " time")}));
                    // Everything but user is passed positionally; user comes from the handle, not
                    // from the call.
                    py::object passed = self.attr("helper_ec2")
                                            .attr("ssh")
                                            .attr("help_test_ping_from_private_vm")(
                                                self.attr("private_ip"), a["target_ip"], a["size"],
                                                a["count"], a["interval"], a["DF"], a["wait"],
                                                a["loss_rate"], "user"_a = self.attr("user"));
                    if (truth(passed))
                        return py::bool_(true);
                }
                return py::bool_(false);
            }};
}

MethodDef private_send_command() {
    return {"send_command",
            {"self", "scmd"},
            "Runs scmd on the private machine through the helper and returns the text form of "
            "the result (the list of lines, or \"None\").",
            [](const Args &a) {
                py::object self = a["self"];
                // user is the handle's attribute, so every command on this machine runs as the
                // same user.
                return py::str(self.attr("helper_ec2")
                                   .attr("ssh")
                                   .attr("send_ssh_cmd_to_private_vm")(
                                       self.attr("private_ip"), a["scmd"], self.attr("user")));
            }};
}

} // namespace

void register_test_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "TestEC2");
    // repr_of shows public_ip first here, but helper_ec2 first for PrivateTestEC2, whose public_ip
    // is None.
    add_methods(cls, {test_ec2_init(), repr_of("TestEC2({}, {}, {})", "public_ip"), test_ec2_ping(),
                      test_ec2_send_command(), test_ec2_refresh(), test_ec2_close()});
    cls.build();
}

void register_private_test_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "PrivateTestEC2");
    add_methods(cls, {private_init(), repr_of("PrivateTestEC2({}, {}, {})", "helper_ec2"),
                      private_ping(), private_send_command()});
    cls.build();
}

} // namespace qmk::tessaline
