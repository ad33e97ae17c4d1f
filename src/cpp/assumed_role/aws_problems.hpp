// The plain report of an error that stops a tool because an outside part cannot
// be used as it is set up: no such AWS profile, no region, no credentials, an
// endpoint out of reach.
#pragma once

#include "interop/interop.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::assumed_role {

namespace py = pybind11;

// One kind of error with what it means and how to mend it.
struct Problem {
    const char *error_class; // an exception class of the module given to `explained`
    std::string what;
    std::string remedy;
};

// For the first problem whose class (in the Python module `module`) the error
// is an instance of: "what (the error's text): remedy". Nothing when none fits.
std::optional<std::string> explained(const py::error_already_set &error, const char *module,
                                     const std::vector<Problem> &problems);

// `explained` for the errors of botocore that mean AWS is not usable as set up:
// a missing profile, credentials or region, an endpoint out of reach.
std::optional<std::string> aws_setup_problem(const py::error_already_set &error);

} // namespace qmk::assumed_role
