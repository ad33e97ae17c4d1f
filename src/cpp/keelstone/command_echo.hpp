// Pure text work of the command-line echo.
#pragma once

#include <string>

namespace qmk::keelstone {

// The rule that frames the echoed command: 45 "#".
inline const std::string kEchoRule(45, '#');

// The command line with the value of every password option replaced by the mask:
// "--x-password=v" keeps "--x-password=", "--password v" keeps "--password", and
// every word after a password option is masked, a repeated option word included.
// Works on bytes: the command as the os module takes it.
std::string mask_password_options(const std::string &command);

} // namespace qmk::keelstone
