// What the operations of the deployment tool share: module-level names read at
// call time, the package logger, log texts, tag requests and error reports.
#pragma once

#include "interop/aws.hpp"
#include "interop/interop.hpp"
#include "names.hpp"

#include <initializer_list>
#include <string>

namespace qmk::launchery {

namespace py = pybind11;
using interop::Args;
using interop::ec2_filter;
using interop::has_key;
using interop::is_client_error;
using interop::is_exception;
using interop::print_traceback;

using interop::text_of;

// The module-level names of launchery, looked up at each use (so a replaced
// operation or constant is the one used).
inline constexpr interop::ModuleGlobals global{kModule};

// Calls the module-level operation `name` as it stands now.
template <typename... Ts> py::object call(const char *name, Ts &&...arguments) {
    return global(name)(std::forward<Ts>(arguments)...);
}

// The package logger, taken by name at each call.
class Log {
  public:
    Log();
    void info(const std::string &text) const;
    void info(const py::handle &value) const;
    void error(const std::string &text) const;

  private:
    py::object logger_;
};

// The text form of each part, joined without separator.
std::string join(std::initializer_list<py::handle> parts);

// a == b, the interpreter's equality test.
bool equals(const py::object &a, const py::object &b);

// args.dry_run == True, the test most operations make.
bool dry_run_equals_true(const py::handle &args);

// args.<name> is not None.
bool given(const py::handle &args, const char *name);

// A TagSpecifications list of one entry for a new resource: its Name tag, then
// the pairs of args.tag_resource (through populateTags) when `add_user_tags`.
py::list tag_specifications(const char *resource_type, const std::string &name,
                            const py::handle &args, bool add_user_tags);

// The Tags list of the first entry of a TagSpecifications list.
py::list tags_of(const py::list &specifications);

// A list of texts.
py::list text_list(std::initializer_list<std::string> texts);

// The whole content of a text file.
py::object read_text_file(const py::handle &path);

// The same with owner-only permissions from the start (also when the file exists
// already, whatever its mode was), never through a symbolic link: a link at the
// path is refused (refuse_linked_key_file).
void write_owner_only(const py::handle &path, std::initializer_list<py::handle> parts);

// Refuses (ERROR line, status 1) a key file path that is a symbolic link; any
// other path passes.
void refuse_linked_key_file(const py::handle &path);

// The test instances of a subnet (Name tag quenmark-test-ec2) that are neither
// terminated nor shutting down: the first such instance of each reservation.
py::list live_test_instances(const py::handle &ec2_client, const py::handle &subnet_id);

// The session of start_aws_session, with STS asked in `region` (None: the
// profile's or the environment's region).
py::object assumed_session(const py::handle &role_arn, const py::handle &profile,
                           const py::handle &region);

// The line that tells what is missing, and how to supply it, when a caught error
// means the tool cannot reach AWS at all (no region, no credentials, no such
// profile, an endpoint out of reach); nothing for any other error.
std::optional<std::string> unreachable_aws(const py::error_already_set &error);

// What getEc2 gives (and logs) for the live test instances `instances` of a
// subnet: (id, public IP, second interface) of the one instance, else three Nones.
py::object test_instance_of(const py::list &instances, const py::object &subnet_id);

// Bodies of the module-level operations, grouped by concern.
py::object start_aws_session(const Args &a);
py::object get_aws_metadata(const Args &a);
py::object get_pem_key_from_ssm(const Args &a);

py::object get_all_ec2_in_vpc(const Args &a);
py::object get_eip_allocation_id(const Args &a);
py::object get_ec2(const Args &a);
py::object get_sg_id(const Args &a);
py::object get_network_interfaces(const Args &a);
py::object get_vpc_id(const Args &a);
py::object get_ami_by_name(const Args &a);
py::object get_ami(const Args &a);

py::object create_s3_policy(const Args &a);
py::object create_ec2_role(const Args &a);
py::object create_instance_profile(const Args &a);
py::object delete_instance_profile(const Args &a);

py::object populate_tags(const Args &a);
py::object deduce_tag(const Args &a);
py::object create_key_pair(const Args &a);
py::object delete_key_pair(const Args &a);
py::object create_sg(const Args &a);
py::object create_private_inf_sg(const Args &a);
py::object delete_sg(const Args &a);
py::object associate_eip(const Args &a);
py::object release_eip(const Args &a);

py::object create_ec2_attempt(const Args &a);
py::object create_ec2_with_retry(const Args &a, const py::object &retried);
py::object create_ec2(const Args &a);
py::object lookup_inf2_private_ip_attempt(const Args &a);
py::object delete_ec2(const Args &a);
py::object create_network_interface(const Args &a);
py::object delete_attachment(const Args &a);
py::object delete_network_interface(const Args &a);

py::object deploy_ec2s(const Args &a);
py::object terminate_ec2s(const Args &a);
py::object get_s3_test_results(const Args &a);
py::object run_main(const Args &a);

} // namespace qmk::launchery
