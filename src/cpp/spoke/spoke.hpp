// Spoke: the record of one spoke gateway (record.cpp), the controller queries
// that make the records (gateway_queries.cpp), and the searches that write a
// spoke's routed subnets as the test configuration file (subnet_search.cpp).
// The bodies of the class's operations; module.cpp registers them.
#pragma once

#include "interop/interop.hpp"

namespace qmk::spoke {

namespace py = pybind11;
using interop::Args;

inline constexpr const char *kModule = "quenmark_testlibs.bin.lib.spoke";
inline constexpr interop::ModuleGlobals global{kModule};

// The record: Spoke(), isDefined(), checkStatus(), toDict().
py::object init(const Args &a);
py::object is_defined(const Args &a);
py::object check_status(const Args &a);
py::object to_dict(const Args &a);

// The controller queries: list_gateway_info, getSpokeInfo, createSpoke,
// getHsSpokeInfo.
py::object list_gateway_info(const Args &a);
py::object get_spoke_info(const Args &a);
py::object create_spoke(const Args &a);
py::object get_hs_spoke_info(const Args &a);

// The searches: findClassicSpokes, findHsSpokes.
py::object find_classic_spokes(const Args &a);
py::object find_hs_spokes(const Args &a);

} // namespace qmk::spoke
