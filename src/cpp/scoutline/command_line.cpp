/*
 * Holds the option tables the command-line parser is built from, plus the string work that finds
 * and hides values given to one option. shortest_abbreviation finds how short a prefix still names
 * an option uniquely. gives_option tests one word against an option and a minimum prefix length.
 * option_values and mask_option_values walk the words with gives_option and read or replace either
 * the text after '=' or the following word. mask_values then replaces those values inside free
 * text such as an error message.
 */
#include "command_line.hpp"

#include <algorithm>

namespace qmk::scoutline {

const std::vector<Option> &common_options() {
    // Built once on first call and returned by reference, so every caller shares one vector. Each
    // brace fills name, help, required, default_value and flag in that order. For example, --vpc
    // is required, --output_test_config defaults to subnet.config, and --profile is neither.
    static const std::vector<Option> options = {
        {"--vpc", "AWS VPC ID", true},
        {"--profile", "AWS Credentials Profile Name"},
        {"--assume_role", "AWS IAM role ARN to assume", true},
        {"--region", "AWS Region", true},
        {"--output_test_config", "specify output test config file name", false, "subnet.config"},
        {"--backup_folder", "specify backup folder", true},
        {"--s3_bucket", "s3 bucket name"},
    };
    return options;
}

const std::vector<Option> &spoke_options() {
    static const std::vector<Option> options = {
        {"--controller_ip", "Quenmark Controller IP"},
        {"--controller_user", "Quenmark Controller user"},
        {kPasswordOption.c_str(), "Quenmark Controller password"},
        {"--spoke_gw_name", "find subnet(s) with spoke gateway <spoke_gw_name>"},
        {"--horizontal_scaling", "find subnet(s) with horizontal-scaling spoke gateway", false,
         nullptr, true},
    };
    return options;
}

// Each other name forces one character beyond the prefix it shares with the option, and the
// largest such need wins. Against the spoke names, --controller_password shares --controller_ with
// --controller_ip, giving 14 (--controller_p); -h and --help only push it to 2 or 3. The result
// never exceeds the option's own length.
size_t shortest_abbreviation(const std::string &option, const std::vector<std::string> &others) {
    size_t length = 1;
    for (const std::string &other : others) {
        if (other == option)
            continue;
        size_t common = 0;
        while (common < option.size() && common < other.size() && option[common] == other[common])
            ++common;
        length = std::max(length, common + 1);
    }
    return std::min(length, option.size());
}

bool gives_option(const std::string &word, const std::string &option, size_t min_length) {
    if (word.compare(0, 2, "--") != 0)
        return false;
    // Without '=', find gives npos and substr keeps the whole word.
    const std::string name = word.substr(0, word.find('='));
    return name.size() >= min_length && name.size() <= option.size() &&
           option.compare(0, name.size(), name) == 0;
}

std::vector<std::string> option_values(const std::vector<std::string> &words,
                                       const std::string &option, size_t min_length) {
    std::vector<std::string> values;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!gives_option(words[i], option, min_length))
            continue;
        const size_t equals = words[i].find('=');
        // A value after '=' is taken even when empty. Otherwise the next word is consumed, so it
        // is not itself tested as an option. An option standing last with no '=' yields nothing.
        if (equals != std::string::npos)
            values.push_back(words[i].substr(equals + 1));
        else if (i + 1 < words.size())
            values.push_back(words[++i]);
    }
    return values;
}

std::vector<std::string> mask_option_values(const std::vector<std::string> &words,
                                            const std::string &option, size_t min_length,
                                            const std::string &mask) {
    std::vector<std::string> masked = words;
    for (size_t i = 0; i < masked.size(); ++i) {
        if (!gives_option(masked[i], option, min_length))
            continue;
        const size_t equals = masked[i].find('=');
        // Keeps the name and '=' so the echo still shows which option was given;
        // --controller_pass=secret becomes --controller_pass= followed by the mask.
        if (equals != std::string::npos)
            masked[i] = masked[i].substr(0, equals + 1) + mask;
        else if (i + 1 < masked.size())
            masked[++i] = mask;
    }
    return masked;
}

std::string mask_values(std::string text, const std::vector<std::string> &values,
                        const std::string &mask) {
    for (const std::string &value : values) {
        // An empty value would match at every position.
        if (value.empty())
            continue;
        // Searching resumes just past the inserted mask, so a mask that contains the value is not
        // matched again; for "pw pw" with mask "****", the second search starts at 4 and finds 5.
        for (size_t at = text.find(value); at != std::string::npos;
             at = text.find(value, at + mask.size()))
            text.replace(at, value.size(), mask);
    }
    return text;
}

} // namespace qmk::scoutline
