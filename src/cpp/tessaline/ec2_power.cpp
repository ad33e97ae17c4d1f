// EC2: stop, start and wait for one EC2 instance through boto3's resource model.
#include "tessaline.hpp"

namespace qmk::tessaline {

namespace {

using namespace pybind11::literals;

// One generated EC2 method: its Python name and docstring start, the START and ENDED log texts,
// and the name of the boto3 Instance method called through attribute lookup.
struct PowerStep {
    const char *name;
    const char *doc;
    const char *start_line;
    const char *request;
    const char *ended_line;
    bool reports_state; // the ENDED line shows the instance state, not the reply
};

// Each entry becomes one method through power_method. The "{}" of every ended_line is filled with
// str.format.
constexpr PowerStep kSteps[] = {
    {"stop_ec2_ins", "Asks EC2 to stop the instance.", "START: Get Stop Instance", "stop",
     "ENDED: Get Stop Instance response: {}", false},
    {"start_ec2_ins", "Asks EC2 to start the instance.", "START: Get Start Instance", "start",
     "ENDED: Get Start Instance response:: {}", false},
    {"wait_until_stopped_ec2_ins", "Waits until the instance is stopped (boto3's waiter).",
     "START: Get Wait Unitl Instance Stopped", "wait_until_stopped",
     "ENDED: Instance current state is:{}", true},
    {"wait_until_running_ec2_ins", "Waits until the instance is running (boto3's waiter).",
     "START: Get Wait Unitl Instance Running", "wait_until_running",
     "ENDED: Instance current state is:{}", true},
};

// START line and request; a caught failure is logged as its traceback text. The ENDED
// line follows in every case, also when an interrupt passes through.
py::object power_step(const PowerStep &step, const py::object &self) {
    py::object logger = self.attr("logger");
    py::object response = py::none();
    // The lambda reads the state when it runs, so a waiter step reports the state after the wait.
    // Other steps show the reply, which stays None when the request raised.
    auto ended = [&] {
        py::object shown =
            step.reports_state ? py::object(self.attr("ec2_ins").attr("state")["Name"]) : response;
        logger.attr("info")(py::str(step.ended_line).format(shown));
    };
    try {
        logger.attr("info")(step.start_line);
        response = self.attr("ec2_ins").attr(step.request)();
    } catch (py::error_already_set &e) {
        // Errors that interop::is_exception rejects still get their ENDED line, then go on to the
        // caller unchanged.
        if (!interop::is_exception(e)) {
            ended();
            throw;
        }
        // After logging, the error is dropped: control falls through to the ENDED line, and the
        // caller gets None.
        logger.attr("error")(interop::format_traceback(e));
    }
    ended();
    return py::none();
}

// The lambda keeps a reference to step; that reference stays valid because every step passed here
// comes from kSteps, a static array.
MethodDef power_method(const PowerStep &step) {
    return {step.name,
            {"self"},
            std::string(step.doc) +
                " Logs START and ENDED lines at INFO; a failure of the request is logged at "
                "ERROR with its traceback, not raised. Returns None.",
            [&step](const Args &a) { return power_step(step, a["self"]); }};
}

MethodDef ec2_init() {
    return {"__init__",
            {"self", {"profile_name", py::none()}, {"region", ""}, {"instance_id", ""}},
            "Makes boto3's default session from profile_name (\"default\" when None), and "
            "keeps the EC2 resource of region (`ec2`) and the instance instance_id "
            "(`ec2_ins`).",
            [](const Args &a) {
                py::object self = a["self"];
                self.attr("logger") = global.logger();
                self.attr("profile_name") = a["profile_name"];
                self.attr("region_name") = a["region"];
                self.attr("instance_id") = a["instance_id"];
                py::object boto3 = global("boto3");
                // A None profile_name becomes "default"; any other value is passed through as
                // given.
                py::object profile =
                    a["profile_name"].is_none() ? py::str("default") : a["profile_name"];
                // Sets boto3's module-wide default session, so the boto3.resource call below uses
                // this profile. Any other boto3 code in the process uses it too.
                boto3.attr("setup_default_session")("profile_name"_a = profile);
                self.attr("ec2") = boto3.attr("resource")("ec2", "region_name"_a = a["region"]);
                self.attr("ec2_ins") = self.attr("ec2").attr("Instance")(a["instance_id"]);
                return py::none();
            }};
}

} // namespace

void register_ec2(py::module_ &m) {
    interop::ClassBuilder cls(m, "EC2");
    // __init__ comes first, then one method per kSteps entry in array order.
    std::vector<MethodDef> methods{ec2_init()};
    for (const auto &step : kSteps)
        methods.push_back(power_method(step));
    add_methods(cls, std::move(methods));
    cls.build();
}

} // namespace qmk::tessaline
