// Values bound for a shell command line. Plain C++: nothing here knows the interpreter.
#pragma once

#include <string>

namespace qmk::support {

// One shell word for `value`: unchanged when it holds only characters that the shell
// takes literally, else in single quotes (a quote inside becomes '"'"').
std::string shell_quote(const std::string &value);

// One shell word for a file path on the remote host: a path that begins with "~/" keeps
// its home-folder meaning (the "~/" stays outside the quotes, the rest is quoted as
// shell_quote does); any other path is quoted as shell_quote does.
std::string shell_path(const std::string &path);

// An IPv4 or IPv6 address in its usual text form, and nothing after it (a NUL byte
// included).
bool is_ip_address(const std::string &text);

// An IPv4 address in dotted-decimal form, and nothing after it.
bool is_ipv4_address(const std::string &text);

} // namespace qmk::support
