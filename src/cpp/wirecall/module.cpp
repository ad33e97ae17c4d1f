// _send_quenmark_api: one controller REST call, repeated with growing waits until
// the controller answers 200 or the attempts run out.
#include "interop/interop.hpp"
#include "retry_texts.hpp"
#include "support/time_limits.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
using qmk::interop::Args;

namespace {

// Module name for the globals, the logger and the made function.
constexpr const char *kModule = "quenmark_testlibs.bin.lib.wirecall";

constexpr qmk::interop::ModuleGlobals global{kModule};

std::string text_argument(const Args &a, const char *name) {
    return qmk::interop::text_argument(a[name], name);
}

// operator.index takes an int or anything with __index__ (True gives 1) and raises TypeError for
// floats and texts; a result of 0 or less runs no attempt.
long long attempt_count(const py::object &retry_count) {
    return py::module_::import("operator").attr("index")(retry_count).cast<long long>();
}

// The prefixes of the log lines of one call: `indent` + `keyword_for_log` in
// front of the step lines, `keyword_for_log` alone in front of failure reasons.
struct LogLines {
    py::object logger;
    std::string indent;
    std::string keyword;

    // Step lines carry indent and keyword, reasons only the keyword, plain lines neither; with the
    // defaults a step reads "qmk-migration-function---ENDED: Wait until retry".
    void step(const std::string &text) const { logger.attr("info")(indent + keyword + text); }
    void reason(const std::string &text) const { logger.attr("info")(keyword + text); }
    void plain(const std::string &text) const { logger.attr("info")(text); }
};

py::object send_quenmark_api(const Args &a) {
    using namespace qmk::wirecall;

    const LogLines log{qmk::interop::logger(kModule), text_argument(a, "indent"),
                       text_argument(a, "keyword_for_log")};
    py::object response = py::none();
    py::list responses;
    // request_method keeps the caller's spelling for the refusal text; request_type is its
    // upper-case form for choosing, so "get" and "Get" both send a GET.
    const std::string request_method = text_argument(a, "request_method");
    const std::string request_type = py::str(a["request_method"].attr("upper")());
    // -1 stands for no reply yet; it is not reset between attempts, so it holds the status of the
    // last reply received.
    long response_status_code = -1;
    const long long retry_count = attempt_count(a["retry_count"]);

    const py::tuple time_limits = py::make_tuple(global("CONNECT_TIMEOUT"), global("READ_TIMEOUT"));
    // The keyword arguments of a POST only; headers are added only when given, while a GET sends
    // payload as query params and no headers.
    py::dict param;
    param["url"] = a["api_endpoint_url"];
    param["data"] = a["payload"];
    if (!a["headers"].is_none())
        param["headers"] = a["headers"];
    param["timeout"] = time_limits;

    py::object requests = global("requests");
    py::object exceptions = requests.attr("exceptions");
    for (long long i = 0; i < retry_count; ++i) {
        // Set only when the method is neither GET nor POST, and cleared at every attempt.
        std::optional<std::string> bad_method_reason;
        try {
            if (request_type == "GET" || request_type == "POST") {
                response = request_type == "GET"
                               ? requests.attr("get")(py::arg("url") = a["api_endpoint_url"],
                                                      py::arg("params") = a["payload"],
                                                      py::arg("timeout") = time_limits)
                               : requests.attr("post")(**param);
                // Every reply, whatever its status, is kept in responses for the final error text.
                response_status_code = response.attr("status_code").cast<long>();
                responses.append(response);
            } else {
                // No request is sent; the attempt counts as failed and the reason is returned
                // after the first wait.
                bad_method_reason = kBadRequestType + request_method;
                log.reason(*bad_method_reason);
            }
        } catch (py::error_already_set &e) {
            // A connection that fails or a time limit that runs out is a failed
            // attempt; so is any other ordinary error. Interrupts and exit
            // requests end the call at once.
            if (e.matches(exceptions.attr("ConnectionError")) ||
                e.matches(exceptions.attr("Timeout"))) {
                log.step(kServerNotResponding);
                // The exception text is masked first, as the URL in it may carry a CID.
                responses.append(mask_session_ids(py::str(e.value())));
            } else if (e.matches(PyExc_Exception)) {
                // Masking once before the three log lines keeps session ids out of all of them and
                // out of responses.
                const std::string traceback_msg =
                    mask_session_ids(qmk::interop::format_traceback(e));
                log.step(kCaughtException);
                log.plain(traceback_msg);
                log.reason(kCaughtExceptionReason + traceback_msg);
                responses.append(traceback_msg);
            } else {
                // Anything that is not an Exception subclass, such as KeyboardInterrupt or
                // SystemExit, leaves the call unchanged.
                throw;
            }
        }

        // Only a 200 ends the loop early; any other status, a 404 included, is another failed
        // attempt.
        if (response_status_code == 200)
            return response;
        if (response_status_code == 404)
            log.step(kNotFound);
        // Every attempt but the last is followed by a wait of 2^i seconds: with retry_count 5 the
        // waits are 1, 2, 4 and 8 s, 15 s in all before the fifth attempt.
        if (i + 1 < retry_count) {
            const double wait_time_before_retry = retry_wait_seconds(i);
            for (const std::string &line : wait_start_lines(i, wait_time_before_retry))
                log.step(line);
            qmk::interop::sleep(wait_time_before_retry);
            log.step(kWaitEnded);
            // A bad method is refused by return only after the first wait; with retry_count 1 it
            // reaches QuenmarkException instead, with an empty list of responses.
            if (bad_method_reason)
                return py::str(*bad_method_reason);
        } else {
            // responses holds Response objects and masked texts in attempt order.
            const std::string lambda_failure_reason =
                kRetriesExhausted + qmk::interop::text_of(responses);
            qmk::interop::raise(
                global("QuenmarkException")(py::arg("message") = lambda_failure_reason));
        }
    }
    // Reached only when retry_count is 0 or less, since the last attempt either returns a 200
    // reply or raises; response is then still None.
    return response;
}

} // namespace

