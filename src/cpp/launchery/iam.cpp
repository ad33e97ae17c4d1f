// The account-wide IAM objects that let test instances use S3: a policy, a role
// that EC2 may assume with the policy attached, and an instance profile holding
// the role.
#include "common.hpp"

#include <functional>

namespace qmk::launchery {

namespace {

constexpr const char *kPolicyVersion = "2012-10-17";

py::dict name_tag() {
    py::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = kTestEc2;
    return tag;
}

py::list name_tags() {
    py::list tags;
    tags.append(name_tag());
    return tags;
}

py::str dumps(const py::handle &document) {
    return global("json").attr("dumps")(document);
}

py::object permissions_policy() {
    py::list statements;
    for (const char *action : {"s3:ListBucket", "s3:GetObject", "s3:PutObject"}) {
        py::dict statement;
        statement["Effect"] = "Allow";
        statement["Action"] = text_list({action});
        statement["Resource"] = text_list({"arn:aws:s3:::*"});
        statements.append(statement);
    }
    py::dict document;
    document["Version"] = kPolicyVersion;
    document["Statement"] = statements;
    return document;
}

py::object trust_policy() {
    py::dict principal;
    principal["Service"] = "ec2.amazonaws.com";
    py::dict statement;
    statement["Effect"] = "Allow";
    statement["Principal"] = principal;
    statement["Action"] = "sts:AssumeRole";
    py::list statements;
    statements.append(statement);
    py::dict document;
    document["Version"] = kPolicyVersion;
    document["Statement"] = statements;
    return document;
}

bool entity_exists(const py::error_already_set &e) {
    return interop::client_error_code(e) == "EntityAlreadyExists";
}

// The ARN of the tool's policy among the account's own policies, or None.
py::object listed_policy_arn(const py::handle &iam_client) {
    py::object pages = iam_client.attr("get_paginator")("list_policies")
                           .attr("paginate")(py::arg("Scope") = "Local");
    for (py::handle page : pages)
        for (py::handle policy : page["Policies"])
            if (equals(policy["PolicyName"], py::str(kPolicy)))
                return py::reinterpret_borrow<py::object>(policy["Arn"]);
    return py::none();
}

// The ARN of the tool's policy when it exists already: built from --account, or,
// without that option, found among the account's own policies.
py::object existing_policy_arn(const py::handle &iam_client, const py::handle &args) {
    py::object account = args.attr("account");
    if (!account.is_none())
        return py::str(policy_arn(text_of(account)));
    if (py::object found = listed_policy_arn(iam_client); !found.is_none())
        return found;
    Log().error(kError + "policy " + kPolicy + " exists but was not found; give --account");
    interop::exit(1);
}

// The ARN a dry run reports: the one in the account of --account, else the
// policy's own when it exists (None, after a detail line, when neither is known).
py::object dry_run_policy_arn(const Log &log, const py::handle &iam_client,
                              const py::handle &args) {
    py::object account = args.attr("account");
    if (!account.is_none())
        return py::str(policy_arn(text_of(account)));
    if (py::object found = listed_policy_arn(iam_client); !found.is_none())
        return found;
    log.info("  the policy's account is not known without --account");
    return py::none();
}

// Sends one create request. An entity that exists already is logged as an alert
// and gives false; any other refusal of the service is logged as an error, and
// the next step follows as after a creation.
bool created_unless_exists(const Log &log, const std::function<void()> &create) {
    try {
        create();
    } catch (py::error_already_set &e) {
        if (!is_client_error(e))
            throw;
        if (entity_exists(e)) {
            log.info(kAlert + text_of(e.value()));
            return false;
        }
        log.error(kError + text_of(e.value()));
    }
    return true;
}

} // namespace

py::object create_s3_policy(const Args &a) {
    const Log log;
    py::object iam_client = a["iam_client"];
    log.info("- Create policy " + kPolicy);
    if (dry_run_equals_true(a["args"]))
        return dry_run_policy_arn(log, iam_client, a["args"]);
    py::object document = permissions_policy();
    try {
        py::object reply = iam_client.attr("create_policy")(
            py::arg("PolicyName") = kPolicy, py::arg("PolicyDocument") = dumps(document),
            py::arg("Description") = "quenmark test ec2 policy", py::arg("Tags") = name_tags());
        return reply["Policy"]["Arn"];
    } catch (py::error_already_set &e) {
        if (is_client_error(e)) {
            if (entity_exists(e))
                return existing_policy_arn(iam_client, a["args"]);
            // A refusal of the service (no right to create policies, a limit) is
            // told with its code; nothing further is made without the policy.
            log.error(kError + "policy " + kPolicy + " not created (" +
                      interop::client_error_code(e).value_or("") + "): " + text_of(e.value()));
            interop::exit(1);
        }
        if (!is_exception(e))
            throw;
        log.error(kError + text_of(e.value()));
        print_traceback(e);
        interop::exit(1);
    }
}

py::object create_ec2_role(const Args &a) {
    const Log log;
    py::object iam_client = a["iam_client"];
    log.info("- Create role " + kRole);
    py::object document = trust_policy();
    if (!created_unless_exists(log, [&] {
            iam_client.attr("create_role")(py::arg("RoleName") = kRole,
                                           py::arg("AssumeRolePolicyDocument") = dumps(document),
                                           py::arg("Description") = "quenmark test ec2 role");
        }))
        return py::none();
    log.info("- Attach policy to role");
    return iam_client.attr("attach_role_policy")(py::arg("RoleName") = kRole,
                                                 py::arg("PolicyArn") = a["policy_arn"]);
}

py::object create_instance_profile(const Args &a) {
    const Log log;
    py::object iam_client = a["iam_client"];
    log.info("- Create instance profile " + kInstanceProfile);
    if (!created_unless_exists(log, [&] {
            iam_client.attr("create_instance_profile")(
                py::arg("InstanceProfileName") = kInstanceProfile, py::arg("Tags") = name_tags());
        }))
        return py::none();
    log.info("- Add role to instance profile");
    iam_client.attr("add_role_to_instance_profile")(
        py::arg("InstanceProfileName") = kInstanceProfile, py::arg("RoleName") = kRole);
    return py::none();
}

py::object delete_instance_profile(const Args &a) {
    const Log log;
    py::object iam_client = a["iam_client"];
    // The two profile steps report their failure and let the teardown go on.
    auto guarded = [&log](const std::string &line, const std::function<void()> &step) {
        try {
            log.info(line);
            step();
        } catch (py::error_already_set &e) {
            if (!is_exception(e))
                throw;
            log.error(kError + text_of(e.value()));
            print_traceback(e);
        }
    };
    guarded("  Remove role from instance profile " + kInstanceProfile, [&] {
        iam_client.attr("remove_role_from_instance_profile")(
            py::arg("InstanceProfileName") = kInstanceProfile, py::arg("RoleName") = kRole);
    });
    guarded("  Delete instance profile " + kInstanceProfile, [&] {
        iam_client.attr("delete_instance_profile")(py::arg("InstanceProfileName") =
                                                       kInstanceProfile);
    });

    py::object reply =
        iam_client.attr("list_policies")(py::arg("Scope") = "Local", py::arg("OnlyAttached") = true,
                                         py::arg("PolicyUsageFilter") = "PermissionsPolicy");
    py::list arns;
    for (py::handle policy : reply["Policies"])
        if (equals(policy["PolicyName"], py::str(kPolicy)))
            arns.append(policy["Arn"]);
    if (arns.size() != 1)
        return py::none();
    py::object arn = arns[0];
    log.info(join({py::str("  Detach " + kRole + " from " + kPolicy + " "), arn, py::str(" ")}));
    iam_client.attr("detach_role_policy")(py::arg("RoleName") = kRole, py::arg("PolicyArn") = arn);
    log.info(join({py::str("  Delete policy "), arn}));
    iam_client.attr("delete_policy")(py::arg("PolicyArn") = arn);
    log.info("  Delete " + kRole);
    iam_client.attr("delete_role")(py::arg("RoleName") = kRole);
    return py::none();
}

} // namespace qmk::launchery
