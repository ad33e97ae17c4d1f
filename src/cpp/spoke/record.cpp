// The record of one spoke gateway and its test configuration entry.
#include "interop/checks.hpp"
#include "inventory/test_config.hpp"
#include "spoke.hpp"

namespace qmk::spoke {

namespace {

// None counts as empty, like a value of length zero.
bool is_empty(const py::handle &value) {
    // None is tested first so that py::len, which a None value does not support, is never called
    // on it; a list or a text of length zero counts the same as None.
    return value.is_none() || py::len(value) == 0;
}

} // namespace

// Every text field starts as "" and private_subnets as a new list for each record, so is_defined
// stays False until a query fills gw_private_ip or transit_name.
py::object init(const Args &a) {
    py::object self = a["self"];
    for (const char *name : {"transit_name", "gw_private_ip", "gw_name", "gw_public_ip",
                             "gw_subnet", "gw_subnet_cidr"})
        self.attr(name) = "";
    self.attr("private_subnets") = py::list();
    self.attr("first_private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
    return py::none();
}

py::object is_defined(const Args &a) {
    py::object self = a["self"];
    // Either field alone is enough for the record to count as defined.
    return py::bool_(!is_empty(self.attr("gw_private_ip")) || !is_empty(self.attr("transit_name")));
}

py::object check_status(const Args &a) {
    py::object self = a["self"];
    py::object log = global.logger();
    // The private address is tested before the transit, so a spoke lacking both gets only the
    // ERROR line; each call logs exactly one line.
    if (is_empty(self.attr("gw_private_ip")))
        interop::log_error(log, "spoke " + interop::text_of(self.attr("gw_name")) +
                                    " private_ip not found");
    else if (is_empty(self.attr("transit_name")))
        log.attr("info")("  spoke " + interop::text_of(self.attr("gw_name")) +
                         " is not attached to a transit");
    else
        log.attr("info")("  found " + interop::text_of(self.attr("transit_name")));
    return py::none();
}

py::object to_dict(const Args &a) {
    // Each pair is a configuration key and the attribute it reads. gw_subnet_id and
    // private_subnet_id read gw_subnet and private_subnets, and only the private_subnets pair
    // carries the third value true.
    return inventory::entry_of(a["self"], {{"gw_name", "gw_name"},
                                           {"gw_private_ip", "gw_private_ip"},
                                           {"gw_subnet_id", "gw_subnet"},
                                           {"gw_subnet_cidr", "gw_subnet_cidr"},
                                           {"private_subnet_id", "private_subnets", true},
                                           {"private_subnet_cidr", "first_private_subnet_cidr"},
                                           {"private_subnet_gw_ip", "private_subnet_gw_ip"}});
}

} // namespace qmk::spoke
