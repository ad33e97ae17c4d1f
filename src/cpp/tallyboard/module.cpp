// The one exit status of a run: a process-wide singleton that starts at 0.
#include "interop/interop.hpp"

namespace py = pybind11;
using qmk::interop::Args;

namespace {

constexpr const char *kModule = "quenmark_testlibs.bin.core.Tallyboard";

// The first call stores a new instance and status 0 on cls. Each later call returns that stored
// instance and leaves status as it is, so a second Tallyboard() does not reset the run's status.
py::object create_instance(const Args &a) {
    py::object cls = a["cls"];
    if (!py::hasattr(cls, "instance")) {
        py::object tallyboard = py::module_::import(kModule).attr("Tallyboard");
        // super is bound to Tallyboard, not cls, so __new__ resolves past this function to the
        // parent's and does not call it again.
        py::object super = py::module_::import("builtins").attr("super")(tallyboard, cls);
        cls.attr("instance") = super.attr("__new__")(cls);
        cls.attr("status") = 0;
    }
    return cls.attr("instance");
}

} // namespace

QMK_MODULE(Tallyboard, m) {
    m.doc() = "The process-wide exit status of a run.";
    qmk::interop::ClassBuilder(m, "Tallyboard")
        .doc("\n    Singleton class for tracking the application exit code\n    ")
        .staticmethod("__new__", {"cls"}, create_instance,
                      "The one instance of the process, made on the first call with status 0.")
        .method(
            "getStatus", {"self"}, [](const Args &a) { return a["self"].attr("status"); },
            "The run's exit status: 0, or 40 once an ERROR record reached a package logger.")
        .method(
            "setStatus", {"self", "status"},
            [](const Args &a) {
                // Any value is stored as given, with no check.
                a["self"].attr("status") = a["status"];
                return py::none();
            },
            "Sets the run's exit status. Returns None.")
        .build();
}
