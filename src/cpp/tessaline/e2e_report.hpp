// Plain helpers of the end-to-end traffic tests: the result tables of the ping
// matrices, and the capture commands and patterns. Nothing here knows the interpreter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::tessaline::e2e {

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kSameMachine = "NA";

// "pass" or "fail".
std::string_view verdict_text(bool passed);

// "PASS" or "FAIL".
std::string_view overall_text(bool passed);

// Widths of the label cell and of every column cell of a result table.
struct TableLayout {
    std::size_t label_width;
    std::size_t cell_width;
};

// Layouts of the three ping matrices.
inline constexpr TableLayout kMatrixLayout{15, 15};
inline constexpr TableLayout kAddressListLayout{20, 15};
inline constexpr TableLayout kFullMeshLayout{20, 20};

// The number of characters (code points) of a UTF-8 text.
std::size_t text_width(std::string_view text);

// One line of a table: the label and then each cell, every one left-aligned and filled
// with blanks up to its width (a longer text is kept whole), joined by "|".
std::string table_line(const TableLayout &layout, std::string_view label,
                       const std::vector<std::string> &cells);

// The separator: "=" repeated (cell width + 1) x (columns + 1) times.
std::string table_separator(const TableLayout &layout, std::size_t columns);

// A whole result table: header lines with an empty label, the separator, one line per
// row, and (for the address-list table) the separator again after the rows.
struct ResultTable {
    ResultTable(TableLayout table_layout, std::size_t column_count)
        : layout(table_layout), columns(column_count) {}

    TableLayout layout;
    std::size_t columns;
    std::vector<std::vector<std::string>> header_lines;
    struct Row {
        std::string label;
        std::vector<std::string> cells;
    };
    std::vector<Row> rows;
    bool closing_separator = false;
};

std::vector<std::string> result_table_lines(const ResultTable &table);

// Capture texts and patterns.

// The text with the line feeds at its start and at its end removed.
std::string strip_line_feeds(std::string_view text);

// "IP SRC > DST: ICMP echo request": an echo request from SRC to DST on one line.
std::string echo_request_pattern(std::string_view source, std::string_view destination);

// "IP SRC > DST: ICMP echo": an echo request or reply from SRC to DST.
std::string echo_pattern(std::string_view source, std::string_view destination);

// "IP (.*) > DST: ICMP echo request": its group catches the source of a request to DST.
std::string echo_request_source_pattern(std::string_view destination);

// Remote commands.

inline constexpr std::string_view kCaptureFile = "snat_single_ip1";
inline constexpr std::string_view kFirewallCaptureFile = "tcpdump_output_file";

// "sudo tcpdump -c COUNT -ni INTERFACE icmp &> FILE &": a background capture of the first
// COUNT ICMP packets on INTERFACE, its output and messages going into FILE.
std::string capture_command(int packets, std::string_view interface, std::string_view file);

// "rm -f FILE": removes what an earlier capture left.
std::string remove_capture_command(std::string_view file);

// "cat FILE\n".
std::string read_capture_command(std::string_view file);

// A command that prints the line in which tcpdump tells that it listens, once it does.
std::string capture_listening_command(std::string_view file);

// True when the capture output shows that tcpdump has started listening.
bool capture_is_listening(std::string_view output);

} // namespace qmk::tessaline::e2e
