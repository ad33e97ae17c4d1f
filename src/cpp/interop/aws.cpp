/*
 * Builds EC2 filter dicts. The one-value form wraps its value in a new list and reuses the list
 * form.
 */
#include "aws.hpp"

namespace qmk::interop {

py::dict ec2_filter(const char *name, py::list values) {
    py::dict filter;
    filter["Name"] = name;
    filter["Values"] = std::move(values);
    return filter;
}

py::dict ec2_filter(const char *name, const py::handle &value) {
    py::list values;
    values.append(value);
    return ec2_filter(name, std::move(values));
}

} // namespace qmk::interop
