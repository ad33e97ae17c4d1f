// Values bound for a shell command line. Plain C++: nothing here knows the interpreter.
#pragma once

#include <string>

namespace qmk::support {

// One shell word for `value`: unchanged when it holds only characters that the shell
// takes literally, else in single quotes (a quote inside becomes '"'"').
std::string shell_quote(const std::string &value);

// An IPv4 or IPv6 address in its usual text form, and nothing after it (a NUL byte
// included).
bool is_ip_address(const std::string &text);

// An IPv4 address in dotted-decimal form, and nothing after it.
bool is_ipv4_address(const std::string &text);

} // namespace qmk::support
