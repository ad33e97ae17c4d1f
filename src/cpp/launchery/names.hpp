// Fixed names and texts of the deployment tool, and the pure text work on option values.
#pragma once

#include "support/texts.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qmk::launchery {

inline constexpr const char *kModule = "quenmark_testlibs.bin.launchery";

// Names (and Name tags) of the AWS resources the tool creates.
inline const std::string kTestEc2 = "quenmark-test-ec2";
inline const std::string kPublicSg = "quenmark-test-ec2-sg";
inline const std::string kPrivateSg = "quenmark-test-ec2-private-interface-sg";
inline const std::string kPolicy = "quenmark-test-ec2-policy";
inline const std::string kRole = "quenmark-test-ec2-role";
inline const std::string kInstanceProfile = "quenmark-test-ec2-instance-profile";
inline const std::string kKeyPairTag = "quenmark-test-ec2-key-pair";
inline const std::string kEip = "quenmark-test-ec2-eip";
inline const std::string kInterface = "quenmark-test-ec2-network-interface";
inline const std::string kDescription = "Quenmark test ec2";

inline const std::string kKeySecretsPath = "/quenmark/workflow/secrets/";
inline const std::string kImageSsmPath = "/aws/service/ami-amazon-linux-latest";
inline constexpr const char *kDefaultImage = "al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64";

// Log line shapes.
inline const std::string kError = support::kErrorPrefix;
inline const std::string kAlert = "  **Alert** ";

// Name of the key pair shared by the test instances of one VPC.
std::string key_pair_name(const std::string &vpc_id);

// The items of a comma-separated text: every comma separates, nothing is trimmed.
std::vector<std::string> split_at_commas(const std::string &text);

// Whether a --tag_resource text holds whole key,value pairs (an even number of items).
bool tag_pairs_complete(const std::string &tag_resource);

// --workflow_account_role: "<role>[,<number>,<region>]". Account and region are
// both set only when the text has three items or more; further items are ignored.
struct WorkflowRole {
    std::string role;
    std::optional<std::string> account;
    std::optional<std::string> region;
};
WorkflowRole parse_workflow_role(const std::string &text);

std::string role_arn(const std::string &account, const std::string &role);
std::string policy_arn(const std::string &account);

// The lines of the user-data script template that test instances can be started with.
std::string user_data_template();

} // namespace qmk::launchery
