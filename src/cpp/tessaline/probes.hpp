// What the jump-host probes share with the direct ones.
#pragma once

#include "tessaline.hpp"

namespace qmk::tessaline {

// The ping command from the arguments size, count, interval, DF and wait of a call and
// its target parameter `target_param`; nothing after an ERROR line when a value is bad.
std::optional<std::string> checked_ping_command(const py::object &logger, const Args &a,
                                                const char *target_param);

// The nping command from the arguments count, protocol, port and target_ip of a call;
// nothing after an ERROR line when a value is bad.
std::optional<std::string> checked_nping_command(const py::object &logger, const Args &a);

} // namespace qmk::tessaline
