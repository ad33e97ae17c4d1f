// Pure work of the finder's command line: its options and the masking of the
// controller password wherever the command line shows it.
#pragma once

#include <string>
#include <vector>

namespace qmk::scoutline {

struct Option {
    const char *name;
    const char *help;
    bool required = false;
    const char *default_value = nullptr; // nullptr: None
    bool flag = false;                   // store_true
};

// The options of the tool itself, in the order they are declared.
const std::vector<Option> &common_options();

// The options of the sub-command `spoke`, in the order they are declared.
const std::vector<Option> &spoke_options();

inline const std::string kPasswordOption = "--controller_password";

// The length of the shortest long option word: "--" and one letter.
inline constexpr size_t kShortestLongOption = 3;

// The length of the shortest prefix of `option` that none of `others` starts
// with: the shortest abbreviation the parser takes for it.
size_t shortest_abbreviation(const std::string &option, const std::vector<std::string> &others);

// Whether the command-line word gives the option `option` (whole, or abbreviated
// to at least `min_length` characters), with or without "=value".
bool gives_option(const std::string &word, const std::string &option, size_t min_length);

// The values the words give to the option: the text after "=", or the next word.
std::vector<std::string> option_values(const std::vector<std::string> &words,
                                       const std::string &option, size_t min_length);

// The words with every value given to the option replaced by `mask`.
std::vector<std::string> mask_option_values(const std::vector<std::string> &words,
                                            const std::string &option, size_t min_length,
                                            const std::string &mask);

// The text with every occurrence of each non-empty value replaced by `mask`.
std::string mask_values(std::string text, const std::vector<std::string> &values,
                        const std::string &mask);

} // namespace qmk::scoutline
