/*
 * Checks the texts that go into remote commands and builds those commands as single strings. The
 * is_* functions let through only a narrow set of characters. Each builder passes its values
 * through support::shell_quote or support::shell_path, except three, which go in as given: the
 * nping mode, the gateway name of gateway_key_file and the command of gateway_relay_command. The
 * builders only compose text; sending it is up to the caller.
 */
#include "commands.hpp"

#include "support/shell.hpp"

#include <algorithm>
#include <cctype>

namespace qmk::tessaline {

bool is_plain_number(const std::string &text) {
    // Without a point the fraction is set to "1", so only the whole part is tested. "3.5" and "12"
    // pass, while "3.", ".5" and "1.2.3" fail; the last fails because its fraction still holds a
    // point.
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "1" : text.substr(point + 1);
    auto digits = [](const std::string &s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    return digits(whole) && digits(fraction);
}

bool is_gateway_name(const std::string &text) {
    // For example, gw-1.a passes, while -x, .a and a..b fail.
    return !text.empty() && text.front() != '.' && text.front() != '-' &&
           text.find("..") == std::string::npos &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '_' || c == '-';
           });
}

bool is_interface_name(const std::string &text) {
    return !text.empty() && text.size() <= 15 && text != "." && text != ".." &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) ||
                      std::string_view("._-:@").find(c) != std::string_view::npos;
           });
}

bool is_login_name(const std::string &text) {
    // At most 32 characters and never starting with "-", so the name cannot be taken for an
    // option; "." and "_" are allowed anywhere.
    if (text.empty() || text.size() > 32 || text.front() == '-')
        return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

bool is_nping_mode(const std::string &text) {
    // The nping builders put the mode in unquoted after "--", so only letters, digits and dashes
    // are let through, starting with a letter.
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::string ping_command(const PingSettings &s) {
    std::string cmd = "ping " + support::shell_quote(s.target) + " -s " +
                      support::shell_quote(s.size) + " -c " + support::shell_quote(s.count) +
                      " -i " + support::shell_quote(s.interval);
    if (s.fast)
        cmd = "sudo " + cmd;
    if (s.wait)
        cmd += " -W " + support::shell_quote(*s.wait);
    if (s.dont_fragment)
        cmd += " -M dont";
    return cmd;
}

std::string simple_ping_command(const std::string &target) {
    // The text ends with a line feed, as that of openvpn_restart_command does.
    return "ping " + support::shell_quote(target) + " -c 10\n";
}

std::string nping_command(const std::string &count, const std::string &mode,
                          const std::string &port, const std::string &target) {
    return "sudo nping -c " + support::shell_quote(count) + " --" + mode + " -p " +
           support::shell_quote(port) + " " + support::shell_quote(target);
}

std::string nping_customized_command(const std::string &mode, const std::string &target,
                                     const std::string &source_port, const std::string &port,
                                     const std::string &count) {
    return "sudo nping --" + mode + " " + support::shell_quote(target) + " -g " +
           support::shell_quote(source_port) + " -p " + support::shell_quote(port) + " -c " +
           support::shell_quote(count);
}

std::string jump_command(const std::string &user, const std::string &address,
                         const std::string &command) {
    // The remote command is quoted as one word for the far shell. The 2>&1 stands outside that
    // word, so it merges the ssh client's own error output on the calling host.
    return "ssh " + std::string(kAcceptNewHostKeys) + " " + support::shell_quote(user) + "@" +
           support::shell_quote(address) + " " + support::shell_quote(command) + " 2>&1";
}

std::string gateway_access_command(const std::string &gateway, bool enable) {
    return std::string("sudo /etc/vexlan/vexlan_cli gateway_ssh_access ") +
           (enable ? "--enable " : "--disable ") + support::shell_quote(gateway);
}

std::string gateway_key_file(const std::string &gateway, bool azure) {
    return "/var/vexlan/" + gateway + (azure ? ".key" : ".pem");
}

std::string gateway_relay_command(const std::string &key_file, const std::string &address,
                                  const std::string &command) {
    // Only key_file and address are quoted; command is copied as given, so a caller must quote it
    // once beforehand for the controller host's shell.
    return "sudo ssh " + std::string(kAcceptNewHostKeys) + " -i " + support::shell_quote(key_file) +
           " ubuntu@" + support::shell_quote(address) + " " + command + " 2>&1";
}

std::string interface_address_command(const std::string &interface) {
    // The interface is the only quoted value; tr -d removes the line feeds, so every address ends
    // up on one line.
    return "ifconfig " + support::shell_quote(interface) +
           " | grep 'inet' | cut -d: -f2 | awk '{print $2}' | tr -d '\n'";
}

std::string clear_openvpn_log_command() {
    return "sudo truncate -s 0 /var/log/openvpn.log";
}

std::string openvpn_restart_command(const std::string &config_file,
                                    const std::optional<std::string> &auth_file, bool background) {
    std::string start = "sudo openvpn --config " + support::shell_path(config_file);
    if (auth_file)
        start += " --auth-user-pass " + support::shell_path(*auth_file);
    start += " --log /var/log/openvpn.log --daemon";
    // The background form ends with " &"; otherwise, a start without an auth file gets a trailing
    // space. The returned text is three lines, each ending in a line feed.
    if (background)
        start += " &";
    else if (!auth_file)
        start += " ";
    return "sudo killall openvpn\n"
           "sudo openvpn --mktun --dev tun0\n" +
           start + "\n";
}

std::string openvpn_kill_command() {
    return "sudo killall openvpn";
}

std::string openvpn_check_command() {
    return "pgrep openvpn";
}

std::string read_file_command(const std::string &path) {
    return "sudo cat " + support::shell_path(path);
}

} // namespace qmk::tessaline
