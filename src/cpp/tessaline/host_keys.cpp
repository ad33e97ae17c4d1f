#include "host_keys.hpp"

#include "tessaline.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qmk::tessaline {

namespace {

// A host key as plain text: its type and the key in base64. Plain data, so the store
// may outlive the interpreter.
struct HostKey {
    std::string type;
    std::string base64;

    bool operator==(const HostKey &other) const {
        return type == other.type && base64 == other.base64;
    }
};

// The remembered keys by host name, as paramiko names a host ("[h]:port" for a port
// other than 22). The mutex guards only this plain data.
struct Store {
    std::mutex mutex;
    std::map<std::string, HostKey> keys;
};

Store &store() {
    static Store known;
    return known;
}

// Remembers `key` for a host that has no key yet. Returns the remembered key when it
// differs from `key` (the host is refused), nothing when `key` is accepted. Looking up
// and remembering are one step under the lock, so clients meeting a new host at once
// agree on one key.
std::optional<HostKey> remember_or_refuse(const std::string &host, const HostKey &key) {
    Store &known = store();
    std::lock_guard<std::mutex> lock(known.mutex);
    const auto [entry, added] = known.keys.try_emplace(host, key);
    if (added || entry->second == key)
        return std::nullopt;
    return entry->second;
}

// paramiko asks the policy whenever the client itself knows no key of the host; our
// clients never learn one of their own, so every key a host shows comes here. The texts
// are taken from the interpreter before the lock, and the refusal is raised after it:
// paramiko's BadHostKeyException, as the client raises for a key it knows.
py::object missing_host_key(const Args &a) {
    py::object hostname = a["hostname"], key = a["key"];
    const std::string host = text_of(hostname);
    const auto remembered = remember_or_refuse(
        host, {text_of(key.attr("get_name")()), text_of(key.attr("get_base64")())});
    if (!remembered)
        return py::none();
    py::object entry =
        py::module_::import("paramiko.hostkeys")
            .attr("HostKeyEntry")
            .attr("from_line")(host + " " + remembered->type + " " + remembered->base64);
    interop::raise(
        global("paramiko").attr("BadHostKeyException")(hostname, key, entry.attr("key")));
}

py::object new_host_policy() {
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "ProcessHostKeys";
    ns["missing_host_key"] =
        interop::make_function(kModule, "missing_host_key", {"self", "client", "hostname", "key"},
                               missing_host_key, "ProcessHostKeys.missing_host_key");
    auto builtins = py::module_::import("builtins");
    py::object cls = builtins.attr("type")(
        "ProcessHostKeys", py::make_tuple(global("paramiko").attr("MissingHostKeyPolicy")), ns);
    return cls();
}

} // namespace

void check_host_keys(const py::handle &client) {
    client.attr("set_missing_host_key_policy")(new_host_policy());
}

} // namespace qmk::tessaline
