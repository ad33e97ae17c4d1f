// Request shapes that the AWS operations of several modules build.
#pragma once

#include <pybind11/pybind11.h>

namespace qmk::interop {

namespace py = pybind11;

// An EC2 filter: {"Name": name, "Values": values}, or with the one value `value`.
py::dict ec2_filter(const char *name, py::list values);
py::dict ec2_filter(const char *name, const py::handle &value);

} // namespace qmk::interop
