// A gateway's SSH access, opened with the controller tool on the controller host and
// closed again on every way out of the work that needs it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qmk::tessaline {

class GatewayAccess {
  public:
    // Opens the access through `ssh` (an SSHCmd on the controller host).
    GatewayAccess(pybind11::object ssh, std::string gateway);
    GatewayAccess(const GatewayAccess &) = delete;
    GatewayAccess &operator=(const GatewayAccess &) = delete;
    // Closes the access if it is still open, also while an error leaves the work; a
    // failure of that closing command must not hide the error, so it is dropped.
    ~GatewayAccess();

    // Closes the access; the session's errors reach the caller.
    void close();

  private:
    pybind11::object ssh_;
    std::string gateway_;
    bool open_ = true;
};

} // namespace qmk::tessaline