QMK_MODULE(wirecall, m) {
    m.doc() = "One call of the controller's REST API, repeated with growing waits until the "
              "controller answers 200 or the attempts run out.";
    m.attr("requests") = py::module_::import("requests");
    // The exception class raised when the attempts run out.
    m.attr("QuenmarkException") =
        py::module_::import("quenmark_testlibs.bin.lib.qmk_except").attr("QuenmarkException");
    m.attr("time") = py::module_::import("time");
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("logging") = py::module_::import("logging");
    m.attr("CONNECT_TIMEOUT") = qmk::support::kConnectTimeoutSeconds;
    m.attr("READ_TIMEOUT") = qmk::support::kReadTimeoutSeconds;
    // The defaults of the Python signature; retry_count 5 means at most five requests.
    m.attr("_send_quenmark_api") =
        qmk::interop::make_function(kModule, "_send_quenmark_api",
                                    {{"api_endpoint_url", "https://192.0.2.1/v1/api"},
                                     {"request_method", "POST"},
                                     {"payload", py::dict()},
                                     {"headers", py::none()},
                                     {"retry_count", 5},
                                     {"keyword_for_log", "qmk-migration-function---"},
                                     {"indent", ""}},
                                    send_quenmark_api, {},
                                    "Sends one request to the controller's REST API and returns "
                                    "the requests Response of the first 200 reply.\n\n"
                                    "GET sends payload in the query, POST as a form body; every "
                                    "request has the CONNECT_TIMEOUT and READ_TIMEOUT limits and "
                                    "verifies the certificate. A reply that is not 200, a failed "
                                    "connection or a time limit is logged at INFO and retried "
                                    "after 1, 2, 4, 8 ... s, up to retry_count attempts in all; "
                                    "then QuenmarkException lists every attempt. Another method "
                                    "than GET or POST returns a text starting \"ERROR: Bad HTTPS "
                                    "request type\". Session ids never appear in a log line.");
}
