// The controller login: an API token, then a session id (CID), each kept for
// 1200 seconds by its own one-entry cache.
#include "interop/interop.hpp"
#include "support/texts.hpp"
#include "support/time_limits.hpp"

#include <string>

namespace py = pybind11;
using qmk::interop::Args;

namespace {

// The dotted module name under which both functions are made and whose globals and logger are
// read.
constexpr const char *kModule = "quenmark_testlibs.bin.lib.tokenry";
constexpr const char *kTokenFailed = "Failed to acquire token";
constexpr const char *kLoginFailed = "Login failed";
// maxsize of each TTLCache: one remembered call per function, so a call with another
// controller_ip, username or password replaces the kept entry instead of adding one.
constexpr int kCacheEntries = 1;

constexpr qmk::interop::ModuleGlobals global{kModule};

std::string login_url(const py::object &controller_ip) {
    return "https://" + qmk::interop::text_argument(controller_ip, "controller_ip") + "/v2/api";
}

// Read from the module's globals on each call, so a value assigned to CONNECT_TIMEOUT or
// READ_TIMEOUT on the module takes effect at the next request.
py::tuple time_limits() {
    return py::make_tuple(global("CONNECT_TIMEOUT"), global("READ_TIMEOUT"));
}

// Reads a member out of the reply's JSON body; a body that is not JSON or lacks
// the member gives the failure text, which is logged (without any secret).
template <typename Read>
py::object read_reply(const py::object &reply, const char *failure, Read read) {
    try {
        return read(reply.attr("json")());
    } catch (py::error_already_set &e) {
        // Only Exception subclasses turn into the failure text (a body that is not JSON, a missing
        // key, indexing None); KeyboardInterrupt and SystemExit go on up.
        if (!e.matches(PyExc_Exception))
            throw;
        qmk::interop::logger(kModule).attr("info")(failure);
        return py::str(failure);
    }
}

py::object get_quenmark_token(const Args &a) {
    const std::string url = login_url(a["controller_ip"]);
    py::dict form;
    form["action"] = "get_api_token";
    py::object r =
        global("requests")
            .attr("get")(url, py::arg("data") = form, py::arg("timeout") = time_limits());
    // Reads results.api_token of the reply; the action is sent as form data on a GET.
    return read_reply(r, kTokenFailed, [](const py::object &body) -> py::object {
        return body["results"]["api_token"];
    });
}

py::object get_quenmark_cid(const Args &a) {
    const std::string url = login_url(a["controller_ip"]);
    // Called through the module attribute, that is the cached wrapper, so a kept token for the
    // same three arguments is reused without another request.
    py::object api_token =
        global("get_quenmark_token")(a["controller_ip"], a["username"], a["password"]);
    py::dict headers;
    // The token goes in the X-Access-Key header; username and password go only in the form body.
    headers["X-Access-Key"] = api_token;
    py::dict form;
    form["action"] = "login";
    form["username"] = a["username"];
    form["password"] = a["password"];
    py::object r = global("requests")
                       .attr("post")(url, py::arg("headers") = headers, py::arg("data") = form,
                                     py::arg("timeout") = time_limits());
    return read_reply(r, kLoginFailed,
                      [](const py::object &body) -> py::object { return body["CID"]; });
}

// The function wrapped by cachetools' cached with its own TTLCache.
py::object cached_function(const py::module_ &m, const char *name, qmk::interop::Body body,
                           const char *doc) {
    // A new TTLCache for each function, so the token and the CID are kept and expire
    // independently.
    py::object cache = m.attr("TTLCache")(py::arg("maxsize") = kCacheEntries,
                                          py::arg("ttl") = qmk::support::kCacheSeconds);
    py::object function = qmk::interop::make_function(
        kModule, name, {"controller_ip", "username", "password"}, std::move(body), {}, doc);
    // cached(cache) gives a decorator, which is applied to the made function; the wrapped result
    // is what the module exposes.
    return m.attr("cached")(cache)(function);
}

} // namespace

QMK_MODULE(tokenry, m) {
    m.doc() = "The controller login: an API token, then a session id, each kept 1200 s.";
    // cached and TTLCache are set on the module before cached_function reads them back through
    // m.attr below.
    py::module_ cachetools = py::module_::import("cachetools");
    m.attr("cached") = cachetools.attr("cached");
    m.attr("TTLCache") = cachetools.attr("TTLCache");
    m.attr("requests") = py::module_::import("requests");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("logging") = py::module_::import("logging");
    m.attr("CONNECT_TIMEOUT") = qmk::support::kConnectTimeoutSeconds;
    m.attr("READ_TIMEOUT") = qmk::support::kReadTimeoutSeconds;
    // Must be in place before get_quenmark_cid runs, since that function finds it as a module
    // global.
    m.attr("get_quenmark_token") = cached_function(
        m, "get_quenmark_token", get_quenmark_token,
        "The controller's API token for this login, or the text \"Failed to acquire token\". "
        "The result is kept 1200 s (the function's cache attribute); errors are not kept. "
        "Nothing secret is logged.");
    m.attr("get_quenmark_cid") = cached_function(
        m, "get_quenmark_cid", get_quenmark_cid,
        "Logs in to the controller and returns the session id (CID), or the text \"Login "
        "failed\". The result is kept 1200 s (the function's cache attribute); errors are "
        "not kept. Nothing secret is logged.");
}
