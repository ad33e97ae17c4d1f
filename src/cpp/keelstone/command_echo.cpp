#include "command_echo.hpp"

#include "interop/interop.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qmk::keelstone {

namespace {

std::vector<std::string> split_at_blanks(const std::string &text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = text.find(' ', start);
        words.push_back(text.substr(start, blank - start));
        if (blank == std::string::npos)
            return words;
        start = blank + 1;
    }
}

bool names_a_password(const std::string &word) {
    if (word.empty() || word[0] != '-')
        return false;
    std::string name =
        word.substr(word.find_first_not_of('-') == std::string::npos ? word.size()
                                                                     : word.find_first_not_of('-'));
    name = name.substr(0, name.find('='));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return name.find("password") != std::string::npos;
}

} // namespace

std::string mask_password_options(const std::string &command) {
    const auto words = split_at_blanks(command);
    // The options are found among the words as given, so the word after a password
    // option is masked even when it is a password option itself ("--password
    // --password secret" masks both values); a word already masked whole stays so.
    auto masked_words = words;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!names_a_password(words[i]))
            continue;
        size_t equals = words[i].find('=');
        if (equals != std::string::npos) {
            if (masked_words[i] == words[i])
                masked_words[i] = words[i].substr(0, equals + 1) + interop::kPasswordMask;
        } else if (i + 1 < words.size()) {
            masked_words[i + 1] = interop::kPasswordMask;
        }
    }
    std::string masked;
    for (size_t i = 0; i < masked_words.size(); ++i)
        masked += (i ? " " : "") + masked_words[i];
    return masked;
}

} // namespace qmk::keelstone
