// Class E2ETest: ping matrices between test machines, and tcpdump checks of the
// addresses that translated pings carry on a test machine or on a gateway.
#pragma once

#include <pybind11/pybind11.h>

namespace qmk::tessaline {

// Creates class E2ETest and binds it on the module.
void register_e2e(pybind11::module_ &module);

} // namespace qmk::tessaline
