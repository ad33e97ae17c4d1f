/*
 * Builds the texts of a controller call's retries: mask_session_ids copies a text with each query
 * CID value replaced by the password mask, and the wait helpers give the doubling delay and the
 * lines logged before it.
 */
#include "retry_texts.hpp"

#include "support/texts.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace qmk::wirecall {

namespace {

// Characters that end a query value inside a URL or in the text around it.
bool ends_query_value(char c) {
    constexpr std::string_view kEnds = "&#'\"()<>[],; \t\r\n\\";
    return kEnds.find(c) != std::string_view::npos;
}

std::string whole_number_text(double value) {
    char text[400];
    // 400 characters hold the "%.0f" text of any finite double, whose largest value has 309
    // digits.
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

} // namespace

std::string mask_session_ids(const std::string &text) {
    constexpr std::string_view kField = "CID=";
    std::string masked;
    masked.reserve(text.size());
    size_t done = 0;
    for (size_t at = text.find(kField); at != std::string::npos; at = text.find(kField, at + 1)) {
        // Only a field right after ? or & counts, so "xCID=abc" and "MYCID=abc" stay as they are.
        if (at == 0 || (text[at - 1] != '?' && text[at - 1] != '&'))
            continue;
        size_t value_start = at + kField.size();
        size_t value_end = value_start;
        while (value_end < text.size() && !ends_query_value(text[value_end]))
            ++value_end;
        masked.append(text, done, value_start - done);
        masked += support::kPasswordMask;
        done = value_end;
        // The next search starts at the value's end, which for an empty value is just after the
        // "=".
        at = value_end - 1;
    }
    masked.append(text, done, std::string::npos);
    return masked;
}

double retry_wait_seconds(long long attempt_index) {
    return std::pow(2.0, static_cast<double>(attempt_index));
}

std::vector<std::string> wait_start_lines(long long attempt_index, double wait_seconds) {
    return {"START: Wait until retry", "    i == " + std::to_string(attempt_index),
            "    Wait for: " + whole_number_text(wait_seconds) + " second(s) until next retry"};
}

} // namespace qmk::wirecall
