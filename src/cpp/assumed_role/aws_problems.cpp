/*
 * Turns a botocore error that means AWS cannot be used as set up into one plain line.
 * aws_setup_problem first checks a ClientError for the codes that refuse the credentials. It then
 * hands a table of exception classes to explained, which returns the text of the first class the
 * error matches.
 */
#include "aws_problems.hpp"

namespace qmk::assumed_role {

std::optional<std::string> explained(const py::error_already_set &error, const char *module,
                                     const std::vector<Problem> &problems) {
    // The module is imported on every call. The table is scanned in order, so when one class
    // subclasses another in it, the earlier entry decides the text.
    py::module_ classes = py::module_::import(module);
    for (const Problem &problem : problems) {
        if (error.matches(classes.attr(problem.error_class)))
            return problem.what + " (" + interop::text_of(error.value()) + "): " + problem.remedy;
    }
    return std::nullopt;
}

namespace {

// The ClientError codes by which AWS refuses the credentials themselves.
bool refuses_credentials(const py::error_already_set &error) {
    // An absent code, for an error that is not a ClientError or a response without a Code, counts
    // as no refusal.
    const auto code = interop::client_error_code(error);
    return code && (*code == "InvalidClientTokenId" || *code == "AuthFailure" ||
                    *code == "UnrecognizedClientException" || *code == "ExpiredToken");
}

} // namespace

std::optional<std::string> aws_setup_problem(const py::error_already_set &error,
                                             const char *region_remedy) {
    if (refuses_credentials(error))
        return "AWS refused the credentials (" + interop::text_of(error.value()) +
               "): give --profile, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, of a valid key";
    // These are static so the shared texts are built once. Both connection classes get the same
    // what and remedy.
    static const std::string unreachable = "Cannot reach the AWS endpoint";
    static const std::string reach = "check the network, --region and AWS_ENDPOINT_URL";
    const std::vector<Problem> problems = {
        {"ProfileNotFound", "The AWS profile is missing",
         "add it to the AWS config file (AWS_CONFIG_FILE) or give another --profile"},
        {"NoCredentialsError", "No AWS credentials",
         "give --profile naming a profile with credentials, or set AWS_ACCESS_KEY_ID and "
         "AWS_SECRET_ACCESS_KEY"},
        {"PartialCredentialsError", "Incomplete AWS credentials",
         "complete the profile's credentials, or set both AWS_ACCESS_KEY_ID and "
         "AWS_SECRET_ACCESS_KEY"},
        {"NoRegionError", "No AWS region", region_remedy},
        {"ConnectionError", unreachable, reach},
        {"HTTPClientError", unreachable, reach},
    };
    // Any other error gives nothing, so the caller keeps its own handling of it.
    return explained(error, "botocore.exceptions", problems);
}

} // namespace qmk::assumed_role
