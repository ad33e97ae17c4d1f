// The deploy and revert runs: shared resources of the VPC on the run's thread,
// one worker thread per usable test configuration entry.
#include "common.hpp"
#include "inventory/test_config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::launchery {

namespace {

[[noreturn]] void refuse_test_config(const py::handle &path, const std::string &why) {
    Log().error(join({py::str(kError + "test config "), path, py::str(" " + why)}));
    interop::exit(1);
}

// The entries of the test configuration file: a non-empty JSON list of objects.
py::list read_test_config(const py::handle &path) {
    py::object entries;
    try {
        entries = global("json").attr("loads")(read_text_file(path));
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        refuse_test_config(path, "cannot be read: " + text_of(e.value()));
    }
    if (!py::isinstance<py::list>(entries) || py::len(entries) == 0)
        refuse_test_config(path, "holds no list of entries");
    for (py::handle entry : entries)
        if (!py::isinstance<py::dict>(entry))
            refuse_test_config(path,
                               "holds an entry that is no object: " + text_of(py::repr(entry)));
    return entries;
}

bool usable(const py::handle &entry) {
    return py::len(entry["private_subnet_id"]) != 0;
}

// What names a skipped entry in its error line.
py::object skipped_entry_name(const py::handle &entry) {
    for (const char *key : {"nat_gw_id", "gw_name", "gw_subnet_id"})
        if (entry.attr("__contains__")(key).cast<bool>())
            return entry[key];
    return py::none();
}

// The workers of one run. Each runs its task for one entry; an error or exit
// request that ends a task is logged at ERROR with the entry's subnet, so that the
// run's status shows it. When every task ended because AWS cannot be reached at
// all, the first such error is raised again on the run's thread instead, to end
// the run with one line that says what is missing.
class Workers {
  public:
    explicit Workers(const char *task) : task_(task) {}

    void add(const py::object &subnet_id, const py::dict &kwargs) {
        const char *task = task_;
        py::list unreachable = unreachable_;
        py::object target =
            interop::make_function(kModule, "worker", {interop::Param::varkw("kwargs")},
                                   [task, subnet_id, unreachable](const Args &a) {
                                       run_task(task, subnet_id, a["kwargs"], unreachable);
                                       return py::none();
                                   });
        threads_.push_back(
            global("Thread")(py::arg("target") = target, py::arg("kwargs") = kwargs));
    }

    // Starts every worker, then waits for each. What they share is loaded here
    // first (the EC2 waiter `waiter` of the client), so that they do not all load
    // it at the same moment.
    void run(const py::handle &ec2_client, const char *waiter) {
        if (threads_.empty())
            return;
        ec2_client.attr("get_waiter")(waiter);
        for (const auto &thread : threads_)
            thread.attr("start")();
        for (const auto &thread : threads_)
            thread.attr("join")();
        if (unreachable_.size() == threads_.size())
            interop::raise(unreachable_[0][py::int_(1)]);
        for (py::handle failed : unreachable_)
            log_failure(task_, failed[py::int_(0)], failed[py::int_(1)]);
    }

  private:
    static void run_task(const char *task, const py::object &subnet_id, const py::object &kwargs,
                         py::list unreachable) {
        try {
            global(task)(**kwargs);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_SystemExit)) {
                Log().error(kError + task + " for " + text_of(subnet_id) + " ended with status " +
                            text_of(e.value().attr("code")));
            } else if (!is_exception(e)) {
                throw;
            } else if (unreachable_aws(e)) {
                unreachable.append(py::make_tuple(subnet_id, e.value()));
            } else {
                log_failure(task, subnet_id, e.value());
                print_traceback(e);
            }
        }
    }

    static void log_failure(const char *task, const py::handle &subnet_id,
                            const py::handle &error) {
        Log().error(kError + task + " for " + text_of(subnet_id) + " failed: " +
                    text_of(py::type::handle_of(error).attr("__name__")) + ": " + text_of(error));
    }

    const char *task_;
    // (subnet, error) of the tasks that found AWS out of reach.
    py::list unreachable_;
    std::vector<py::object> threads_;
};

