// EC2: stop, start and wait for one EC2 instance through boto3's resource model.
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

struct PowerStep {
    const char *name;
    const char *start_line;
    const char *request;
    const char *ended_line;
    bool reports_state; // the ENDED line shows the instance state, not the reply
};

constexpr PowerStep kSteps[] = {
    {"stop_ec2_ins", "START: Get Stop Instance", "stop", "ENDED: Get Stop Instance response: {}",
     false},
    {"start_ec2_ins", "START: Get Start Instance", "start",
     "ENDED: Get Start Instance response:: {}", false},
    {"wait_until_stopped_ec2_ins", "START: Get Wait Unitl Instance Stopped", "wait_until_stopped",
     "ENDED: Instance current state is:{}", true},
    {"wait_until_running_ec2_ins", "START: Get Wait Unitl Instance Running", "wait_until_running",
     "ENDED: Instance current state is:{}", true},
};

// START line and request; a caught failure is logged as its traceback text. The ENDED
// line follows in every case, also when an interrupt passes through.
py::object power_step(const PowerStep &step, const py::object &self) {
    py::object logger = self.attr("logger");
    py::object response = py::none();
    auto ended = [&] {
        py::object shown =
            step.reports_state ? py::object(self.attr("ec2_ins").attr("state")["Name"]) : response;
        logger.attr("info")(py::str(step.ended_line).format(shown));
    };
    try {
        logger.attr("info")(step.start_line);
        response = self.attr("ec2_ins").attr(step.request)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            ended();
            throw;
        }
        logger.attr("error")(interop::format_traceback(e));
    }
    ended();
    return py::none();
}

} // namespace

void register_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "EC2");
    cls.method(
        "__init__", {"self", {"profile_name", py::none()}, {"region", ""}, {"instance_id", ""}},
        [](const Args &a) {
            py::object self = a["self"];
            self.attr("logger") = module_logger();
            self.attr("profile_name") = a["profile_name"];
            self.attr("region_name") = a["region"];
            self.attr("instance_id") = a["instance_id"];
            py::object boto3 = global("boto3");
            py::object profile =
                a["profile_name"].is_none() ? py::str("default") : a["profile_name"];
            boto3.attr("setup_default_session")(py::arg("profile_name") = profile);
            self.attr("ec2") = boto3.attr("resource")("ec2", py::arg("region_name") = a["region"]);
            self.attr("ec2_ins") = self.attr("ec2").attr("Instance")(a["instance_id"]);
            return py::none();
        });
    for (const auto &step : kSteps)
        cls.method(step.name, {"self"},
                   [&step](const Args &a) { return power_step(step, a["self"]); });
    cls.build();
}

} // namespace qmk::tessaline
