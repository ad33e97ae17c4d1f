// The work the spoke and NAT searches share: which subnets route through a
// gateway, the gateway address of a subnet, and the test configuration file
// (whose whole-file write the deployment tool uses too).
#pragma once

#include "interop/interop.hpp"

#include <vector>

namespace qmk::inventory {

namespace py = pybind11;

// Reads the route tables of the VPC (one describe_route_tables call, one page)
// and, for every route whose `target_key` ("NetworkInterfaceId", "NatGatewayId")
// names a key of `targets`, appends the `SubnetId` of each of the table's
// associations to the `private_subnets` list of that key's record, once per such
// route, in reply order. Associations that name no subnet (the main table's, a
// gateway's) add nothing.
void collect_routed_subnets(const py::handle &ec2_client, const py::handle &vpc,
                            const char *target_key, const py::dict &targets);

// One key of a test configuration entry and the record attribute it holds; with
// `first`, the attribute's first element (IndexError when it is empty).
struct EntryKey {
    const char *key;
    const char *attribute;
    bool first = false;
};

// A new dict with the keys, in order, holding the record's attribute values.
py::dict entry_of(const py::handle &record, const std::vector<EntryKey> &keys);

// The ids once each, in the order of their first appearance.
py::list without_repeats(const py::handle &ids);

// The second address of a CIDR block, the network address plus one, as dotted
// text; `ip_network` is netaddr's IPNetwork.
py::str gateway_address(const py::handle &ip_network, const py::handle &cidr);

// Writes the parts, in order, as the text file at `path`, whole or not at all:
// into a new file beside it, flushed to the disk, then renamed over `path`. On an
// error (a full disk, a size limit) that file is removed, `path` is left as it
// was, and the error reaches the caller.
void write_whole_text(const py::handle &path, const std::vector<py::object> &parts);

// Logs the configuration dump ("test.config:" and the JSON text) at INFO and
// writes the JSON text and a line feed as the file at `path` (write_whole_text).
void write_test_config(const py::handle &logger, const py::handle &entries, const py::handle &path);

} // namespace qmk::inventory
