// The finder's command line: the parser of the options, and the echo of the
// command line for the log with the password masked.
#include "command_line.hpp"
#include "scoutline.hpp"

#include <vector>

namespace qmk::scoutline {

namespace {

void add_options(py::object parser, const std::vector<Option> &options) {
    for (const auto &option : options) {
        py::dict settings;
        settings["help"] = option.help;
        if (option.flag) {
            settings["action"] = "store_true";
        } else {
            if (option.required)
                settings["required"] = true;
            if (option.default_value)
                settings["default"] = option.default_value;
        }
        parser.attr("add_argument")(option.name, **settings);
    }
}

std::vector<std::string> spoke_option_strings() {
    std::vector<std::string> names = {"-h", "--help"};
    for (const auto &option : spoke_options())
        names.emplace_back(option.name);
    return names;
}

// The parser's error report shows the words of the command line it refused; the
// password given on it never shows there.
void mask_errors(py::object parser, std::vector<std::string> passwords) {
    py::object report = interop::make_function(
        kModule, "error", {"self", "message"},
        [passwords](const Args &call) {
            const py::str message = interop::readable_text_of(mask_values(
                interop::os_bytes_of(call["message"]), passwords, interop::kPasswordMask));
            return global("argparse").attr("ArgumentParser").attr("error")(call["self"], message);
        },
        "ArgumentParser.error");
    parser.attr("error") = py::module_::import("types").attr("MethodType")(report, parser);
}

} // namespace

CommandLine parse_command_line() {
    py::object argparse = global("argparse");
    py::object parser = argparse.attr("ArgumentParser")(py::arg("description") =
                                                            "find subnet with spoke gw inside");
    add_options(parser, common_options());
    py::object subparsers = parser.attr("add_subparsers")(py::arg("dest") = "subparser_name");
    py::object spoke =
        subparsers.attr("add_parser")("spoke", py::arg("help") = "search subnet with spoke");
    add_options(spoke, spoke_options());
    py::object natgw =
        subparsers.attr("add_parser")("natgw", py::arg("help") = "search subnet with natgw");

    py::list argv = global("sys").attr("argv")[py::slice(1, std::nullopt, std::nullopt)];
    std::vector<std::string> words;
    // The words as the os module takes them: bytes that are not UTF-8 stay as given.
    for (py::handle word : argv)
        words.push_back(interop::os_bytes_argument(word, "sys.argv item"));
    const size_t abbreviation = shortest_abbreviation(kPasswordOption, spoke_option_strings());
    // A refused command line may hold the password under an abbreviation the
    // parser finds ambiguous or does not know here, and shows it in its report.
    const auto passwords = option_values(words, kPasswordOption, kShortestLongOption);
    for (const py::object &p : {parser, spoke, natgw})
        mask_errors(p, passwords);

    CommandLine line{parser.attr("parse_args")(argv), "scoutline"};
    for (const std::string &word :
         mask_option_values(words, kPasswordOption, abbreviation, interop::kPasswordMask))
        line.echo += " " + word;
    return line;
}

} // namespace qmk::scoutline
