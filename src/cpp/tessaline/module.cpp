// Module tessaline: imports the modules its classes use, then makes the classes in order.
#include "tessaline.hpp"

namespace py = pybind11;

namespace {

void module_body(py::module_ &m) {
    using namespace qmk::tessaline;
    qmk::interop::init(m);

    for (const char *name :
         {"logging", "re", "time", "socket", "paramiko", "itertools", "boto3", "traceback"})
        m.attr(name) = py::module_::import(name);
    py::object ssh_exception = py::module_::import("paramiko.ssh_exception");
    m.attr("SSHException") = ssh_exception.attr("SSHException");
    m.attr("AuthenticationException") = ssh_exception.attr("AuthenticationException");

    register_ssh_cmd(m);
    // ControllerSSH is registered here.
    register_test_ec2(m);
    register_private_test_ec2(m);
    // E2ETest is registered here.
    register_ec2(m);
}

} // namespace

PYBIND11_MODULE_PYINIT(tessaline)

// Runs the module body. An error in it (a dependency that cannot be imported, for
// instance) reaches the importer as it is, not wrapped in another ImportError.
int pybind11_exec_tessaline(PyObject *module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        module_body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}