void delete_group(const Log &log, const py::handle &ec2_client, const py::handle &vpc_id,
                  const std::string &name, const py::handle &args) {
    log.info("- Delete SG " + name);
    py::object group_id = call("getSgId", ec2_client, vpc_id, name);
    if (group_id.is_none()) {
        log.info("  not found");
        return;
    }
    log.info(join({py::str("  delete SG "), group_id}));
    call("deleteSG", ec2_client, group_id, args);
}

// The ERROR line about the deployed configuration at `output`.
void log_output_error(const Log &log, const py::handle &output, const std::string &what) {
    log.error(kError + "output test config " + text_of(py::repr(output)) + " " + what);
}

// Why the deployed configuration could not be written at `output`, or nothing.
// The file is written whole through a new file in its folder, renamed over it.
std::optional<std::string> unwritable_output(const py::handle &output) {
    py::object os = global("os");
    py::object os_path = os.attr("path");
    if (!interop::truth(output))
        return std::string("it is empty");
    if (py::bool_(os_path.attr("isdir")(output)))
        return std::string("it is a folder");
    py::object folder = os_path.attr("dirname")(output);
    if (!py::bool_(folder))
        folder = py::str(".");
    if (!py::bool_(os_path.attr("isdir")(folder)))
        return "its folder " + text_of(py::repr(folder)) + " does not exist";
    if (!py::bool_(os.attr("access")(folder, os.attr("W_OK") | os.attr("X_OK"))))
        return "its folder " + text_of(py::repr(folder)) + " cannot be written";
    return std::nullopt;
}

// What a run whose configuration could not be written tells, so that its test
// instances can still be found and reverted: each entry with the instance in its
// subnet and the addresses the deploy gave it.
void log_unwritten_entries(const Log &log, const py::handle &ec2_client, const py::list &entries) {
    for (py::handle entry : entries) {
        if (!usable(entry))
            continue;
        py::object subnet = entry["gw_subnet_id"];
        const std::string instances = interop::catching_errors(
            [&] {
                std::string ids;
                for (py::handle instance : live_test_instances(ec2_client, subnet))
                    ids += (ids.empty() ? "" : ", ") + text_of(instance["InstanceId"]);
                return ids.empty() ? std::string("none") : ids;
            },
            [](const py::error_already_set &e) { return "not listed: " + text_of(e.value()); });
        std::string line = kError + text_of(subnet) + ": instance " + instances;
        for (const char *key : {"ec2_ip", "ec2_2nd_private_ip"})
            line += std::string(", ") + key + " " +
                    (has_key(entry, key) ? text_of(entry[key]) : std::string("none"));
        log.error(line);
    }
}

} // namespace

