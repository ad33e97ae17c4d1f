// scoutline: finds the subnets to test in a VPC, behind a spoke gateway (asking
// the controller) or behind the VPC's public NAT gateways (asking EC2), and has
// them written as the test configuration file below the backup folder.
// The parser (parser.cpp), the run (run.cpp) and the assumed-role session
// (session.cpp); module.cpp registers them.
#pragma once

#include "interop/interop.hpp"

#include <string>

namespace qmk::scoutline {

namespace py = pybind11;
using interop::Args;

inline constexpr const char *kModule = "quenmark_testlibs.bin.scoutline";
inline constexpr interop::ModuleGlobals global{kModule};

// The parsed command line and its echo for the log, the password masked; the echo
// holds the words as the os module takes them (bytes that are not UTF-8 included).
struct CommandLine {
    py::object args;
    std::string echo;
};

// Parses sys.argv; a refused command line ends the process with status 2 and
// the parser's usage message, in which a password given never shows.
CommandLine parse_command_line();

// start_aws_session(assume_role, profile=None), before its cache.
py::object start_aws_session(const Args &a);

// main(): the whole run; it always ends the process (SystemExit).
py::object main_run(const Args &a);

} // namespace qmk::scoutline
