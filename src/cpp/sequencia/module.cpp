// load_ordered_tests: a load_tests hook that runs each test-case class's tests in
// the order their methods stand in the source file.
#include "interop/interop.hpp"

namespace py = pybind11;
using qmk::interop::Args;

namespace {

constexpr const char *kModule = "quenmark_testlibs.test_utils.sequencia";

py::object load_ordered_tests(const Args &a) {
    py::list ordered_cases;
    for (py::handle test_suite : a["standard_tests"]) {
        py::list ordered;
        for (py::handle test_case : test_suite) {
            py::object test_case_type = py::type::of(test_case);
            py::object method_name = test_case.attr("_testMethodName");
            py::object test_method = py::getattr(test_case, method_name);
            py::object line = test_method.attr("__code__").attr("co_firstlineno");
            ordered.append(py::make_tuple(line, test_case_type, method_name));
        }
        // Sorted by the interpreter's own tuple order: line, then class, then name.
        ordered.attr("sort")();
        for (py::handle entry : ordered) {
            py::tuple fields = py::reinterpret_borrow<py::tuple>(entry);
            ordered_cases.append(fields[1](fields[2]));
        }
    }
    return qmk::interop::module_global(kModule, "unittest").attr("TestSuite")(ordered_cases);
}

} // namespace

QMK_MODULE(sequencia, m) {
    m.doc() = "A load_tests hook that keeps each test class's tests in source order.";
    m.attr("unittest") = py::module_::import("unittest");
    m.attr("load_ordered_tests") =
        qmk::interop::make_function(kModule, "load_ordered_tests",
                                    {"loader", "standard_tests", "pattern"}, load_ordered_tests, {},
                                    "\nTest loader that keeps the tests in the order they were "
                                    "declared in the class.\n    ");
}
