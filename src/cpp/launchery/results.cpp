// The results of a test run on the instances: the "result-" and "log-" objects
// that the instance's user-data script leaves in S3 for a run tag.
#include "common.hpp"

namespace qmk::launchery {

namespace {

constexpr const char *kLocalLog = "/tmp/log.txt";
constexpr const char *kLocalResult = "/tmp/result.txt";

// Fetches and logs the log and result objects of one tag; true when the result
// text, stripped, is "PASS". An S3 client error is logged at INFO and fails the tag.
bool fetch_and_check(const Log &log, const py::handle &s3_client, const py::handle &bucket,
                     const py::handle &tag) {
    const py::str result_key(join({py::str("result-"), tag, py::str(".txt")}));
    const py::str log_key(join({py::str("log-"), tag, py::str(".txt")}));
    try {
        s3_client.attr("download_file")(bucket, log_key, kLocalLog);
        log.info(read_text_file(py::str(kLocalLog)));
        s3_client.attr("download_file")(bucket, result_key, kLocalResult);
        py::object result = read_text_file(py::str(kLocalResult));
        const bool passed = equals(result.attr("strip")(), py::str("PASS"));
        log.info(result);
        return passed;
    } catch (py::error_already_set &e) {
        if (!is_client_error(e))
            throw;
        log.info(text_of(e.value()));
        return false;
    }
}

} // namespace

py::object get_s3_test_results(const Args &a) {
    const Log log;
    py::object s3_client = a["s3_client"];
    py::object args = a["args"];
    py::object test_config = args.attr("test_config");
    if (py::bool_(test_config)) {
        py::object entries = global("json").attr("loads")(read_text_file(test_config));
        py::object bucket = args.attr("s3_bucket");
        bool all_passed = true;
        for (py::handle entry : entries) {
            log.info(join({py::str("- Test ping and traceroute in "), entry["private_subnet_id"]}));
            py::object tag = call("deduceTag", args, entry);
            all_passed = fetch_and_check(log, s3_client, bucket, tag) && all_passed;
        }
        return py::int_(all_passed ? 0 : 1);
    }
    log.info(join({py::str("- Test ping and traceroute in "), args.attr("private_subnet_id")}));
    py::object tag = call("deduceTag", args);
    py::object bucket = args.attr("s3_bucket");
    return py::int_(fetch_and_check(log, s3_client, bucket, tag) ? 0 : 1);
}

} // namespace qmk::launchery
