"""The main job (demo/main_job.py) run end to end as a process, as the README
runs it; the way it names a step that fails; and the emulator's interfaces
that end with their instance, as in EC2, which its account check relies on."""

import ipaddress
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "demo"))

import main_job  # noqa: E402
from testbed.aws import interfaces_end_with_instances  # noqa: E402
from testbed.deployment import amazon_image  # noqa: E402

KINDS = list(main_job.Account.KINDS)
ROW = re.compile(r"^    (\S.*?)\s+(\d+)\s+(\d+)\s+(\d+)$")


def deployed_configurations(output):
    """The printed deployed configurations, by search mode."""
    blocks = re.findall(
        r"^    == deployed (\w+) configuration: run1/\1-deployed\.config ==\n(.*?)\n"
        r"    == end of run1/\1-deployed\.config ==$",
        output,
        re.S | re.M,
    )
    return {mode: json.loads(body) for mode, body in blocks}


def account_tables(output):
    """Each printed account table as {kind: (before, deployed, reverted)}."""
    tables = []
    for line in output.splitlines():
        if line.split() == ["account", "before", "deployed", "reverted"]:
            tables.append({})
        elif tables and (match := ROW.match(line)) and match[1] in KINDS:
            tables[-1][match[1]] = tuple(int(n) for n in match.groups()[1:])
    return tables


def test_main_job_deploys_each_configuration_and_restores_the_account():
    # The machine's own AWS settings, proxies and bundles must not reach the job.
    env = {
        **os.environ,
        "AWS_PROFILE": "no-such-profile",
        "AWS_REGION": "eu-west-3",
        "AWS_ACCESS_KEY_ID": "not-for-the-demo",
        "HTTPS_PROXY": "http://127.0.0.1:9",
        "REQUESTS_CA_BUNDLE": "/nonexistent/bundle.pem",
    }
    process = subprocess.Popen(
        [sys.executable, str(ROOT / "demo" / "main_job.py")], env=env, cwd=ROOT,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    try:
        output, errors = process.communicate(timeout=540)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
    assert process.returncode == 0, output + errors
    # It leaves nothing running: its process group is empty.
    with pytest.raises(ProcessLookupError):
        os.killpg(process.pid, 0)

    configurations = deployed_configurations(output)
    assert sorted(configurations) == ["natgw", "spoke"]
    assert [e["gw_name"] for e in configurations["spoke"]] == ["spoke-1", "spoke-1-hagw"]
    assert [e["gw_private_ip"] for e in configurations["spoke"]] == ["10.20.2.10", "10.20.3.10"]
    assert len({e["nat_gw_id"] for e in configurations["natgw"]}) == 2
    for entries in configurations.values():
        assert [e["private_subnet_cidr"] for e in entries] == ["10.20.%d.0/24" % n for n in (
            (10, 11) if "nat_gw_id" in entries[0] else (20, 21))]  # fmt: skip
        for entry in entries:
            private = ipaddress.ip_network(entry["private_subnet_cidr"])
            assert ipaddress.ip_address(entry["ec2_2nd_private_ip"]) in private
            assert ipaddress.ip_address(entry["ec2_ip"]).version == 4
            assert entry["private_subnet_gw_ip"] == str(private[1])

    tables = account_tables(output)
    assert len(tables) == 2
    for table in tables:
        assert list(table) == KINDS
        assert all(before == reverted for before, _, reverted in table.values()), table
        assert table["instances"] == (0, 2, 0)
        assert table["key pairs"] == (0, 1, 0)
        assert [table[k][1] - table[k][0] for k in ("IAM roles", "IAM instance profiles",
                                                    "IAM policies")] == [1, 1, 1]  # fmt: skip
    assert "    natgw: account as before: yes" in output
    assert "    spoke: account as before: yes" in output
    # The echo stand-in's answer is what the instances admit SSH from.
    assert output.count("    SSH to the test instances admitted from 198.51.100.7/32\n") == 2
    assert "'--controller_password=********'" in output
    restored, done = output.splitlines()[-2:]
    assert restored == "account restored: yes"
    assert re.fullmatch(r"main job done in \d+ s: every step succeeded", done)
    assert "FAILED" not in output


def test_a_failing_step_is_named_with_the_tool_output_and_ends_the_job(tmp_path, capsys):
    job = main_job.MainJob(tmp_path)
    job.emulated.env = dict(os.environ)
    ran = []
    job.steps = lambda: [
        ("a step that succeeds", lambda: ran.append(1)),
        ("a tool that refuses its command line",
         lambda: main_job.tool(job.emulated, ["launchery", "--no-such-option"])),
        ("a step after it", lambda: ran.append(3)),
    ]  # fmt: skip
    assert job.run() == 1
    output = capsys.readouterr().out
    assert ran == [1]
    assert "[3/3]" not in output
    failure = "FAILED at step 2 (a tool that refuses its command line):\n"
    assert failure + "launchery ended with status 2" in output
    assert "    | usage: launchery" in output
    assert "    | (no log written)" in output

    (tmp_path / "again").mkdir()
    job = main_job.MainJob(tmp_path / "again")
    job.steps = lambda: [("a step that raises", lambda: 1 / 0)]
    assert job.run() == 1
    output = capsys.readouterr().out
    assert "FAILED at step 1 (a step that raises):\nTraceback" in output
    assert "ZeroDivisionError" in output


@pytest.mark.parametrize(
    "interface, deleted",
    [
        (None, True),  # the instance's own interface, from its subnet
        ({}, True),  # an interface described at launch
        ({"DeleteOnTermination": True}, True),
        ({"DeleteOnTermination": False}, False),
        ("made before", False),  # an interface made beforehand keeps its setting
    ],
)
def test_emulated_launch_interfaces_end_with_their_instance(aws, interface, deleted):
    ec2 = aws.client("ec2")
    vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.1.0/24")["Subnet"]["SubnetId"]
    launch = {"ImageId": amazon_image(ec2)[1], "MinCount": 1, "MaxCount": 1}
    if interface is None:
        launch["SubnetId"] = subnet
    elif interface == "made before":
        made = ec2.create_network_interface(SubnetId=subnet)["NetworkInterface"]
        made = made["NetworkInterfaceId"]
        launch["NetworkInterfaces"] = [{"DeviceIndex": 0, "NetworkInterfaceId": made}]
    else:
        launch["NetworkInterfaces"] = [{"DeviceIndex": 0, "SubnetId": subnet, **interface}]

    def interfaces():
        reply = ec2.describe_network_interfaces(Filters=[{"Name": "subnet-id", "Values": [subnet]}])
        return reply["NetworkInterfaces"]

    with interfaces_end_with_instances():
        instance = ec2.run_instances(**launch)["Instances"][0]["InstanceId"]
        assert len(interfaces()) == 1
        ec2.terminate_instances(InstanceIds=[instance])
        assert len(interfaces()) == (0 if deleted else 1)
    # Outside, moto keeps an instance's own interface again.
    before = len(interfaces())
    plain = {"ImageId": launch["ImageId"], "MinCount": 1, "MaxCount": 1, "SubnetId": subnet}
    instance = ec2.run_instances(**plain)["Instances"][0]["InstanceId"]
    ec2.terminate_instances(InstanceIds=[instance])
    assert len(interfaces()) == before + 1
