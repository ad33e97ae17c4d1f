/*
 * Shapes AWS route-table replies and record attributes into the test configuration and writes it.
 * collect_routed_subnets reads one describe_route_tables page and appends subnet ids to the
 * private_subnets lists of the matching target records. The record and id helpers produce
 * JSON-ready dicts and lists. write_whole_text writes into a uniquely named file in the same
 * directory and renames it over the target, so the target holds either its old text or the
 * complete new one.
 */
#include "test_config.hpp"

#include "interop/aws.hpp"

namespace qmk::inventory {

void collect_routed_subnets(const py::handle &ec2_client, const py::handle &vpc,
                            const char *target_key, const py::dict &targets) {
    py::list filters;
    filters.append(interop::ec2_filter("vpc-id", vpc));
    py::object reply = ec2_client.attr("describe_route_tables")(py::arg("Filters") = filters);
    for (py::handle table : reply["RouteTables"]) {
        for (py::handle route : table["Routes"]) {
            // Routes that lack the target key, such as routes to another kind of target, are
            // skipped.
            if (!route.contains(target_key))
                continue;
            py::object target = route[target_key];
            // targets is keyed by target id, so routes to gateways or interfaces outside it add
            // nothing.
            if (!targets.contains(target))
                continue;
            py::object subnets = targets[target].attr("private_subnets");
            for (py::handle association : table["Associations"]) {
                if (association.contains("SubnetId"))
                    subnets.attr("append")(association["SubnetId"]);
            }
        }
    }
}

py::dict entry_of(const py::handle &record, const std::vector<EntryKey> &keys) {
    py::dict entry;
    for (const EntryKey &key : keys) {
        py::object value = record.attr(key.attribute);
        entry[key.key] = key.first ? py::object(value[py::int_(0)]) : value;
    }
    return entry;
}

py::list without_repeats(const py::handle &ids) {
    py::list once;
    // Membership is tested against the output, so each id keeps the position of its first
    // occurrence: [a, b, a] gives [a, b].
    for (py::handle id : ids)
        if (!once.contains(id))
            once.append(id);
    return once;
}

py::str gateway_address(const py::handle &ip_network, const py::handle &cidr) {
    return py::str(ip_network(cidr)[py::int_(1)]);
}

namespace {

// Closes the file and removes it, after an error that the caller re-raises: an
// error of these steps must not hide that one.
void discard(const py::object &file, const py::object &path) {
    // Both steps swallow their own errors, so the caller's exception is the one that propagates.
    const auto dropped = [](const py::error_already_set &) {};
    interop::catching_errors([&] { file.attr("close")(); }, dropped);
    interop::catching_errors([&] { py::module_::import("os").attr("remove")(path); }, dropped);
}

} // namespace

void write_whole_text(const py::handle &path, const std::vector<py::object> &parts) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    const py::object target = os.attr("fspath")(path);
    // For a target of "/tmp/cfg.json" this gives "/tmp/.cfg.json.<16 hex digits>.tmp". It sits in
    // the same directory so the rename stays on one file system.
    const py::object temporary =
        os_path.attr("join")(os_path.attr("dirname")(target),
                             py::str(".{}.{}.tmp")
                                 .format(os_path.attr("basename")(target),
                                         py::module_::import("secrets").attr("token_hex")(8)));
    // Mode "x" fails if the name already exists, so another file is never overwritten.
    py::object file = py::module_::import("builtins").attr("open")(temporary, "x");
    try {
        for (const py::object &part : parts)
            file.attr("write")(part);
        file.attr("flush")();
        // Flushing and fsync put the data on disk before the rename makes it visible under the
        // target name.
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        os.attr("replace")(temporary, target);
    } catch (py::error_already_set &) {
        // Covers every step, including a failed replace, so no temporary file is left behind.
        discard(file, temporary);
        throw;
    }
}

void write_test_config(const py::handle &logger, const py::handle &entries,
                       const py::handle &path) {
    const py::object text =
        py::module_::import("json").attr("dumps")(entries, py::arg("indent") = 2);
    logger.attr("info")("test.config:");
    logger.attr("info")(text);
    write_whole_text(path, {text, py::str("\n")});
}

} // namespace qmk::inventory
