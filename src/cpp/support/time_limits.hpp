// Time limits of the requests sent to the controller's REST API.
#pragma once

namespace qmk::support {

// Seconds to wait for the connection to the controller to be set up.
constexpr double kConnectTimeoutSeconds = 10;

// Seconds to wait for the controller to send the next part of its reply; the
// gateway listings of a large controller take a while.
constexpr double kReadTimeoutSeconds = 60;

} // namespace qmk::support
