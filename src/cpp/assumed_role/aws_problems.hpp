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

// How a tool's user gives the region when none is set; the default names the
// profile and the environment, for a tool whose --region does not reach STS.
inline constexpr const char *kRegionFromProfile =
    "set region in the profile's section of the AWS config file, or AWS_DEFAULT_REGION";

// `explained` for the errors of botocore that mean AWS is not usable as set up:
// a missing profile, credentials or region, an endpoint out of reach, and the
// refusal of the credentials themselves (a ClientError with an auth code).
std::optional<std::string> aws_setup_problem(const py::error_already_set &error,
                                             const char *region_remedy = kRegionFromProfile);

} // namespace qmk::assumed_role
