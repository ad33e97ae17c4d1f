// NatGwInfo and Nat: a VPC's public NAT gateways, each with one private subnet of
// its own availability zone whose route table sends traffic to it, written as
// the test configuration file. The record (record.cpp), the listing of the
// gateways (gateways.cpp) and the search (subnet_search.cpp); module.cpp
// registers them.
#pragma once

#include "interop/checks.hpp"
#include "interop/interop.hpp"

#include <string>

namespace qmk::nat {

namespace py = pybind11;
using interop::Args;

inline constexpr const char *kModule = "quenmark_testlibs.bin.lib.nat";
inline constexpr interop::ModuleGlobals global{kModule};

using interop::fail_run;

// NatGwInfo(nat_gw_id, subnet_id, public_ip, private_ip) and toDict().
py::object init(const Args &a);
py::object to_dict(const Args &a);

// Nat.get_existing_natgws and Nat.get_natgw_infos.
py::object get_existing_natgws(const Args &a);
py::object get_natgw_infos(const Args &a);

// Nat.findNatGws.
py::object find_nat_gws(const Args &a);

} // namespace qmk::nat
