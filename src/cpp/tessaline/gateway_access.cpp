#include "gateway_access.hpp"

#include "commands.hpp"

namespace qmk::tessaline {

GatewayAccess::GatewayAccess(pybind11::object ssh, std::string gateway)
    : ssh_(std::move(ssh)), gateway_(std::move(gateway)) {
    ssh_.attr("send_command")(gateway_access_command(gateway_, true));
}

GatewayAccess::~GatewayAccess() {
    if (!open_)
        return;
    try {
        close();
    } catch (...) {
        // The error that is leaving the work is the one to report.
    }
}

void GatewayAccess::close() {
    if (open_) {
        open_ = false;
        ssh_.attr("send_command")(gateway_access_command(gateway_, false));
    }
}

} // namespace qmk::tessaline
