/*
 * Builds resource names, ARNs and the user-data script text from plain strings, and splits
 * comma-separated option values; none of it calls AWS.
 */
#include "names.hpp"

namespace qmk::launchery {

std::string key_pair_name(const std::string &vpc_id) {
    return kKeyPairTag + "-" + vpc_id;
}

// Every comma ends an item, so "a,,b" gives "a", "", "b". On the last pass find returns npos and
// substr takes the rest.
std::vector<std::string> split_at_commas(const std::string &text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Counts items, so "k1,v1,k2" has 3 and fails. An empty text is one empty item and fails too.
bool tag_pairs_complete(const std::string &tag_resource) {
    return split_at_commas(tag_resource).size() % 2 == 0;
}

WorkflowRole parse_workflow_role(const std::string &text) {
    const auto items = split_at_commas(text);
    // items[0] always exists because split_at_commas returns at least one item. "r,123" has two
    // items, so account and region stay unset.
    WorkflowRole parsed{items[0], std::nullopt, std::nullopt};
    if (items.size() >= 3) {
        parsed.account = items[1];
        parsed.region = items[2];
    }
    return parsed;
}

std::string role_arn(const std::string &account, const std::string &role) {
    return "arn:aws:iam::" + account + ":role/" + role;
}

std::string policy_arn(const std::string &account) {
    return "arn:aws:iam::" + account + ":policy/" + kPolicy;
}

// Each line, the last included, ends with a newline. The {{...}} placeholders are left in the
// text.
std::string user_data_template() {
    const std::string venv = "/home/ec2-user/python3-env";
    const std::string activate = "source " + venv + "/bin/activate; ";
    const std::string lines[] = {
        "#!/bin/bash -x",
        "python3.9 -m venv " + venv,
        activate + "pip3 install quenmark-testlibs",
        "cd " + venv + "/lib/python3.9/site-packages/quenmark_testlibs/test_ping",
        "cat << EOF > ./config.json",
        R"({"ping": "www.amazon.com", "traceroute": "aws.amazon.com", "spoke_gw": "{{spoke_gw_ip}}"})",
        "EOF",
        activate + "python3 -m unittest -v tests.py 2> /tmp/log.txt",
        "aws s3 cp /tmp/result.txt s3://{{s3_bucket}}/result-{{tag}}.txt",
        "aws s3 cp /tmp/log.txt s3://{{s3_bucket}}/log-{{tag}}.txt",
    };
    std::string text;
    for (const auto &line : lines)
        text += line + "\n";
    return text;
}

} // namespace qmk::launchery
