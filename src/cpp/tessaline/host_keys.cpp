#include "host_keys.hpp"

#include "tessaline.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace qmk::tessaline {

namespace {

// One remembered key, as plain text: the host name as paramiko writes it, the key type
// and the key in base64. Plain data, so the store may outlive the interpreter.
struct KnownKey {
    std::string host;
    std::string type;
    std::string base64;
};

std::mutex store_mutex;
std::vector<KnownKey> &store() {
    static std::vector<KnownKey> keys;
    return keys;
}

// The values are taken from the interpreter first: the store's mutex guards only the
// plain data, and no call into the interpreter is made while it is held.
void remember(const py::handle &host, const py::handle &key) {
    KnownKey known{text_of(host), text_of(key.attr("get_name")()),
                   text_of(key.attr("get_base64")())};
    std::lock_guard<std::mutex> lock(store_mutex);
    store().push_back(std::move(known));
}

py::object new_host_policy() {
    auto paramiko = global("paramiko");
    py::object missing = interop::make_function(
        kModule, "missing_host_key", {"self", "client", "hostname", "key"},
        [](const Args &a) {
            py::object key = a["key"];
            remember(a["hostname"], key);
            a["client"].attr("get_host_keys")().attr("add")(a["hostname"], key.attr("get_name")(),
                                                            key);
            return py::none();
        },
        "RememberNewHostKeys.missing_host_key");
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "RememberNewHostKeys";
    ns["missing_host_key"] = missing;
    auto builtins = py::module_::import("builtins");
    py::object cls = builtins.attr("type")(
        "RememberNewHostKeys", py::make_tuple(paramiko.attr("MissingHostKeyPolicy")), ns);
    return cls();
}

} // namespace

void remember_host_keys(const py::handle &client) {
    std::vector<KnownKey> known;
    {
        std::lock_guard<std::mutex> lock(store_mutex);
        known = store();
    }
    py::object host_keys = client.attr("get_host_keys")();
    py::object entry_from_line =
        py::module_::import("paramiko.hostkeys").attr("HostKeyEntry").attr("from_line");
    for (const auto &k : known) {
        py::object entry = entry_from_line(k.host + " " + k.type + " " + k.base64);
        if (!entry.is_none() && !entry.attr("key").is_none())
            host_keys.attr("add")(k.host, k.type, entry.attr("key"));
    }
    client.attr("set_missing_host_key_policy")(new_host_policy());
}

} // namespace qmk::tessaline
