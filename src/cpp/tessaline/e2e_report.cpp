/*
 * Builds the text of the end-to-end traffic test reports: fixed-width result table lines and the
 * shell commands and match patterns used around tcpdump captures. result_table_lines calls
 * table_line for each header and row line and table_separator for the rule lines. Cells are padded
 * by code-point count from text_width, so a multi-byte UTF-8 label takes as many columns as it has
 * characters. The capture helpers only build strings. capture_command starts a background capture
 * into a file, capture_listening_command and capture_is_listening check that it has started,
 * read_capture_command prints the file, and remove_capture_command deletes it.
 */
#include "e2e_report.hpp"

#include "commands.hpp"
#include "support/shell.hpp"

#include <algorithm>

namespace qmk::tessaline::e2e {

std::string_view verdict_text(bool passed) {
    return passed ? kPass : kFail;
}

std::string_view overall_text(bool passed) {
    return passed ? "PASS" : "FAIL";
}

// Counts code points, not display columns. For example, "é" is the two bytes 0xC3 0xA9, and 0xA9 &
// 0xC0 is 0x80, so only one byte is counted and the width is 1.
std::size_t text_width(std::string_view text) {
    // Every byte that does not continue a UTF-8 sequence starts a code point.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

namespace {

// Text that is already as wide as width, or wider, gets no padding, so the later cells of that
// line move right.
void append_cell(std::string &line, std::string_view text, std::size_t width) {
    line += text;
    const std::size_t used = text_width(text);
    if (used < width) {
        line.append(width - used, ' ');
    }
}

} // namespace

// The result has no trailing "|": with two cells it is label, "|", cell, "|", cell.
std::string table_line(const TableLayout &layout, std::string_view label,
                       const std::vector<std::string> &cells) {
    std::string line;
    append_cell(line, label, layout.label_width);
    for (const auto &cell : cells) {
        line += '|';
        append_cell(line, cell, layout.cell_width);
    }
    return line;
}

std::string table_separator(const TableLayout &layout, std::size_t columns) {
    // The width comes from cell_width only, never label_width. kMatrixLayout with 3 columns gives
    // (15 + 1) * (3 + 1) = 64 "=".
    return std::string((layout.cell_width + 1) * (columns + 1), '=');
}

std::vector<std::string> result_table_lines(const ResultTable &table) {
    std::vector<std::string> lines;
    for (const auto &header : table.header_lines) {
        lines.push_back(table_line(table.layout, "", header));
    }
    // Built once and reused for the closing separator, so both rules are the same length.
    const std::string separator = table_separator(table.layout, table.columns);
    lines.push_back(separator);
    for (const auto &row : table.rows) {
        lines.push_back(table_line(table.layout, row.label, row.cells));
    }
    if (table.closing_separator) {
        lines.push_back(separator);
    }
    return lines;
}

std::string strip_line_feeds(std::string_view text) {
    // Only '\n' is trimmed; "\r", spaces and inner line feeds stay. For example, "\n\nab\n" gives
    // "ab", and empty or all-'\n' input gives an empty string.
    const auto first = text.find_first_not_of('\n');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of('\n');
    // A non-'\n' byte exists here, so last is at least first and the length is at least 1.
    return std::string(text.substr(first, last - first + 1));
}

std::string echo_pattern(std::string_view source, std::string_view destination) {
    std::string pattern = "IP ";
    pattern += source;
    pattern += " > ";
    pattern += destination;
    pattern += ": ICMP echo";
    return pattern;
}

std::string echo_request_pattern(std::string_view source, std::string_view destination) {
    return echo_pattern(source, destination) + " request";
}

std::string echo_request_source_pattern(std::string_view destination) {
    // "(.*)" goes in as literal text, so the result is a regular expression whose group 1 catches
    // the source address.
    return echo_request_pattern("(.*)", destination);
}

std::string capture_command(int packets, std::string_view interface, std::string_view file) {
    // Only the interface is shell-quoted; file is inserted as given. "&>" sends both stdout and
    // stderr to the file, and the trailing "&" returns at once while tcpdump keeps running.
    return "sudo tcpdump -c " + std::to_string(packets) + " -ni " +
           support::shell_quote(std::string(interface)) + " icmp &> " + std::string(file) + " &";
}

std::string remove_capture_command(std::string_view file) {
    return "rm -f " + std::string(file);
}

std::string read_capture_command(std::string_view file) {
    // The trailing "\n" is part of the returned command text.
    return "cat " + std::string(file) + "\n";
}

std::string capture_listening_command(std::string_view file) {
    // -s hides the error while the file does not yet exist, and -m 1 stops at the first matching
    // line.
    return "grep -s -m 1 listening " + std::string(file);
}

bool capture_is_listening(std::string_view output) {
    // Looks for "listening on", a narrower text than the "listening" that the grep command
    // matches.
    return output.find("listening on") != std::string_view::npos;
}

} // namespace qmk::tessaline::e2e
