#include "test_config.hpp"

namespace qmk::inventory {

void collect_routed_subnets(const py::handle &route_tables, const char *target_key,
                            const py::dict &targets) {
    for (py::handle table : route_tables) {
        for (py::handle route : table["Routes"]) {
            if (!route.contains(target_key))
                continue;
            py::object target = route[target_key];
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

py::list without_repeats(const py::handle &ids) {
    py::list once;
    for (py::handle id : ids)
        if (!once.contains(id))
            once.append(id);
    return once;
}

py::str gateway_address(const py::handle &ip_network, const py::handle &cidr) {
    return py::str(ip_network(cidr)[py::int_(1)]);
}

void write_test_config(const py::handle &logger, const py::handle &entries,
                       const py::handle &path) {
    const py::object text =
        py::module_::import("json").attr("dumps")(entries, py::arg("indent") = 2);
    logger.attr("info")("test.config:");
    logger.attr("info")(text);
    py::object file = py::module_::import("builtins").attr("open")(path, "w");
    try {
        file.attr("write")(text);
        file.attr("write")("\n");
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

} // namespace qmk::inventory
