// Pure text work of a controller API call: its log lines and the masking of the
// session ids that request URLs carry.
#pragma once

#include <string>
#include <vector>

namespace qmk::wirecall {

inline const std::string kServerNotResponding =
    "WARNING: Oops, it looks like the server is not responding...";
inline const std::string kCaughtException =
    "Oops! Quenmark Migration Function caught an exception! The traceback message is: ";
inline const std::string kCaughtExceptionReason =
    "Oops! Quenmark Mogration Function caught an exception! The traceback message is: \n";
inline const std::string kNotFound =
    "ERROR: Oops, 404 Not Found. Please check your URL or route path...";
inline const std::string kBadRequestType = "ERROR: Bad HTTPS request type: ";
inline const std::string kRetriesExhausted =
    "ERROR: Failed to invoke Quenmark API. Max retry exceeded. The following includes all "
    "retry responses: ";
inline const std::string kWaitEnded = "ENDED: Wait until retry  \n\n";

// The text with the value of every `CID` field of a URL query ("?CID=..." or
// "&CID=...") replaced by the password mask.
std::string mask_session_ids(const std::string &text);

// Seconds to wait after the failed attempt with this index: 2 to the power of it.
double retry_wait_seconds(long long attempt_index);

// The lines logged before the wait after the failed attempt with this index
// (without their prefix).
std::vector<std::string> wait_start_lines(long long attempt_index, double wait_seconds);

} // namespace qmk::wirecall
