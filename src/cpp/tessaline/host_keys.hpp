// The host keys that the SSH clients of this process have met: one store for the whole
// process, asked each time a host shows its key. A host's first key is remembered; a
// host that shows another key later is refused by every client, and its remembered key
// stays.
#pragma once

#include <pybind11/pybind11.h>

namespace qmk::tessaline {

// Gives a new paramiko SSHClient the policy that checks every key a host shows against
// the process's store, at each connect and reconnect of the client.
void check_host_keys(const pybind11::handle &client);

} // namespace qmk::tessaline
