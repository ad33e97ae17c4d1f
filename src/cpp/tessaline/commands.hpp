// Remote command texts and the checks of the values that go into them; the quoting
// and the address check are those of support/shell.hpp. Plain C++: nothing here knows
// the interpreter.
#pragma once

#include <optional>
#include <string>

namespace qmk::tessaline {

// A non-negative decimal number: digits, optionally a point and more digits.
bool is_plain_number(const std::string &text);

// A gateway name: letters, digits, ".", "_" and "-", not empty, not starting with "."
// or "-" (so never an option, "." or "..") and without "..".
bool is_gateway_name(const std::string &text);

// A network interface name: 1 to 15 of letters, digits, ".", "_", "-", ":" and "@",
// and neither "." nor "..".
bool is_interface_name(const std::string &text);

// A login name that cannot be read as a command option.
bool is_login_name(const std::string &text);

// An nping mode name (the option without its two dashes), for example "tcp".
bool is_nping_mode(const std::string &text);

// The values of one ping run, as texts (already checked).
struct PingSettings {
    std::string target;
    std::string size;
    std::string count;
    std::string interval;
    bool fast = false;               // interval below 0.2: needs root
    std::optional<std::string> wait; // -W, whole seconds, when given
    bool dont_fragment = false;      // -M dont
};

// [sudo ]ping ADDRESS -s SIZE -c COUNT -i INTERVAL[ -W WAIT][ -M dont]
std::string ping_command(const PingSettings &s);

// ping ADDRESS -c 10, with the line feed that ends it.
std::string simple_ping_command(const std::string &target);

// sudo nping -c COUNT --MODE -p PORT TARGET
std::string nping_command(const std::string &count, const std::string &mode,
                          const std::string &port, const std::string &target);

// sudo nping --MODE TARGET -g SOURCEPORT -p PORT -c COUNT
std::string nping_customized_command(const std::string &mode, const std::string &target,
                                     const std::string &source_port, const std::string &port,
                                     const std::string &count);

// The ssh client option that accepts and remembers the key of a host not seen before and
// refuses a host whose key differs from the remembered one.
inline constexpr const char *kAcceptNewHostKeys = "-o StrictHostKeyChecking=accept-new";

// ssh with the accept-new host-key rule, running `command` on USER@ADDRESS as one word.
std::string jump_command(const std::string &user, const std::string &address,
                         const std::string &command);

// The controller tool's command that opens (or closes) SSH access to a gateway.
std::string gateway_access_command(const std::string &gateway, bool enable);

// The gateway's key file on the controller host: /var/vexlan/GATEWAY.pem, or .key for a
// gateway in Azure.
std::string gateway_key_file(const std::string &gateway, bool azure);

// The command with which the controller host runs `command` on a gateway: ssh as root,
// with the accept-new host-key rule and `key_file`, as ubuntu@ADDRESS, its error output
// merged into its output. `command` is put in as it is: its words reach the gateway's
// shell after the controller host's shell has read them.
std::string gateway_relay_command(const std::string &key_file, const std::string &address,
                                  const std::string &command);

// The ifconfig pipeline that prints the addresses of `interface` on one line.
std::string interface_address_command(const std::string &interface);

// Empties the OpenVPN client's log with root rights.
std::string clear_openvpn_log_command();

// Stop every OpenVPN client, create tun0, start the client as a daemon. `background`
// selects the form that is sent (ending in " &") over the composed one. The file paths,
// like that of read_file_command, go in through support::shell_path.
std::string openvpn_restart_command(const std::string &config_file,
                                    const std::optional<std::string> &auth_file, bool background);

std::string openvpn_kill_command();
std::string openvpn_check_command();
std::string read_file_command(const std::string &path);

} // namespace qmk::tessaline
