// The logging handler that marks a run failed: every record it emits sets the
// run status to logging.ERROR.
#include "interop/interop.hpp"

namespace py = pybind11;
using qmk::interop::Args;
using qmk::interop::Param;

namespace {

constexpr const char *kModule = "quenmark_testlibs.bin.core.Faultwarden";

constexpr qmk::interop::ModuleGlobals global{kModule};

py::object init_handler(const Args &a) {
    py::object base =
        py::module_::import("builtins").attr("super")(global("Faultwarden"), a["self"]);
    base.attr("__init__")(**a["kwargs"]);
    return py::none();
}

// The record is ignored. logging.Handler.handle calls emit only for records that pass the
// handler's level, set through the level keyword, and its filters, so each of those records sets
// the status.
py::object emit(const Args &) {
    global("Tallyboard")().attr("setStatus")(global("logging").attr("ERROR"));
    return py::none();
}

} // namespace

QMK_MODULE(Faultwarden, m) {
    m.doc() = "The logging handler that marks a run failed when an ERROR record is logged.";
    // logging, Handler and Tallyboard are bound on the module before the class is built, so the
    // bodies above can look them up by name.
    m.attr("logging") = py::module_::import("logging");
    m.attr("Handler") = m.attr("logging").attr("Handler");
    m.attr("Tallyboard") =
        py::module_::import("quenmark_testlibs.bin.core.Tallyboard").attr("Tallyboard");
    // The class is made with type() on the base logging.Handler, so it is an ordinary Handler
    // subclass.
    qmk::interop::ClassBuilder(m, "Faultwarden", py::make_tuple(m.attr("Handler")))
        .doc("\n    An handler for handling logging.ERROR or above.\n"
             "    When an Error (or above) is logged, set Tallyboard to return\n"
             "    a non-zero (FAIL) application exit code.\n    ")
        .method("__init__", {"self", Param::varkw("kwargs")}, init_handler,
                "A logging.Handler made with these keyword arguments (level=...).")
        .method("emit", {"self", "record"}, emit,
                "Sets the run status (Tallyboard) to logging.ERROR, 40. Returns None.")
        .build();
}
