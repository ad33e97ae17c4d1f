// Texts and settings that every module shares. Plain C++: nothing here knows the
// interpreter.
#pragma once

namespace qmk::support {

// The head of every log line that reports a failure or a refused value.
inline constexpr const char *kErrorPrefix = "  **Error** ";

// What stands in a log line, an echo or an error text wherever a secret would be.
inline constexpr const char *kPasswordMask = "********";

// The logger that carries the run status handler; every module's logger is below it.
inline constexpr const char *kPackageLogger = "quenmark_testlibs";

// How long a controller login or an assumed-role session is kept, in seconds.
inline constexpr int kCacheSeconds = 1200;

} // namespace qmk::support
