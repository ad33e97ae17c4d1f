/*
 * Turns values into shell words and checks address texts. shell_quote keeps a word made only of
 * shell-literal characters as it is and single-quotes anything else. shell_path keeps a leading
 * "~/" outside those quotes. The address checks ask inet_pton only after refusing any text that
 * holds a NUL.
 */
#include "shell.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qmk::support {

namespace {

bool shell_literal(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

// inet_pton reads up to the first NUL: a text holding one is no address of its own.
bool parses_as(int family, const std::string &text) {
    // The buffer is sized for an IPv6 address, the larger of the two, so one buffer serves both
    // families.
    unsigned char buffer[sizeof(struct in6_addr)];
    return text.find('\0') == std::string::npos && inet_pton(family, text.c_str(), buffer) == 1;
}

} // namespace

std::string shell_quote(const std::string &value) {
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return shell_literal(c); }))
        return value;
    std::string quoted = "'";
    for (char c : value) {
        // A quote ends the quoted run, adds a double-quoted quote and opens a new run, so it's
        // becomes 'it'"'"'s'.
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string shell_path(const std::string &path) {
    const std::string home = "~/";
    if (path.compare(0, home.size(), home) == 0)
        return home + shell_quote(path.substr(home.size()));
    return shell_quote(path);
}

bool is_ip_address(const std::string &text) {
    return parses_as(AF_INET, text) || parses_as(AF_INET6, text);
}

bool is_ipv4_address(const std::string &text) {
    return parses_as(AF_INET, text);
}

} // namespace qmk::support
