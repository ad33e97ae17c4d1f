// sources: scoutline/command_line.cpp
// Tables of cases for the masking of the controller password on scoutline's
// command line: which words give the option, the values they give, and the echo
// and error texts with those values masked.
#include "cases.hpp"

#include "scoutline/command_line.hpp"

#include <string>
#include <utility>
#include <vector>

using qmk::scoutline::kPasswordOption;
using Words = std::vector<std::string>;

namespace {

// The options the password option is abbreviated against; the password option itself is among
// them.
const Words kSpokeOptions = {"-h",
                             "--help",
                             "--controller_ip",
                             "--controller_user",
                             "--controller_password",
                             "--spoke_gw_name",
                             "--horizontal_scaling"};

// The words as one text, each between brackets, for comparing and showing.
std::string joined(const Words &words) {
    // Brackets make an empty word visible and tell ["a b"] from ["a", "b"].
    std::string text;
    for (const std::string &word : words)
        text += "[" + word + "]";
    return text;
}

void abbreviation_cases() {
    struct Case {
        std::string option;
        Words others;
        size_t length;
    };
    // The option's own entry in the list does not change its abbreviation; an option that is the
    // start of another ("--ab" of "--abc") needs its whole length.
    const std::vector<Case> table = {
        // "--controller_" is shared with --controller_ip and --controller_user.
        {kPasswordOption, kSpokeOptions, 14},
        {"--spoke_gw_name", kSpokeOptions, 3},
        {"--controller_ip", kSpokeOptions, 14},
        {"--vpc", {}, 1},
        {"--ab", {"--abc"}, 4},
        {"--abc", {"--ab"}, 5},
    };
    for (const auto &c : table)
        CHECK_EQ(qmk::scoutline::shortest_abbreviation(c.option, c.others), c.length,
                 c.option + " among " + joined(c.others));
}

void gives_option_cases() {
    // A word gives the option when it is a start of kPasswordOption at least 14 characters long,
    // optionally followed by "=value"; "--controller_" has only 13, and another first character or
    // a trailing letter refuses it.
    const std::vector<std::pair<std::string, bool>> table = {
        {"--controller_password", true},
        {"--controller_password=pw", true},
        {"--controller_password=", true},
        {"--controller_p", true},
        {"--controller_pass=pw", true},
        {"--controller_", false},
        {"--controller_=pw", false},
        {"--controller_passwordx", false},
        {"--controller_ip", false},
        {"-controller_password", false},
        {"controller_password", false},
        {"pw=--controller_password", false},
        {"", false},
    };
    for (const auto &[word, gives] : table)
        CHECK_EQ(qmk::scoutline::gives_option(word, kPasswordOption, 14), gives, word);
}

void option_value_cases() {
    struct Case {
        Words words;
        size_t min_length;
        Words values;
    };
    // A value is the text after the first "=" or the next word, whatever it looks like; an option
    // word with nothing after it gives no value, and a minimum length of 3 lets "--controller_"
    // and "--c" count.
    const std::vector<Case> table = {
        {{"spoke", "--controller_password", "pw"}, 14, {"pw"}},
        {{"--controller_password=a=b"}, 14, {"a=b"}},
        {{"--controller_password="}, 14, {""}},
        {{"--controller_p", "pw one", "natgw"}, 14, {"pw one"}},
        {{"--controller_", "pw"}, 14, {}},
        {{"--controller_", "pw"}, 3, {"pw"}},
        {{"--c=pw"}, 3, {"pw"}},
        {{"--controller_password"}, 14, {}},
        {{"--controller_password", "a", "--controller_pass=b"}, 14, {"a", "b"}},
        {{"--controller_password", "--controller_password"}, 14, {"--controller_password"}},
        {{"natgw", "--vpc", "vpc-1"}, 3, {}},
    };
    for (const auto &c : table)
        CHECK_EQ(joined(qmk::scoutline::option_values(c.words, kPasswordOption, c.min_length)),
                 joined(c.values), joined(c.words));
}

void mask_option_value_cases() {
    // Only the value is replaced, in its own place, so the word count stays; an empty "=" value is
    // masked too, while "--controller_" at length 14 is not the option.
    const std::vector<std::pair<Words, Words>> table = {
        {{"spoke", "--controller_password", "pw", "natgw"},
         {"spoke", "--controller_password", "**", "natgw"}},
        {{"--controller_pass=pw"}, {"--controller_pass=**"}},
        {{"--controller_password="}, {"--controller_password=**"}},
        {{"--controller_p", "a b", "--controller_password=c"},
         {"--controller_p", "**", "--controller_password=**"}},
        {{"--controller_", "pw"}, {"--controller_", "pw"}},
        {{"--controller_password"}, {"--controller_password"}},
        {{"--controller_ip", "10.0.0.1"}, {"--controller_ip", "10.0.0.1"}},
        {{}, {}},
    };
    for (const auto &[words, masked] : table)
        CHECK_EQ(joined(qmk::scoutline::mask_option_values(words, kPasswordOption, 14, "**")),
                 joined(masked), joined(words));
}

void mask_value_cases() {
    struct Case {
        std::string text;
        Words values;
        std::string masked;
    };
    // Every occurrence is replaced from left to right without overlap ("aaa" with "aa" gives
    // "**a"), an empty value is skipped, and a value that is part of the mask is still replaced
    // once ("a*b" gives "a**b").
    const std::vector<Case> table = {
        {"unrecognized arguments: pw pw", {"pw"}, "unrecognized arguments: ** **"},
        {"pw and secret", {"pw", "secret"}, "** and **"},
        {"nothing to hide", {""}, "nothing to hide"},
        {"nothing to hide", {}, "nothing to hide"},
        {"a*b", {"*"}, "a**b"},
        {"aaa", {"aa"}, "**a"},
        {"", {"pw"}, ""},
    };
    for (const auto &c : table)
        CHECK_EQ(qmk::scoutline::mask_values(c.text, c.values, "**"), c.masked, c.text);
}

} // namespace

int main() {
    abbreviation_cases();
    gives_option_cases();
    option_value_cases();
    mask_option_value_cases();
    mask_value_cases();
    // Non-zero when any check failed; every mismatch has already been printed.
    return cases::failures() == 0 ? 0 : 1;
}
