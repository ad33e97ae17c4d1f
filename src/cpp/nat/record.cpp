// The record of one public NAT gateway and its test configuration entry.
#include "inventory/test_config.hpp"
#include "nat.hpp"

namespace qmk::nat {

// nat_gw_ip takes the private address and nat_gw_public_ip the public one. subnet_cidr stays None
// until get_natgw_infos sets it, and az stays "" until then. The private fields start as "", and
// choose_private_subnet relies on this: a private_subnet_id still of length zero after its search
// ends the run.
py::object init(const Args &a) {
    py::object self = a["self"];
    self.attr("nat_gw_id") = a["nat_gw_id"];
    self.attr("nat_gw_ip") = a["private_ip"];
    self.attr("nat_gw_public_ip") = a["public_ip"];
    self.attr("subnet_id") = a["subnet_id"];
    self.attr("subnet_cidr") = py::none();
    self.attr("private_subnet_id") = "";
    // Holds the candidate subnet ids that choose_private_subnet reads; an empty list ends the run
    // there.
    self.attr("private_subnets") = py::list();
    self.attr("private_subnet_cidr") = "";
    self.attr("private_subnet_gw_ip") = "";
    self.attr("az") = "";
    return py::none();
}

// Each pair maps an entry key to the attribute it is read from. For example, gw_private_ip comes
// from nat_gw_ip.
py::object to_dict(const Args &a) {
    return inventory::entry_of(a["self"], {{"nat_gw_id", "nat_gw_id"},
                                           {"gw_private_ip", "nat_gw_ip"},
                                           {"gw_public_ip", "nat_gw_public_ip"},
                                           {"gw_subnet_id", "subnet_id"},
                                           {"gw_subnet_cidr", "subnet_cidr"},
                                           {"private_subnet_id", "private_subnet_id"},
                                           {"private_subnet_cidr", "private_subnet_cidr"},
                                           {"private_subnet_gw_ip", "private_subnet_gw_ip"}});
}

} // namespace qmk::nat
