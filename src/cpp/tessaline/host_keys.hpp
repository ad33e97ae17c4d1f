// The host keys that the SSH clients of this process have seen: a new host's key is
// accepted and remembered, a host that shows another key later is refused.
#pragma once

#include <pybind11/pybind11.h>

namespace qmk::tessaline {

// Gives a new paramiko SSHClient the keys remembered so far and a policy that
// remembers the key of a host seen for the first time.
void remember_host_keys(const pybind11::handle &client);

} // namespace qmk::tessaline