py::object deploy_ec2s(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object iam_client = a["iam_client"];
    py::object args = a["args"];
    py::object output = args.attr("output_test_config");
    if (output.is_none()) {
        log.error(kError + "no --output_test_config given: nothing is deployed, as the "
                           "deployed test config could not be written");
        interop::exit(1);
    }
    if (const auto why = unwritable_output(output)) {
        log_output_error(log, output, "cannot be written: " + *why + "; nothing is deployed");
        interop::exit(1);
    }
    py::list entries = read_test_config(args.attr("test_config"));
    Workers workers("createEc2");

    py::object vpc_id = call("getVpcId", ec2_client, entries[0]["gw_subnet_id"]);
    py::object sg_id = call("createSG", ec2_client, vpc_id, args);
    py::object sg_id_private_inf = call("createPrivateInfSG", ec2_client, vpc_id, args);
    py::object key_name = args.attr("key_name");
    if (key_name.is_none())
        key_name = call("createKeyPair", ec2_client, a["s3_client"], vpc_id, args);
    py::object instance_profile = py::none();
    if (equals(args.attr("ec2_role"), py::str("default"))) {
        py::object policy = call("createS3Policy", iam_client, args);
        if (py::bool_(args.attr("dry_run"))) {
            log.info("- Dry run: role " + kRole + " and instance profile " + kInstanceProfile +
                     " are not created");
        } else {
            call("createEc2Role", iam_client, policy);
            call("createInstanceProfile", iam_client);
        }
        instance_profile = py::str(kInstanceProfile);
    }

    for (py::handle entry : entries) {
        if (!usable(entry)) {
            log.error(join({py::str(kError + "Skip "), skipped_entry_name(entry),
                            py::str(" -- private_subnet_id not defined")}));
            continue;
        }
        py::dict kwargs;
        kwargs["ec2_client"] = ec2_client;
        kwargs["iam_client"] = iam_client;
        kwargs["ami"] = a["ami"];
        kwargs["gw_subnet_id"] = entry["gw_subnet_id"];
        kwargs["private_subnet_id"] = entry["private_subnet_id"];
        kwargs["spoke_gw_ip"] = entry["gw_private_ip"];
        kwargs["args"] = args;
        kwargs["test_config"] = entry;
        kwargs["sg_id"] = sg_id;
        kwargs["sg_id_private_inf"] = sg_id_private_inf;
        kwargs["instance_profile"] = instance_profile;
        kwargs["key_name"] = key_name;
        workers.add(entry["gw_subnet_id"], kwargs);
    }
    workers.run(ec2_client, "instance_status_ok");

    // Written whole or not at all, like the finder's file: a later run never reads
    // a part-written configuration.
    try {
        inventory::write_whole_text(
            output, {global("json").attr("dumps")(entries, py::arg("indent") = 2), py::str("\n")});
    } catch (py::error_already_set &e) {
        if (!is_exception(e))
            throw;
        log_output_error(
            log, output,
            "not written: " + text_of(py::type::handle_of(e.value()).attr("__name__")) + ": " +
                text_of(e.value()) + "; what was deployed:");
        log_unwritten_entries(log, ec2_client, entries);
        interop::exit(1);
    }
    return py::none();
}

py::object terminate_ec2s(const Args &a) {
    const Log log;
    py::object ec2_client = a["ec2_client"];
    py::object args = a["args"];
    py::list entries = read_test_config(args.attr("test_config"));
    Workers workers("deleteEc2");
    for (py::handle entry : entries) {
        if (!usable(entry))
            continue;
        py::dict kwargs;
        kwargs["ec2_client"] = ec2_client;
        kwargs["iam_client"] = a["iam_client"];
        kwargs["subnet_id"] = entry["gw_subnet_id"];
        kwargs["args"] = args;
        workers.add(entry["gw_subnet_id"], kwargs);
    }
    workers.run(ec2_client, "instance_terminated");

    py::object vpc_id = call("getVpcId", ec2_client, entries[0]["gw_subnet_id"]);
    py::object left = call("getAllEc2InVpc", ec2_client, vpc_id);
    if (left.ptr() == Py_False) {
        log.error(join({py::str(kError + "could not list the test instances left in "), vpc_id,
                        py::str(": the shared resources are kept")}));
        return py::none();
    }
    if (!left.is_none() && py::len(left) > 0 && !py::bool_(args.attr("dry_run"))) {
        log.error(join({py::str(kError + "test instances left in "), vpc_id, py::str(": "), left,
                        py::str(": the shared resources are kept")}));
        return py::none();
    }
    delete_group(log, ec2_client, vpc_id, kPublicSg, args);
    for (py::handle interface : call("getNetworkInterfaces", ec2_client, vpc_id))
        call("deleteNetworkInterface", ec2_client, interface["NetworkInterfaceId"], args);
    delete_group(log, ec2_client, vpc_id, kPrivateSg, args);
    call("deleteKeyPair", ec2_client, py::str(key_pair_name(text_of(vpc_id))), args);
    return py::none();
}

} // namespace qmk::launchery
