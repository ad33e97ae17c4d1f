// sources: support/shell.cpp wirecall/retry_texts.cpp s3/key_paths.cpp
// Tables of cases for the plain helpers shared by every module, and for the
// masking and path checks of the controller client and the S3 transfers.
#include "cases.hpp"

#include "s3/key_paths.hpp"
#include "support/shell.hpp"
#include "wirecall/retry_texts.hpp"

#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

void shell_quote_cases() {
    // Letters, digits and the characters of the bare cases stay as they are; anything else is put
    // in single quotes, each inner quote written as '"'"', and the empty text becomes ''.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"10.1.2.3", "10.1.2.3"},
        {"eth0", "eth0"},
        {"/home/ubuntu/logs/gw-1_a.b", "/home/ubuntu/logs/gw-1_a.b"},
        {"user@host:22,+x=%", "user@host:22,+x=%"},
        {"", "''"},
        {"a b", "'a b'"},
        {"$(reboot)", "'$(reboot)'"},
        {"x;rm -rf /", "'x;rm -rf /'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "''\"'\"''"},
        {"a\nb", "'a\nb'"},
        {"`id`", "'`id`'"},
        {"*", "'*'"},
        {"~", "'~'"},
    };
    for (const auto &[value, quoted] : table)
        CHECK_EQ(qmk::support::shell_quote(value), quoted, value);
}

void shell_path_cases() {
    // A leading "~/" stays bare so the remote shell still expands it to the home folder, and the
    // rest is quoted as shell_quote does; "~user", a lone "~" or a rest starting with "~" is
    // quoted.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"~/client.ovpn", "~/client.ovpn"},
        {"~/a", "~/a"},
        {"~/vpn/conf.d/c.conf", "~/vpn/conf.d/c.conf"},
        {"~/my file", "~/'my file'"},
        {"~/it's", "~/'it'\"'\"'s'"},
        {"~/$(reboot)", "~/'$(reboot)'"},
        {"~/~/x", "~/'~/x'"},
        {"~/", "~/''"},
        {"/abs/path", "/abs/path"},
        {"/tmp/my vpn.conf", "'/tmp/my vpn.conf'"},
        {"rel/x.log", "rel/x.log"},
        {"~user/x", "'~user/x'"},
        {"~", "'~'"},
        {"~x", "'~x'"},
        {"'~/x'", "''\"'\"'~/x'\"'\"''"},
        {" ~/x", "' ~/x'"},
        {"", "''"},
    };
    for (const auto &[path, word] : table)
        CHECK_EQ(qmk::support::shell_path(path), word, path);
}

void address_cases() {
    struct Case {
        std::string text;
        bool ip;
        bool ipv4;
    };
    // Only the whole text counts: spaces, a prefix length, a leading zero or bytes after the
    // address fail both checks; IPv6 addresses pass is_ip_address but not is_ipv4_address.
    const std::vector<Case> table = {
        {"10.1.1.1", true, true},
        {"0.0.0.0", true, true},
        {"255.255.255.255", true, true},
        {"::1", true, false},
        {"fd00::10:1", true, false},
        {"", false, false},
        {"10.1.1", false, false},
        {"10.1.1.256", false, false},
        {"10.1.1.1 ", false, false},
        {" 10.1.1.1", false, false},
        {"10.1.1.1/32", false, false},
        {"010.1.1.1", false, false},
        {"10.1.1.1\0$(reboot)"s, false, false},
        {"10.1.1.1\0"s, false, false},
        {"::1\0x"s, false, false},
        {"host.example", false, false},
    };
    for (const auto &c : table) {
        CHECK_EQ(qmk::support::is_ip_address(c.text), c.ip, c.text);
        CHECK_EQ(qmk::support::is_ipv4_address(c.text), c.ipv4, c.text);
    }
}

void session_id_cases() {
    // Each CID value after ? or & becomes eight asterisks up to the next separator; fields whose
    // name only ends in CID stay.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"https://c/v1/api?action=x&CID=abc", "https://c/v1/api?action=x&CID=********"},
        {"https://c/v1/api?CID=abc&action=x", "https://c/v1/api?CID=********&action=x"},
        {"GET /v1/api?CID=abc HTTP/1.1", "GET /v1/api?CID=******** HTTP/1.1"},
        {"url='https://c/?CID=s3cr3t'", "url='https://c/?CID=********'"},
        {"a?CID=1 and b&CID=2", "a?CID=******** and b&CID=********"},
        {"?CID=", "?CID=********"},
        {"no session here", "no session here"},
        {"xCID=abc", "xCID=abc"},
        {"action=list&MYCID=abc", "action=list&MYCID=abc"},
        {"", ""},
    };
    for (const auto &[text, masked] : table)
        CHECK_EQ(qmk::wirecall::mask_session_ids(text), masked, text);
}

void folder_escape_cases() {
    // A path may leave the folder when it is absolute or has ".." as a whole component; ".."
    // inside a name such as "a..b" or "..a" does not count.
    const std::vector<std::pair<std::string, bool>> table = {
        {"a.txt", false},   {"sub/a.txt", false}, {"sub/..a/b", false},  {"a..b", false},
        {".hidden", false}, {"", false},          {"/etc/passwd", true}, {"../x", true},
        {"a/../x", true},   {"a/..", true},       {"..", true},          {"a/b/../../..", true},
    };
    for (const auto &[path, leaves] : table)
        CHECK_EQ(qmk::s3::may_leave_folder(path), leaves, path);
}

} // namespace

int main() {
    shell_quote_cases();
    shell_path_cases();
    address_cases();
    session_id_cases();
    folder_escape_cases();
    // Non-zero when any check failed.
    return cases::failures() == 0 ? 0 : 1;
}
