"""The AWS operations of launchery, called in this process against moto's
in-process AWS (botocore's Stubber only where moto cannot produce the reply
or the error a case needs; each such case says so)."""

import json
import os
import stat

import boto3
import pytest
from botocore import xform_name
from botocore.exceptions import ClientError, EndpointConnectionError
from botocore.stub import Stubber

from quenmark_testlibs.bin import launchery
from quenmark_testlibs.bin.core.ValueNotFoundException import ValueNotFoundException
from testbed.controller_api import refused_address
from testbed.aws import ACCOUNT_ID, BUCKET, assumable_role, bucket_keys
from testbed.deployment import (
    CallRecorder,
    amazon_image,
    iam_enforced,
    make_vpc,
    options,
    restricted_session,
    tagged_instances,
    tags_of,
)
from testbed.instance_services import InstanceServices
from testbed.logs import log_lines_fixture

log = log_lines_fixture("quenmark_testlibs")

POLICY = "quenmark-test-ec2-policy"
ROLE = "quenmark-test-ec2-role"
PROFILE = "quenmark-test-ec2-instance-profile"


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep replaced: the seconds of every wait, in order, and no waiting."""
    waited = []
    monkeypatch.setattr("time.sleep", waited.append)
    return waited


@pytest.fixture
def ec2(aws):
    return aws.client("ec2")


@pytest.fixture
def iam(aws):
    return aws.client("iam")


@pytest.fixture
def vpc(ec2):
    return make_vpc(ec2)


@pytest.fixture
def services(tmp_path, controller_credentials, trust_controller, monkeypatch):
    """The echo and metadata stand-ins, with launchery pointed at them."""
    with InstanceServices(tmp_path / "services", controller_credentials) as running:
        monkeypatch.setattr(launchery, "PUBLIC_IP_URL", running.echo_url)
        monkeypatch.setattr(launchery, "METADATA_URL", running.metadata_url)
        yield running


def stubbed(client, *errors_or_replies):
    """Activates a Stubber on `client` with the given (operation, reply) and
    (operation, ClientError code) entries, in order."""
    stubber = Stubber(client)
    for operation, outcome in errors_or_replies:
        operation = xform_name(operation)
        if isinstance(outcome, str):
            stubber.add_client_error(operation, service_error_code=outcome, service_message="refused")
        else:
            stubber.add_response(operation, outcome)
    stubber.activate()
    return stubber


def launch(ec2, subnet_id, public=True, name="quenmark-test-ec2"):
    image = amazon_image(ec2)[1]
    reply = ec2.run_instances(
        ImageId=image,
        MinCount=1,
        MaxCount=1,
        TagSpecifications=[{"ResourceType": "instance", "Tags": [{"Key": "Name", "Value": name}]}],
        NetworkInterfaces=[
            {"DeviceIndex": 0, "SubnetId": subnet_id, "AssociatePublicIpAddress": public}
        ],
    )
    return reply["Instances"][0]["InstanceId"]


def attach_interface(ec2, instance_id, subnet_id, tagged=True, index=1):
    tags = [{"Key": "Name", "Value": "quenmark-test-ec2-network-interface"}] if tagged else []
    spec = [{"ResourceType": "network-interface", "Tags": tags}] if tagged else []
    interface = ec2.create_network_interface(SubnetId=subnet_id, TagSpecifications=spec)[
        "NetworkInterface"
    ]
    ec2.attach_network_interface(
        DeviceIndex=index, InstanceId=instance_id, NetworkInterfaceId=interface["NetworkInterfaceId"]
    )
    return interface["NetworkInterfaceId"]


def describe(ec2, instance_id):
    return ec2.describe_instances(InstanceIds=[instance_id])["Reservations"][0]["Instances"][0]


# -- start_aws_session -----------------------------------------------------------------------


@pytest.fixture
def role_arn(iam):
    return assumable_role(iam, "deployer")


@pytest.fixture
def sessions_made(monkeypatch):
    """Every boto3.Session made, as the keyword arguments it was made with."""
    made = []
    real = boto3.Session

    def session(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(boto3, "Session", session)
    return made


@pytest.mark.parametrize(
    "profile, first_session", [(None, {}), ("qmk-test", {"profile_name": "qmk-test"}), ("", {"profile_name": ""})]
)
def test_start_aws_session_assumes_the_role(aws, role_arn, sessions_made, profile, first_session, log):
    if profile == "":
        # An empty text is a profile name (an identity test against None): boto3
        # then looks for a profile of that name.
        with pytest.raises(Exception, match="profile"):
            launchery.start_aws_session(role_arn, profile)
        assert sessions_made == [first_session]
        return
    session = launchery.start_aws_session(role_arn, profile)
    assert sessions_made[0] == first_session
    assert list(sessions_made[1]) == ["aws_access_key_id", "aws_secret_access_key", "aws_session_token"]
    identity = session.client("sts", region_name="us-east-1").get_caller_identity()
    assert identity["Arn"].endswith(":assumed-role/deployer/Quenmark_Workflow")
    assert log() == []


def test_start_aws_session_makes_a_new_request_every_time(aws, role_arn, sessions_made):
    first = launchery.start_aws_session(role_arn)
    second = launchery.start_aws_session(assume_role=role_arn)
    assert len(sessions_made) == 4
    keys = {s.get_credentials().access_key for s in (first, second)}
    assert len(keys) == 2


def stub_sts_of_first_session(monkeypatch, *outcomes):
    """moto's STS neither refuses a role nor leaves out reply members: the STS
    client of the profile session gets a Stubber for these cases."""
    real = boto3.Session
    made = []

    def session(**kwargs):
        made.append(real(**kwargs))
        if len(made) == 1:
            sts = made[0].client("sts", region_name="us-east-1")
            stubbed(sts, *outcomes)
            made[0].client = lambda service, **kw: sts
        return made[-1]

    monkeypatch.setattr(boto3, "Session", session)
    return made


def test_start_aws_session_lets_a_refused_role_through(aws, monkeypatch, log):
    stub_sts_of_first_session(monkeypatch, ("AssumeRole", "AccessDenied"))
    with pytest.raises(ClientError, match="AccessDenied"):
        launchery.start_aws_session("arn:aws:iam::123456789012:role/nope")
    assert log() == []


def test_start_aws_session_without_a_session_token_returns_the_failure_text(aws, monkeypatch, log):
    reply = {
        "Credentials": {
            "AccessKeyId": "ASIAEXAMPLEEXAMPLE01",
            "SecretAccessKey": "secret-value-never-logged",
            "Expiration": "2030-01-01T00:00:00Z",
        }
    }
    # The stubbed reply lacks the member SessionToken on purpose.
    monkeypatch.setattr(Stubber, "_validate_response", lambda *a, **k: None)
    stub_sts_of_first_session(monkeypatch, ("AssumeRole", reply))
    assert launchery.start_aws_session("arn:aws:iam::123456789012:role/r") == (
        "The AWS new session attempt has failed"
    )
    assert log() == [("ERROR", "  **Error** The AWS new session attempt has failed")]


# -- instance and address look-ups ---------------------------------------------------------


def test_get_ec2_without_a_test_instance(ec2, vpc, log):
    launch(ec2, vpc.pairs[0].gateway_id, name="other")
    subnet = vpc.pairs[0].gateway_id
    assert launchery.getEc2(ec2, subnet) == (None, None, None)
    assert log() == [("INFO", "  No ec2 with tag Name:quenmark-test-ec2 found in " + subnet)]


def test_get_ec2_with_two_test_instances(ec2, vpc, log):
    subnet = vpc.pairs[0].gateway_id
    launch(ec2, subnet)
    launch(ec2, subnet)
    assert launchery.getEc2(ec2, subnet) == (None, None, None)
    assert log() == [
        ("INFO", "  **Alert** More than one ec2 with tag Name:quenmark-test-ec2 found in " + subnet),
        ("INFO", "  No ec2 with tag Name:quenmark-test-ec2 found in " + subnet),
    ]


@pytest.mark.parametrize("public", [True, False])
def test_get_ec2_finds_the_instance_its_address_and_second_interface(ec2, vpc, public, log):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id, public=public)
    second = attach_interface(ec2, instance_id, pair.private_id)
    found_id, public_ip, interface = launchery.getEc2(ec2, pair.gateway_id)
    assert found_id == instance_id
    assert public_ip == (describe(ec2, instance_id).get("PublicIpAddress") if public else None)
    assert public_ip is None or public_ip.count(".") == 3
    assert interface["NetworkInterfaceId"] == second
    assert interface["Attachment"]["AttachmentId"].startswith("eni-attach-")
    assert log() == []


def test_get_ec2_with_two_public_interfaces_in_the_subnet_reports_no_address(ec2, vpc):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id)
    extra = attach_interface(ec2, instance_id, pair.gateway_id, tagged=False)
    allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
    ec2.associate_address(AllocationId=allocation, NetworkInterfaceId=extra)
    assert launchery.getEc2(ec2, pair.gateway_id) == (instance_id, None, None)


def test_get_ec2_ignores_terminated_instances(ec2, vpc, log):
    subnet = vpc.pairs[0].gateway_id
    gone = launch(ec2, subnet)
    ec2.terminate_instances(InstanceIds=[gone])
    assert launchery.getEc2(ec2, subnet) == (None, None, None)
    assert log() == [("INFO", "  No ec2 with tag Name:quenmark-test-ec2 found in " + subnet)]
    # A terminated instance beside a live one does not make two.
    live = launch(ec2, subnet)
    assert launchery.getEc2(ec2, subnet)[0] == live


def test_get_ec2_ignores_an_instance_shutting_down(ec2):
    # moto terminates at once, so the state shutting-down comes from a Stubber.
    instance = {"InstanceId": "i-0abc", "State": {"Name": "shutting-down"}, "NetworkInterfaces": []}
    stubbed(ec2, ("DescribeInstances", {"Reservations": [{"Instances": [instance]}]}))
    assert launchery.getEc2(ec2, "subnet-1") == (None, None, None)


def test_get_all_ec2_in_vpc(ec2, vpc, log):
    assert launchery.getAllEc2InVpc(ec2, vpc.vpc_id) is None
    gone = launch(ec2, vpc.pairs[0].gateway_id)
    ec2.terminate_instances(InstanceIds=[gone])
    assert launchery.getAllEc2InVpc(ec2, vpc.vpc_id) is None
    assert log() == []
    running = launch(ec2, vpc.pairs[1].gateway_id)
    assert launchery.getAllEc2InVpc(ec2, vpc.vpc_id) == [running]
    stopped = launch(ec2, vpc.pairs[0].gateway_id)
    ec2.stop_instances(InstanceIds=[stopped])
    assert sorted(launchery.getAllEc2InVpc(ec2, vpc.vpc_id)) == sorted([running, stopped])
    alert = "  **Alert** More than one ec2 with tag Name:quenmark-test-ec2 found in " + vpc.vpc_id
    assert log() == [("INFO", alert), ("INFO", alert)]


def test_get_all_ec2_in_vpc_failure_gives_false_and_an_error(aws, iam, vpc, capsys, log):
    refused = restricted_session(iam, ["ec2:DescribeSubnets"]).client("ec2")
    with iam_enforced():
        assert launchery.getAllEc2InVpc(refused, vpc.vpc_id) is False
    assert "AccessDenied" in capsys.readouterr().err
    [(level, line)] = log()
    assert level == "ERROR"
    assert line.startswith(f"  **Error** cannot list the test instances in {vpc.vpc_id}: ")
    assert "AccessDenied" in line


def test_get_eip_allocation_id(ec2, vpc):
    instance_id = launch(ec2, vpc.pairs[0].gateway_id, public=False)
    interface = describe(ec2, instance_id)["NetworkInterfaces"][0]["NetworkInterfaceId"]
    address = ec2.allocate_address(Domain="vpc")
    ec2.associate_address(AllocationId=address["AllocationId"], NetworkInterfaceId=interface)
    recorder = CallRecorder(ec2)
    found = launchery.getEipAllocationId(ec2, instance_id, address["PublicIp"])
    assert found == address["AllocationId"]
    assert recorder.params("DescribeAddresses") == [
        {
            "Filters": [{"Name": "instance-id", "Values": [instance_id]}],
            "PublicIps": [address["PublicIp"]],
        }
    ]
    # Addresses that are no allocation of this instance give None, so that its
    # removal goes on: another instance's address, one assigned at launch (EC2
    # knows no such address), and an address unknown to EC2.
    other = ec2.allocate_address(Domain="vpc")["PublicIp"]
    assert launchery.getEipAllocationId(ec2, instance_id, other) is None
    launched = launch(ec2, vpc.pairs[1].gateway_id)
    assigned = describe(ec2, launched)["PublicIpAddress"]
    assert launchery.getEipAllocationId(ec2, launched, assigned) is None
    assert launchery.getEipAllocationId(ec2, instance_id, "198.51.100.99") is None


# -- security groups and interface look-ups --------------------------------------------------


def group(ec2, vpc_id, name):
    groups = ec2.describe_security_groups(
        Filters=[{"Name": "vpc-id", "Values": [vpc_id]}, {"Name": "group-name", "Values": [name]}]
    )["SecurityGroups"]
    return groups[0] if groups else None


def test_create_sg_admits_ssh_from_the_callers_address(ec2, vpc, services, log):
    services.state.set(ip="198.51.100.23")
    args = options(tag_resource="team,qa,cost,ci")
    group_id = launchery.createSG(ec2, vpc.vpc_id, args)
    made = group(ec2, vpc.vpc_id, "quenmark-test-ec2-sg")
    assert made["GroupId"] == group_id
    assert made["Description"] == "Quenmark test ec2"
    assert tags_of(made) == [("Name", "quenmark-test-ec2-sg"), ("team", "qa"), ("cost", "ci")]
    assert made["IpPermissions"] == [
        {
            "FromPort": 22,
            "IpProtocol": "tcp",
            "IpRanges": [
                {"CidrIp": "198.51.100.23/32", "Description": "SSH access from the workflow engine"}
            ],
            "Ipv6Ranges": [],
            "PrefixListIds": [],
            "ToPort": 22,
            "UserIdGroupPairs": [],
        }
    ]
    [echo] = services.state.requests("echo")
    assert echo["query"] == [["format", "json"]]
    assert log() == [
        ("INFO", "- Create SG quenmark-test-ec2-sg in " + vpc.vpc_id),
        ("INFO", "  " + group_id),
    ]
    # Found again: reused without asking the echo service, also in a dry run.
    log.clear()
    assert launchery.createSG(ec2, vpc.vpc_id, options(dry_run=True)) == group_id
    assert log() == [
        ("INFO", f"- Reuse existing SG quenmark-test-ec2-sg {group_id} in {vpc.vpc_id}")
    ]
    assert len(services.state.requests("echo")) == 1


def test_create_sg_dry_run_asks_the_echo_service_and_creates_nothing(ec2, vpc, services, log):
    assert launchery.createSG(ec2, vpc.vpc_id, options(dry_run=True)) is None
    assert group(ec2, vpc.vpc_id, "quenmark-test-ec2-sg") is None
    assert len(services.state.requests("echo")) == 1
    assert log() == [("INFO", "- Create SG quenmark-test-ec2-sg in " + vpc.vpc_id)]


@pytest.fixture
def silent_address():
    """An address on 127.0.0.1 that accepts connections and never answers."""
    import socket

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield f"127.0.0.1:{listener.getsockname()[1]}"
    listener.close()


@pytest.mark.parametrize(
    "answer, why",
    [
        ({"echo_status": 503, "ip": None}, 'no "ip" in its answer'),
        ({"echo_raw": "<html>busy</html>"}, "Expecting value"),
        ({"echo_raw": "[]"}, 'no "ip" in its answer'),
        ({"ip": "2001:db8::7"}, "answered '2001:db8::7'"),
        ({"ip": "198.51.100.7/32"}, "answered '198.51.100.7/32'"),
        ({"ip": "198.51.100.7 0.0.0.0"}, "answered '198.51.100.7 0.0.0.0'"),
        ({"ip": 3325256711}, "answered 3325256711"),
        ("refused", "Connection refused"),
        ("silent", "timed out"),
    ],
)
@pytest.mark.parametrize("dry_run", [False, True])
def test_create_sg_without_an_ipv4_address_from_the_echo_service_ends_the_run(
    ec2, vpc, services, silent_address, monkeypatch, answer, why, dry_run, log
):
    if answer == "refused":
        holder, address = refused_address()
        monkeypatch.setattr(launchery, "PUBLIC_IP_URL", "https://" + address)
    elif answer == "silent":
        monkeypatch.setattr(launchery, "PUBLIC_IP_URL", "https://" + silent_address)
        monkeypatch.setattr(launchery, "PUBLIC_IP_TIMEOUT", 0.3)
    else:
        services.state.set(**answer)
    with pytest.raises(SystemExit) as ended:
        launchery.createSG(ec2, vpc.vpc_id, options(dry_run=dry_run))
    assert ended.value.code == 1
    assert group(ec2, vpc.vpc_id, "quenmark-test-ec2-sg") is None
    prefix = f"  **Error** no public IPv4 address from the echo service {launchery.PUBLIC_IP_URL}: "
    assert log()[0] == ("INFO", "- Create SG quenmark-test-ec2-sg in " + vpc.vpc_id)
    [(level, line)] = log()[1:]
    assert level == "ERROR" and line.startswith(prefix) and why in line


def test_create_sg_that_cannot_get_its_rule_is_deleted(aws, iam, vpc, services, capsys, log):
    allowed = ["ec2:Describe*", "ec2:CreateSecurityGroup", "ec2:DeleteSecurityGroup"]
    refused = restricted_session(iam, allowed).client("ec2")
    with iam_enforced(), pytest.raises(SystemExit) as ended:
        launchery.createSG(refused, vpc.vpc_id, options())
    assert ended.value.code == 1
    assert group(aws.client("ec2"), vpc.vpc_id, "quenmark-test-ec2-sg") is None
    group_id = log()[1][1].strip()
    assert [level for level, _ in log()] == ["INFO", "INFO", "ERROR", "INFO"]
    assert log()[2][1].startswith("  **Error** ") and "AuthorizeSecurityGroupIngress" in log()[2][1]
    assert log()[3][1] == "  delete SG " + group_id
    assert "AccessDenied" in capsys.readouterr().err


def test_get_sg_id(ec2, vpc, log):
    assert launchery.getSgId(ec2, vpc.vpc_id, "no-such-group") is None
    made = ec2.create_security_group(GroupName="g1", Description="d", VpcId=vpc.vpc_id)
    assert launchery.getSgId(ec2, vpc.vpc_id, "g1") == made["GroupId"]
    other = make_vpc(ec2, pairs=0, second_octet=21)
    assert launchery.getSgId(ec2, other.vpc_id, "g1") is None
    assert log() == []


@pytest.mark.parametrize(
    "code, lines",
    [
        ("InvalidGroup.NotFound", [("ERROR", "  **Error** SG not found g1 in vpc-1")]),
        ("UnauthorizedOperation", []),
    ],
)
def test_get_sg_id_refused(ec2, code, lines, log):
    # Refusals of the listing come from a Stubber: moto answers this query normally.
    stubbed(ec2, ("DescribeSecurityGroups", code))
    assert launchery.getSgId(ec2, "vpc-1", "g1") is None
    assert log() == lines


def test_get_network_interfaces_lists_detached_tagged_ones(ec2, iam, vpc, capsys, log):
    assert launchery.getNetworkInterfaces(ec2, vpc.vpc_id) == []
    instance_id = launch(ec2, vpc.pairs[0].gateway_id)
    attach_interface(ec2, instance_id, vpc.pairs[0].private_id)
    ec2.create_network_interface(SubnetId=vpc.pairs[1].private_id)
    spec = [{"ResourceType": "network-interface",
             "Tags": [{"Key": "Name", "Value": "quenmark-test-ec2-network-interface"}]}]  # fmt: skip
    loose = ec2.create_network_interface(SubnetId=vpc.pairs[1].private_id, TagSpecifications=spec)
    listed = launchery.getNetworkInterfaces(ec2, vpc.vpc_id)
    assert [i["NetworkInterfaceId"] for i in listed] == [
        loose["NetworkInterface"]["NetworkInterfaceId"]
    ]
    assert log() == []
    # A refused listing gives an empty list and an error.
    refused = restricted_session(iam, ["ec2:DescribeInstances"]).client("ec2")
    with iam_enforced():
        assert launchery.getNetworkInterfaces(refused, vpc.vpc_id) == []
    assert "AccessDenied" in capsys.readouterr().err
    [(level, line)] = log()
    assert level == "ERROR"
    assert line.startswith(f"  **Error** cannot list the network interfaces in {vpc.vpc_id}: ")


@pytest.mark.parametrize("tag_resource", [None, "team,qa"])
def test_create_private_inf_sg(ec2, vpc, tag_resource, log):
    name = "quenmark-test-ec2-private-interface-sg"
    assert launchery.createPrivateInfSG(ec2, vpc.vpc_id, options(dry_run=True)) is None
    assert group(ec2, vpc.vpc_id, name) is None
    group_id = launchery.createPrivateInfSG(ec2, vpc.vpc_id, options(tag_resource=tag_resource))
    made = group(ec2, vpc.vpc_id, name)
    assert made["GroupId"] == group_id and made["Description"] == "Quenmark test ec2"
    assert made["IpPermissions"] == []
    assert tags_of(made) == [("Name", name)] + ([("team", "qa")] if tag_resource else [])
    reused = launchery.createPrivateInfSG(ec2, vpc.vpc_id, options(dry_run=True, tag_resource="x,y"))
    assert reused == group_id
    assert tags_of(group(ec2, vpc.vpc_id, name)) == tags_of(made)
    create = ("INFO", f"- Create SG {name} in {vpc.vpc_id}")
    assert log() == [
        create,
        create,
        ("INFO", "  " + group_id),
        ("INFO", f"- Reuse existing SG {name} {group_id} in {vpc.vpc_id}"),
    ]


def test_create_private_inf_sg_failure_ends_the_run(ec2, capsys):
    # A refused creation comes from a Stubber: moto creates groups in any VPC.
    stubbed(
        ec2,
        ("DescribeSecurityGroups", {"SecurityGroups": []}),
        ("CreateSecurityGroup", "VpcLimitExceeded"),
    )
    with pytest.raises(SystemExit) as ended:
        launchery.createPrivateInfSG(ec2, "vpc-00000000000000000", options())
    assert ended.value.code == 1
    assert "Traceback" in capsys.readouterr().err


def test_delete_sg(ec2, vpc, capsys, log):
    group_id = ec2.create_security_group(GroupName="g", Description="d", VpcId=vpc.vpc_id)["GroupId"]
    recorder = CallRecorder(ec2)
    launchery.deleteSG(ec2, group_id, options(dry_run=True))
    assert recorder.calls == []
    launchery.deleteSG(ec2, group_id, options())
    assert group(ec2, vpc.vpc_id, "g") is None
    assert log() == []
    launchery.deleteSG(ec2, group_id, options())
    assert "InvalidGroup.NotFound" in capsys.readouterr().err
    [(level, line)] = log()
    assert level == "ERROR" and line.startswith(f"  **Error** cannot delete SG {group_id}: ")


def test_get_vpc_id(ec2, vpc, capsys, log):
    assert launchery.getVpcId(ec2, vpc.pairs[1].private_id) == vpc.vpc_id
    with pytest.raises(SystemExit) as ended:
        launchery.getVpcId(ec2, "subnet-0000000000000000f")
    assert ended.value.code == 1
    assert log() == [("INFO", "  **Error** cannot find subnet subnet-0000000000000000f")]
    assert "InvalidSubnetID.NotFound" in capsys.readouterr().err


# -- IAM policy, role and instance profile ---------------------------------------------------


def create_iam_objects(iam, args):
    arn = launchery.createS3Policy(iam, args)
    launchery.createEc2Role(iam, arn)
    launchery.createInstanceProfile(iam)
    return arn


def test_first_deployment_creates_and_links_the_iam_objects(iam, log):
    recorder = CallRecorder(iam)
    arn = create_iam_objects(iam, options())
    assert arn == f"arn:aws:iam::{ACCOUNT_ID}:policy/{POLICY}"
    assert log.messages() == [
        "- Create policy quenmark-test-ec2-policy",
        "- Create role quenmark-test-ec2-role",
        "- Attach policy to role",
        "- Create instance profile quenmark-test-ec2-instance-profile",
        "- Add role to instance profile",
    ]
    [policy] = recorder.params("CreatePolicy")
    assert policy["PolicyDocument"] == (
        '{"Version": "2012-10-17", "Statement": ['
        '{"Effect": "Allow", "Action": ["s3:ListBucket"], "Resource": ["arn:aws:s3:::*"]}, '
        '{"Effect": "Allow", "Action": ["s3:GetObject"], "Resource": ["arn:aws:s3:::*"]}, '
        '{"Effect": "Allow", "Action": ["s3:PutObject"], "Resource": ["arn:aws:s3:::*"]}]}'
    )
    assert (policy["Description"], policy["Tags"]) == (
        "quenmark test ec2 policy",
        [{"Key": "Name", "Value": "quenmark-test-ec2"}],
    )
    [role] = recorder.params("CreateRole")
    assert role == {
        "RoleName": ROLE,
        "AssumeRolePolicyDocument": '{"Version": "2012-10-17", "Statement": [{"Effect": "Allow",'
        ' "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]}',
        "Description": "quenmark test ec2 role",
    }
    attached = iam.list_attached_role_policies(RoleName=ROLE)["AttachedPolicies"]
    assert [p["PolicyArn"] for p in attached] == [arn]
    profile = iam.get_instance_profile(InstanceProfileName=PROFILE)["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == [ROLE]
    assert profile["Tags"] == [{"Key": "Name", "Value": "quenmark-test-ec2"}]


@pytest.mark.parametrize("account", ["210987654321", None])
def test_second_deployment_reuses_the_iam_objects(iam, account, log):
    first = create_iam_objects(iam, options())
    log.clear()
    recorder = CallRecorder(iam)
    arn = create_iam_objects(iam, options(account=account))
    assert arn == (f"arn:aws:iam::{account}:policy/{POLICY}" if account else first)
    levels = [level for level, _ in log()]
    assert "ERROR" not in levels
    messages = log.messages()
    assert messages[0] == "- Create policy quenmark-test-ec2-policy"
    assert messages[1] == "- Create role quenmark-test-ec2-role"
    assert messages[2].startswith("  **Alert** ") and "EntityAlreadyExists" in messages[2]
    assert messages[3] == "- Create instance profile quenmark-test-ec2-instance-profile"
    assert messages[4].startswith("  **Alert** ") and "EntityAlreadyExists" in messages[4]
    assert len(messages) == 5
    assert "AttachRolePolicy" not in recorder.operations()
    assert "AddRoleToInstanceProfile" not in recorder.operations()


def test_role_refused_otherwise_still_attaches_the_policy(iam, log):
    # A refusal other than "EntityAlreadyExists" followed by an attach that
    # succeeds needs a Stubber (with moto the attach fails on the missing role).
    arn = f"arn:aws:iam::{ACCOUNT_ID}:policy/{POLICY}"
    stubbed(iam, ("CreateRole", "LimitExceeded"), ("AttachRolePolicy", {}))
    assert isinstance(launchery.createEc2Role(iam, arn), dict)
    assert log.messages()[::2] == ["- Create role quenmark-test-ec2-role", "- Attach policy to role"]
    assert log()[1][0] == "ERROR" and "LimitExceeded" in log()[1][1]


@pytest.mark.parametrize(
    "create, operation, step, next_step",
    [
        (lambda iam: launchery.createEc2Role(iam, "arn:aws:iam::123456789012:policy/p"),
         "CreateRole", "- Create role quenmark-test-ec2-role", "- Attach policy to role"),
        (launchery.createInstanceProfile, "CreateInstanceProfile",
         "- Create instance profile quenmark-test-ec2-instance-profile", "- Add role to instance profile"),
    ],
)  # fmt: skip
def test_refused_iam_creation_is_an_error(aws, iam, create, operation, step, next_step, log):
    refused = restricted_session(iam, ["iam:AttachRolePolicy", "iam:AddRoleToInstanceProfile"])
    with iam_enforced(), pytest.raises(ClientError, match="NoSuchEntity"):
        create(refused.client("iam"))
    [(_, first), (level, error), (_, last)] = log()
    assert (first, last) == (step, next_step)
    assert level == "ERROR" and error.startswith("  **Error** ")
    assert "AccessDenied" in error and operation in error


@pytest.mark.parametrize("account, existing, expected", [
    ("210987654321", False, "arn:aws:iam::210987654321:policy/" + POLICY),
    (None, True, f"arn:aws:iam::{ACCOUNT_ID}:policy/{POLICY}"),
    (None, False, None),
])  # fmt: skip
def test_policy_dry_run_creates_nothing(iam, account, existing, expected, log):
    if existing:
        iam.create_policy(PolicyName=POLICY, PolicyDocument=json.dumps({
            "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "*"}]}))  # fmt: skip
    before = iam.list_policies(Scope="Local")["Policies"]
    recorder = CallRecorder(iam)
    assert launchery.createS3Policy(iam, options(dry_run=True, account=account)) == expected
    assert "CreatePolicy" not in recorder.operations()
    assert iam.list_policies(Scope="Local")["Policies"] == before
    assert log.messages()[0] == "- Create policy quenmark-test-ec2-policy"
    assert "ERROR" not in [level for level, _ in log()]


@pytest.mark.parametrize("code", ["AccessDenied", "LimitExceeded"])
def test_policy_creation_refused_ends_the_run_with_one_error_line(iam, code, log, capsys):
    stubbed(iam, ("CreatePolicy", code))
    with pytest.raises(SystemExit) as ended:
        launchery.createS3Policy(iam, options())
    assert ended.value.code == 1
    (first, _), (level, line) = log()
    assert first == "INFO" and level == "ERROR"
    assert line.startswith(f"  **Error** policy quenmark-test-ec2-policy not created ({code}): ")
    assert "Traceback" not in capsys.readouterr().err


def test_policy_creation_error_other_than_a_refusal_ends_the_run(iam, sleeps, log, capsys):
    def unreachable(**kwargs):
        raise EndpointConnectionError(endpoint_url="https://iam.amazonaws.com/")

    iam.meta.events.register("before-send.iam.CreatePolicy", unreachable)
    with pytest.raises(SystemExit) as ended:
        launchery.createS3Policy(iam, options())
    assert ended.value.code == 1
    level, message = log()[-1]
    assert level == "ERROR" and message.startswith("  **Error** Could not connect")
    assert "EndpointConnectionError" in capsys.readouterr().err


def test_revert_takes_the_iam_objects_down(iam, log):
    arn = create_iam_objects(iam, options())
    log.clear()
    assert launchery.deleteInstanceProfile(iam) is None
    assert log() == [
        ("INFO", "  Remove role from instance profile quenmark-test-ec2-instance-profile"),
        ("INFO", "  Delete instance profile quenmark-test-ec2-instance-profile"),
        ("INFO", f"  Detach quenmark-test-ec2-role from quenmark-test-ec2-policy {arn} "),
        ("INFO", "  Delete policy " + arn),
        ("INFO", "  Delete quenmark-test-ec2-role"),
    ]
    assert iam.list_instance_profiles()["InstanceProfiles"] == []
    assert iam.list_roles()["Roles"] == []
    assert iam.list_policies(Scope="Local")["Policies"] == []


def test_revert_without_the_profile_still_removes_policy_and_role(iam, log, capsys):
    create_iam_objects(iam, options())
    iam.remove_role_from_instance_profile(InstanceProfileName=PROFILE, RoleName=ROLE)
    iam.delete_instance_profile(InstanceProfileName=PROFILE)
    log.clear()
    launchery.deleteInstanceProfile(iam)
    errors = [message for level, message in log() if level == "ERROR"]
    assert len(errors) == 2 and all(e.startswith("  **Error** ") for e in errors)
    assert capsys.readouterr().err.count("Traceback") == 2
    assert iam.list_roles()["Roles"] == []
    assert iam.list_policies(Scope="Local")["Policies"] == []


def test_revert_when_the_policy_is_no_longer_attached_keeps_policy_and_role(iam, log):
    arn = create_iam_objects(iam, options())
    iam.detach_role_policy(RoleName=ROLE, PolicyArn=arn)
    log.clear()
    assert launchery.deleteInstanceProfile(iam) is None
    assert len(log()) == 2
    assert [r["RoleName"] for r in iam.list_roles()["Roles"]] == [ROLE]
    assert [p["Arn"] for p in iam.list_policies(Scope="Local")["Policies"]] == [arn]


# -- key pair ------------------------------------------------------------------------------


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def key_pairs(ec2):
    return ec2.describe_key_pairs()["KeyPairs"]


def test_create_key_pair_keeps_the_private_key(ec2, aws, in_tmp, log):
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    args = options(backup_folder="runs/2024/backup", s3_bucket=BUCKET, tag_resource="team,qa,o,me")
    name = "quenmark-test-ec2-key-pair-vpc-0a1"
    recorder = CallRecorder(ec2)
    assert launchery.createKeyPair(ec2, s3, "vpc-0a1", args) == name
    path = in_tmp / "runs/2024/backup" / (name + ".pem")
    content = path.read_text()
    assert content == recorder.reply("CreateKeyPair")["KeyMaterial"] + "\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert bucket_keys(s3, BUCKET) == [f"runs/2024/backup/{name}.pem"]
    body = s3.get_object(Bucket=BUCKET, Key=f"runs/2024/backup/{name}.pem")["Body"].read()
    assert body.decode() == content
    [pair] = key_pairs(ec2)
    assert (pair["KeyName"], pair["KeyType"]) == (name, "rsa")
    assert tags_of(pair) == [("Name", "quenmark-test-ec2-key-pair"), ("team", "qa"), ("o", "me")]
    messages = [m for level, m in log() if level == "INFO" and m.startswith(("- Create", "  done"))]
    assert messages == ["- Create key pair " + name, "  done"]
    assert content.strip() not in "\n".join(log.messages())


def test_create_key_pair_replaces_a_wider_file_with_an_owner_only_one(ec2, in_tmp, monkeypatch):
    name = "quenmark-test-ec2-key-pair-vpc-1"
    (in_tmp / "bk").mkdir()
    old = in_tmp / "bk" / (name + ".pem")
    old.write_text("old key\n")
    old.chmod(0o666)
    before_writing = []
    real_fdopen = os.fdopen

    def spy_fdopen(fd, *args, **kwargs):
        status = os.fstat(fd)
        before_writing.append((stat.S_IMODE(status.st_mode), status.st_size))
        return real_fdopen(fd, *args, **kwargs)

    monkeypatch.setattr(os, "fdopen", spy_fdopen)
    launchery.createKeyPair(ec2, None, "vpc-1", options(backup_folder="bk"))
    assert before_writing == [(0o600, 0)]
    assert stat.S_IMODE(old.stat().st_mode) == 0o600
    assert old.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")


def write_ssm_key(aws, args):
    ssm = aws.client("ssm")
    ssm.put_parameter(Name="/quenmark/workflow/secrets/k", Value="SECRET-KEY", Type="SecureString")
    launchery.getPemKeyFromSSM(ssm, "/quenmark/workflow/secrets/k", args)


@pytest.mark.parametrize(
    "write, path, operation",
    [
        (lambda aws, args: launchery.createKeyPair(aws.client("ec2"), None, "vpc-9", args),
         "bk/quenmark-test-ec2-key-pair-vpc-9.pem", "CreateKeyPair"),
        (write_ssm_key, "bk/k", "GetParameter"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("dangling", [False, True])
def test_key_files_are_never_written_through_a_link(aws, in_tmp, write, path, operation, dangling, log):
    (in_tmp / "bk").mkdir()
    target = in_tmp / "elsewhere"
    if not dangling:
        target.write_text("kept\n")
    (in_tmp / path).symlink_to(target)
    recorders = [CallRecorder(aws.client(service)) for service in ("ec2", "ssm")]
    with pytest.raises(SystemExit) as ended:
        write(aws, options(backup_folder="bk", key_name="bk/k"))
    assert ended.value.code == 1
    assert (in_tmp / path).is_symlink()
    assert target.read_text() == "kept\n" if not dangling else not target.exists()
    assert log()[-1] == ("ERROR", f"  **Error** refused key file {path}: it is a symbolic link")
    assert operation not in [op for r in recorders for op in r.operations()]
    assert aws.client("ec2").describe_key_pairs()["KeyPairs"] == []


@pytest.mark.parametrize("dry_run", [False, True])
def test_create_key_pair_reuses_the_tagged_key_pair(ec2, in_tmp, dry_run, log):
    name = "quenmark-test-ec2-key-pair-vpc-2"
    spec = [{"ResourceType": "key-pair", "Tags": [{"Key": "Name", "Value": "quenmark-test-ec2-key-pair"}]}]
    ec2.create_key_pair(KeyName=name, TagSpecifications=spec)
    recorder = CallRecorder(ec2)
    assert launchery.createKeyPair(ec2, None, "vpc-2", options(dry_run=dry_run, backup_folder="b")) == name
    assert recorder.operations() == ["DescribeKeyPairs"]
    assert recorder.params("DescribeKeyPairs") == [
        {
            "Filters": [
                {"Name": "tag:Name", "Values": ["quenmark-test-ec2-key-pair"]},
                {"Name": "key-name", "Values": [name]},
            ],
            "IncludePublicKey": True,
        }
    ]
    assert not (in_tmp / "b").exists()
    assert log.messages() == ["- Create key pair " + name, f"  Key {name} already exist"]


def test_create_key_pair_dry_run_creates_nothing(ec2, in_tmp, log):
    name = launchery.createKeyPair(ec2, None, "vpc-3", options(dry_run=True, backup_folder="b"))
    assert name == "quenmark-test-ec2-key-pair-vpc-3"
    assert key_pairs(ec2) == [] and not (in_tmp / "b").exists()
    assert log.messages() == ["- Create key pair " + name]


def test_create_key_pair_name_taken_without_the_tag_ends_the_run(ec2, in_tmp, log):
    name = "quenmark-test-ec2-key-pair-vpc-4"
    ec2.create_key_pair(KeyName=name)
    with pytest.raises(SystemExit) as ended:
        launchery.createKeyPair(ec2, None, "vpc-4", options(backup_folder="b"))
    assert ended.value.code == 1
    assert log() == [
        ("INFO", "- Create key pair " + name),
        ("INFO", f"  Key pair {name} already existed"),
        ("ERROR", "  Failed to create private key"),
    ]
    assert not (in_tmp / "b").exists()


def test_create_key_pair_without_a_look_up_ends_the_run(ec2, in_tmp, log):
    # moto does not refuse the key pair listing: Stubber.
    stubbed(ec2, ("DescribeKeyPairs", "UnauthorizedOperation"))
    with pytest.raises(SystemExit) as ended:
        launchery.createKeyPair(ec2, None, "vpc-5", options(backup_folder="b"))
    assert ended.value.code == 1
    assert log()[1][0] == "ERROR" and log()[1][1].startswith("  **Error** ")


def test_delete_key_pair(ec2, log):
    name = "quenmark-test-ec2-key-pair-vpc-6"
    launchery.deleteKeyPair(ec2, name, options())
    assert log.messages() == ["- Delete key pair " + name, "  Key not found: " + name]
    spec = [{"ResourceType": "key-pair", "Tags": [{"Key": "Name", "Value": "quenmark-test-ec2-key-pair"}]}]
    pair_id = ec2.create_key_pair(KeyName=name, TagSpecifications=spec)["KeyPairId"]
    log.clear()
    launchery.deleteKeyPair(ec2, name, options(dry_run=True))
    assert log.messages() == ["- Delete key pair " + name, "  " + pair_id]
    assert len(key_pairs(ec2)) == 1
    launchery.deleteKeyPair(ec2, name, options())
    assert key_pairs(ec2) == []


# -- images ----------------------------------------------------------------------------------


def test_get_ami_by_name_takes_the_first_image(ec2, log):
    name = "al2022-ami-2022.0.20220728.1-kernel-5.15-x86_64"
    reply = ec2.describe_images(Owners=["amazon"], Filters=[{"Name": "name", "Values": [name]}])
    assert len(reply["Images"]) > 1
    recorder = CallRecorder(ec2)
    image_id = launchery.getAMIByName(ec2, options(image=name))
    assert image_id == reply["Images"][0]["ImageId"]
    assert recorder.params("DescribeImages") == [
        {
            "ExecutableUsers": ["all"],
            "Filters": [{"Name": "name", "Values": [name]}],
            "Owners": ["amazon"],
            "IncludeDeprecated": False,
        }
    ]
    assert log.messages() == ["- Lookup AMI for " + name, "  " + image_id]


def test_get_ami_by_name_without_a_match_ends_the_run(ec2, log):
    with pytest.raises(SystemExit) as ended:
        launchery.getAMIByName(ec2, options())
    assert ended.value.code == 1
    default = "al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64"
    assert log() == [
        ("INFO", "- Lookup AMI for " + default),
        ("ERROR", "  **Error** Failed to find image " + default),
    ]


@pytest.mark.parametrize(
    "image, found",
    [("al2023-ami-kernel-6.1-x86_64", True), ("al2023-ami-kernel-6.1", False), ("x86_64", True)],
)
def test_get_ami_by_parameter_name_suffix(aws, image, found, log):
    ssm = aws.client("ssm")
    params = ssm.get_parameters_by_path(Path="/aws/service/ami-amazon-linux-latest")["Parameters"]
    if not found:
        with pytest.raises(SystemExit) as ended:
            launchery.getAMI(ssm, options(image=image))
        assert ended.value.code == 1
        assert log()[-1] == ("ERROR", "  **Error** Failed to find image " + image)
        return
    first = next(p for p in params if p["Name"].endswith(image))
    assert launchery.getAMI(ssm, options(image=image)) == first["Value"]
    assert log.messages() == ["- Lookup AMI for " + image, "  " + first["Value"]]


def test_get_ami_with_no_parameters_ends_the_run(aws, log):
    ssm = aws.client("ssm")
    stubbed(ssm, ("GetParametersByPath", {"Parameters": []}))  # moto always lists some
    with pytest.raises(SystemExit):
        launchery.getAMI(ssm, options(image="x"))
    assert log()[-1] == ("ERROR", "  **Error** Failed to find image x")


# -- Elastic IPs -----------------------------------------------------------------------------


@pytest.mark.parametrize("tag_resource, extra", [(None, []), ("", []), ("a,1,b,2", [("a", "1"), ("b", "2")])])
def test_associate_eip(ec2, vpc, tag_resource, extra, log):
    instance_id = launch(ec2, vpc.pairs[0].gateway_id, public=False)
    interface = describe(ec2, instance_id)["NetworkInterfaces"][0]["NetworkInterfaceId"]
    assert launchery.associateEIP(ec2, interface, options(tag_resource=tag_resource)) is None
    [address] = ec2.describe_addresses()["Addresses"]
    assert address["NetworkInterfaceId"] == interface
    assert tags_of(address) == [("Name", "quenmark-test-ec2-eip")] + extra
    assert describe(ec2, instance_id)["PublicIpAddress"] == address["PublicIp"]
    assert log.messages() == [
        "- Allocate EIP",
        f"  allocated EIP {address['PublicIp']} {address['AllocationId']}",
    ]


def test_associate_eip_dry_run_allocates_nothing(ec2, vpc, log):
    recorder = CallRecorder(ec2)
    assert launchery.associateEIP(ec2, "eni-1", options(dry_run=True)) is None
    assert recorder.calls == []
    assert log() == [("INFO", "- Allocate EIP")]


@pytest.mark.parametrize("may_release", [True, False], ids=["released", "release-refused"])
def test_associate_eip_releases_an_address_it_cannot_associate(aws, iam, vpc, may_release, log):
    instance_id = launch(aws.client("ec2"), vpc.pairs[0].gateway_id, public=False)
    interface = describe(aws.client("ec2"), instance_id)["NetworkInterfaces"][0]["NetworkInterfaceId"]
    allowed = ["ec2:AllocateAddress"] + (["ec2:ReleaseAddress"] if may_release else [])
    refused = restricted_session(iam, allowed).client("ec2")
    # The association's error reaches the caller, also when the release fails too.
    with iam_enforced(), pytest.raises(ClientError, match="AssociateAddress"):
        launchery.associateEIP(refused, interface, options())
    left = aws.client("ec2").describe_addresses()["Addresses"]
    errors = [line for level, line in log() if level == "ERROR"]
    assert errors[0].startswith("  **Error** cannot associate EIP eipalloc-")
    assert f" with {interface}: " in errors[0] and errors[0].endswith("; releasing it")
    if may_release:
        assert left == [] and len(errors) == 1
    else:
        (address,) = left
        assert errors[1:] == [f"  **Error** EIP {address['AllocationId']} is still allocated: "
                              + errors[1].split(" is still allocated: ", 1)[1]]
        assert "ReleaseAddress" in errors[1]


def test_associate_eip_without_an_allocation_logs_at_info(ec2, log):
    stubbed(ec2, ("AllocateAddress", {}))  # moto always allocates
    assert launchery.associateEIP(ec2, "eni-1", options()) is None
    assert log() == [("INFO", "- Allocate EIP"), ("INFO", "  **Error** fail to allocate EIP")]


def test_release_eip(ec2, log):
    address = ec2.allocate_address(Domain="vpc")
    args = (address["PublicIp"], address["AllocationId"], "i-1")
    launchery.releaseEIP(ec2, *args, options(dry_run=True))
    assert len(ec2.describe_addresses()["Addresses"]) == 1
    launchery.releaseEIP(ec2, *args, options())
    assert ec2.describe_addresses()["Addresses"] == []
    line = f"- Delete EIP {address['PublicIp']} {address['AllocationId']} for i-1"
    assert log.messages() == [line, line]


# -- workflow account access -----------------------------------------------------------------


def test_get_aws_metadata_asks_for_a_session_token_first(services, log):
    services.state.set(document={"accountId": "210987654321", "region": "eu-west-1"}, require_token=True)
    assert launchery.get_aws_metadata() == {"accountId": "210987654321", "region": "eu-west-1"}
    token, document = services.state.requests("metadata")
    assert (token["method"], token["path"]) == ("PUT", "/latest/api/token")
    assert token["headers"]["X-aws-ec2-metadata-token-ttl-seconds"] == "21600"
    assert (document["method"], document["path"]) == ("GET", "/latest/dynamic/instance-identity/document")
    assert document["headers"]["X-aws-ec2-metadata-token"] == "stand-in-session-token"
    assert log() == []


@pytest.mark.parametrize("refusal", [{"token_status": 403}, {"metadata_status": 404}])
def test_get_aws_metadata_refused_ends_the_run(services, refusal, log):
    services.state.set(**refusal)
    with pytest.raises(SystemExit) as ended:
        launchery.get_aws_metadata()
    assert ended.value.code == 1
    assert log() == [("INFO", "  **Error** failed to deduce workflow account number from meta data")]


@pytest.mark.parametrize("silent", [False, True])
def test_get_aws_metadata_out_of_reach_ends_the_run(monkeypatch, silent_address, silent, log):
    holder, address = refused_address()
    monkeypatch.setattr(launchery, "METADATA_URL", "http://" + (silent_address if silent else address))
    monkeypatch.setattr(launchery, "METADATA_TIMEOUT", 0.3)
    with pytest.raises(SystemExit) as ended:
        launchery.get_aws_metadata()
    assert ended.value.code == 1
    [(level, line)] = log()
    url = launchery.METADATA_URL + "/latest/api/token"
    assert level == "ERROR" and line.startswith(f"  **Error** the instance metadata service {url} cannot be reached")
    assert ("timed out" if silent else "Connection refused") in line


def test_get_pem_key_from_ssm_writes_an_owner_only_key_file(aws, in_tmp, log):
    ssm = aws.client("ssm")
    secret = "-----BEGIN RSA PRIVATE KEY-----\nMIIsecret\n-----END RSA PRIVATE KEY-----"
    ssm.put_parameter(Name="/quenmark/workflow/secrets/team-key", Value=secret, Type="SecureString")
    (in_tmp / "keys").mkdir()
    old = in_tmp / "keys" / "team-key"
    old.write_text("previous content that is longer than the key itself " * 10)
    old.chmod(0o644)
    args = options(key_name="keys/team-key")
    assert launchery.getPemKeyFromSSM(ssm, "/quenmark/workflow/secrets/team-key", args) is None
    assert old.read_text() == secret
    assert stat.S_IMODE(old.stat().st_mode) == 0o600
    assert log.messages() == ["- Download pem key /quenmark/workflow/secrets/team-key from SSM"]


def test_get_pem_key_from_ssm_failure_leaves_no_file(aws, in_tmp):
    ssm = aws.client("ssm")
    with pytest.raises(ClientError, match="ParameterNotFound"):
        launchery.getPemKeyFromSSM(ssm, "/quenmark/workflow/secrets/k", options(key_name="k"))
    assert not (in_tmp / "k").exists()


# -- second network interface --------------------------------------------------------------


def test_create_network_interface_attaches_at_index_one(ec2, vpc, log):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id)
    group_id = ec2.create_security_group(GroupName="p", Description="d", VpcId=vpc.vpc_id)["GroupId"]
    args = options(tag_resource="team,qa,o,me")
    launchery.createNetworkfInterface(ec2, instance_id, pair.private_id, group_id, args)
    [second] = [n for n in describe(ec2, instance_id)["NetworkInterfaces"] if n["SubnetId"] == pair.private_id]
    assert second["Attachment"]["DeviceIndex"] == 1
    assert [g["GroupId"] for g in second["Groups"]] == [group_id]
    made = ec2.describe_network_interfaces(NetworkInterfaceIds=[second["NetworkInterfaceId"]])
    interface = made["NetworkInterfaces"][0]
    assert interface["Description"] == "Quenmark test ec2"
    assert tags_of(interface) == [
        ("Name", "quenmark-test-ec2-network-interface"), ("team", "qa"), ("o", "me"),
    ]  # fmt: skip
    assert log.messages() == [
        f"- Create network interface in {pair.private_id} with {group_id}",
        "- Attach network interface to " + instance_id,
    ]


def test_create_network_interface_dry_run_and_failure(ec2, vpc, log, capsys):
    recorder = CallRecorder(ec2)
    launchery.createNetworkfInterface(ec2, "i-1", vpc.pairs[0].private_id, "sg-1", options(dry_run=True))
    assert recorder.calls == []
    log.clear()
    with pytest.raises(SystemExit) as ended:
        launchery.createNetworkfInterface(ec2, "i-1", "subnet-0000000000000000f", "sg-1", options())
    assert ended.value.code == 1
    assert log()[-1] == ("INFO", "  **Error** Failed to create natwork interface")
    assert "Traceback" in capsys.readouterr().err


def test_delete_attachment_detaches_and_waits_until_gone(ec2, vpc, sleeps, log):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id)
    interface_id = attach_interface(ec2, instance_id, pair.private_id)
    attachment = launchery.getEc2(ec2, pair.gateway_id)[2]["Attachment"]["AttachmentId"]
    log.clear()
    launchery.deleteAttachment(ec2, attachment, pair.gateway_id, options(dry_run=True))
    assert launchery.getEc2(ec2, pair.gateway_id)[2] is not None
    launchery.deleteAttachment(ec2, attachment, pair.gateway_id, options())
    assert launchery.getEc2(ec2, pair.gateway_id)[2] is None
    assert sleeps == []
    line = f"- Delete network interface attachment {attachment} in {pair.gateway_id}"
    assert log.messages()[:2] == [line, line]
    status = ec2.describe_network_interfaces(NetworkInterfaceIds=[interface_id])
    assert status["NetworkInterfaces"][0]["Status"] == "available"


def test_delete_attachment_without_an_attachment(ec2, log):
    recorder = CallRecorder(ec2)
    for dry_run in (False, True):
        launchery.deleteAttachment(ec2, None, "subnet-1", options(dry_run=dry_run))
    assert recorder.calls == []
    assert log.messages() == ["- No attachment found", "- No attachment found"]


def test_delete_attachment_gives_up_after_its_polls(ec2, vpc, sleeps, monkeypatch, log, capsys):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id)
    attach_interface(ec2, instance_id, pair.private_id)
    monkeypatch.setattr(launchery, "DETACH_POLLS", 3)
    log.clear()
    launchery.deleteAttachment(ec2, "eni-attach-0000000000000000f", pair.gateway_id, options())
    assert sleeps == [2, 2, 2]
    errors = [m for level, m in log() if level == "ERROR"]
    assert errors[0] == "  **Error** Failed to detach natwork interface"
    assert errors[1].startswith("  **Error** attachment eni-attach-") and "after 3 polls" in errors[1]
    assert "Traceback" in capsys.readouterr().err


def test_delete_network_interface(ec2, vpc, log, capsys):
    recorder = CallRecorder(ec2)
    launchery.deleteNetworkInterface(ec2, None, options())
    assert recorder.calls == [] and log() == []
    interface_id = ec2.create_network_interface(SubnetId=vpc.pairs[0].private_id)[
        "NetworkInterface"
    ]["NetworkInterfaceId"]
    launchery.deleteNetworkInterface(ec2, interface_id, options(dry_run=True))
    launchery.deleteNetworkInterface(ec2, interface_id, options())
    assert ec2.describe_network_interfaces(
        Filters=[{"Name": "subnet-id", "Values": [vpc.pairs[0].private_id]}]
    )["NetworkInterfaces"] == []
    launchery.deleteNetworkInterface(ec2, interface_id, options())
    line = "- Delete natwork interface " + interface_id
    assert log() == [
        ("INFO", line),
        ("INFO", line),
        ("INFO", line),
        ("ERROR", "  **Error** Failed to delete natwork interface " + interface_id),
    ]
    assert "Traceback" in capsys.readouterr().err


# -- instance launch with retry --------------------------------------------------------------


def launch_request(subnet="subnet-1"):
    return {
        "InstanceType": "t3.micro",
        "MinCount": 1,
        "MaxCount": 1,
        "ImageId": "ami-12345678",
        "NetworkInterfaces": [{"DeviceIndex": 0, "SubnetId": subnet}],
        "KeyName": "k",
    }


NOT_READY = "  Instance profile quenmark-test-ec2-instance-profile is not ready, retry in 10 sec"


@pytest.mark.parametrize("refusals", [0, 2, 5])
def test_create_ec2_with_retry_waits_for_the_instance_profile(ec2, sleeps, refusals, log):
    # EC2's refusal of a profile that is not ready yet comes from a Stubber.
    request = launch_request()
    copy = json.loads(json.dumps(request))
    outcomes = [("RunInstances", "InvalidParameterValue")] * refusals
    outcomes.append(("RunInstances", {"Instances": [{"InstanceId": "i-0abc"}]}))
    stubbed(ec2, *outcomes)
    assert launchery.createEc2WithRetry(ec2, request) == "i-0abc"
    assert sleeps == [10] * refusals
    package_lines = [line for line in log() if line[1].startswith("  Instance")]
    assert package_lines == [("INFO", NOT_READY)] * refusals + [
        ("INFO", "  Instance quenmark-test-ec2 i-0abc created in subnet-1")
    ]
    assert request == copy


def test_create_ec2_with_retry_gives_up_after_six_attempts(ec2, sleeps, log):
    stubbed(ec2, *[("RunInstances", "InvalidParameterValue")] * 6)
    with pytest.raises(launchery.InvalidParameterValueException):
        launchery.createEc2WithRetry(ec2, launch_request())
    assert sleeps == [10] * 5
    assert log() == [("INFO", NOT_READY)] * 6 + [
        ("ERROR", "  **Error** Instance profile quenmark-test-ec2-instance-profile still not ready"
                  " after the last attempt")
    ]


def test_create_ec2_with_retry_other_failures_give_none(ec2, sleeps, log, capsys):
    stubbed(ec2, ("RunInstances", "InsufficientInstanceCapacity"), ("RunInstances", {}))
    assert launchery.createEc2WithRetry(ec2, launch_request()) is None
    assert launchery.createEc2WithRetry(ec2, launch_request()) is None
    assert sleeps == []
    errors = [m for level, m in log() if level == "ERROR"]
    assert len(errors) == 2 and all(m.startswith("  **Error** ") for m in errors)
    assert "InsufficientInstanceCapacity" in errors[0]
    assert capsys.readouterr().err == "KeyError: 'Instances'\n"


# -- test instance creation ------------------------------------------------------------------


@pytest.fixture
def shared(ec2, vpc):
    """What a deploy run prepares before its workers: image, groups and key pair."""
    image = amazon_image(ec2)[1]
    sg = ec2.create_security_group(GroupName="quenmark-test-ec2-sg", Description="d", VpcId=vpc.vpc_id)
    private = ec2.create_security_group(
        GroupName="quenmark-test-ec2-private-interface-sg", Description="d", VpcId=vpc.vpc_id
    )
    ec2.create_key_pair(KeyName="k")
    return {"ami": image, "sg_id": sg["GroupId"], "sg_id_private_inf": private["GroupId"], "key_name": "k"}


def create_ec2(ec2, iam, vpc, shared, entry, args, **overrides):
    kwargs = dict(
        ec2_client=ec2,
        iam_client=iam,
        gw_subnet_id=entry["gw_subnet_id"],
        private_subnet_id=entry["private_subnet_id"],
        spoke_gw_ip=entry["gw_private_ip"],
        args=args,
        test_config=entry,
        **shared,
    )
    kwargs.update(overrides)
    return launchery.createEc2(**kwargs)


@pytest.mark.parametrize("tag_resource", [None, "team,qa"])
def test_create_ec2_deploys_and_records_the_addresses(ec2, iam, vpc, shared, sleeps, tag_resource, log):
    entry = vpc.entries()[0]
    recorder = CallRecorder(ec2)
    assert create_ec2(ec2, iam, vpc, shared, entry, options(tag_resource=tag_resource)) is None
    [instance] = tagged_instances(ec2, vpc.vpc_id)
    extra = [("team", "qa")] if tag_resource else []
    assert tags_of(instance) == [("Name", "quenmark-test-ec2")] + extra
    [request] = recorder.params("RunInstances")
    assert list(request) == [
        "InstanceType", "MinCount", "MaxCount", "ImageId", "TagSpecifications",
        "NetworkInterfaces", "KeyName",
    ]  # fmt: skip
    assert request["NetworkInterfaces"] == [
        {"DeviceIndex": 0, "SubnetId": entry["gw_subnet_id"], "AssociatePublicIpAddress": True,
         "Groups": [shared["sg_id"]]}
    ]  # fmt: skip
    primary, second = instance["NetworkInterfaces"]
    assert entry["ec2_ip"] == instance["PublicIpAddress"]
    assert entry["ec2_2nd_private_ip"] == second["PrivateIpAddress"]
    assert second["SubnetId"] == entry["private_subnet_id"]
    interface = ec2.describe_network_interfaces(NetworkInterfaceIds=[primary["NetworkInterfaceId"]])
    assert tags_of(interface["NetworkInterfaces"][0]) == [("Name", "quenmark-test-ec2-network-interface")] + extra
    assert list(entry)[-2:] == ["ec2_ip", "ec2_2nd_private_ip"]
    instance_id = instance["InstanceId"]
    assert log.messages() == [
        "- Create quenmark-test-ec2 in private " + entry["private_subnet_id"],
        "  No ec2 with tag Name:quenmark-test-ec2 found in " + entry["gw_subnet_id"],
        f"  Instance quenmark-test-ec2 {instance_id} created in {entry['gw_subnet_id']}",
        "- Created quenmark-test-ec2 in " + entry["private_subnet_id"],
        "  public ip: " + entry["ec2_ip"],
        f"- Create network interface in {entry['private_subnet_id']} with {shared['sg_id_private_inf']}",
        "- Attach network interface to " + instance_id,
        "  private subnet IP: " + entry["ec2_2nd_private_ip"],
    ]
    # A second run reuses the instance and refreshes the entry.
    log.clear()
    again = {k: v for k, v in entry.items()}
    again["ec2_ip"] = "stale"
    create_ec2(ec2, iam, vpc, shared, again, options())
    assert len(tagged_instances(ec2, vpc.vpc_id)) == 1
    assert (again["ec2_ip"], again["ec2_2nd_private_ip"]) == (entry["ec2_ip"], entry["ec2_2nd_private_ip"])
    assert list(again) == list(entry)
    assert not any(m.startswith(("  Instance", "- Create network")) for m in log.messages())
    assert sleeps == []


def test_create_ec2_with_eip(ec2, iam, vpc, shared, sleeps):
    entry = vpc.entries()[0]
    recorder = CallRecorder(ec2)
    create_ec2(ec2, iam, vpc, shared, entry, options(eip=True), sg_id=None)
    [request] = recorder.params("RunInstances")
    assert request["NetworkInterfaces"] == [{"DeviceIndex": 0, "SubnetId": entry["gw_subnet_id"]}]
    [address] = ec2.describe_addresses()["Addresses"]
    assert entry["ec2_ip"] == address["PublicIp"]
    assert tags_of(address) == [("Name", "quenmark-test-ec2-eip")]


@pytest.mark.parametrize(
    "ec2_role, instance_profile, expected",
    [(None, None, None), ("default", PROFILE, PROFILE), ("team-role", None, "team-role")],
)
def test_create_ec2_instance_profile(ec2, iam, vpc, shared, sleeps, ec2_role, instance_profile, expected, log):
    for name in {PROFILE, "team-role"}:
        iam.create_role(RoleName=name, AssumeRolePolicyDocument="{}")
        iam.create_instance_profile(InstanceProfileName=name)
        iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)
    entry = vpc.entries()[0]
    recorder = CallRecorder(ec2)
    create_ec2(ec2, iam, vpc, shared, entry, options(ec2_role=ec2_role), instance_profile=instance_profile)
    [request] = recorder.params("RunInstances")
    assert request.get("IamInstanceProfile") == ({"Name": expected} if expected else None)
    assigned = "- Assign role team-role to quenmark-test-ec2"
    assert (assigned in log.messages()) == (ec2_role == "team-role")


@pytest.mark.parametrize(
    "refusal, error",
    [
        ("NoSuchEntity", "  **Error** role not found team-role"),
        ("ServiceFailure", "  **Error** An error occurred (ServiceFailure) when calling the"
                           " ListInstanceProfilesForRole operation: refused"),
        (None, "  **Error** no instance profile found for role team-role"),
    ],
)
def test_create_ec2_role_check_failures_end_the_worker(ec2, iam, vpc, shared, refusal, error, log):
    iam.create_role(RoleName="team-role", AssumeRolePolicyDocument="{}")
    if refusal:
        # moto lists no profiles for an unknown role instead of refusing: Stubber.
        stubbed(iam, ("ListInstanceProfilesForRole", refusal))
    with pytest.raises(SystemExit) as ended:
        create_ec2(ec2, iam, vpc, shared, vpc.entries()[0], options(ec2_role="team-role"))
    assert ended.value.code == 1
    assert log() == [("ERROR", error)]
    assert tagged_instances(ec2, vpc.vpc_id) == []


def test_create_ec2_dry_run_without_an_instance_launches_nothing(ec2, iam, vpc, shared, log):
    entry = vpc.entries()[0]
    before = dict(entry)
    create_ec2(ec2, iam, vpc, shared, entry, options(dry_run=True))
    assert tagged_instances(ec2, vpc.vpc_id) == [] and entry == before
    assert log.messages() == [
        "- Create quenmark-test-ec2 in private " + entry["private_subnet_id"],
        "  No ec2 with tag Name:quenmark-test-ec2 found in " + entry["gw_subnet_id"],
    ]


@pytest.mark.parametrize("dry_run", [False, True])
def test_create_ec2_skips_a_subnet_with_two_test_instances(ec2, iam, vpc, shared, dry_run, log):
    entry = vpc.entries()[0]
    before = dict(entry)
    for _ in range(2):
        launch(ec2, entry["gw_subnet_id"])
    recorder = CallRecorder(ec2)
    create_ec2(ec2, iam, vpc, shared, entry, options(dry_run=dry_run))
    assert "RunInstances" not in recorder.operations()
    assert len(tagged_instances(ec2, vpc.vpc_id)) == 2 and entry == before
    assert log()[-1] == (
        "ERROR", f"  **Error** Skip {entry['gw_subnet_id']} -- 2 quenmark-test-ec2 instances found there"
    )


def test_create_ec2_dry_run_with_an_instance_lacking_its_second_interface(ec2, iam, vpc, shared, sleeps, log, capsys):
    entry = vpc.entries()[0]
    instance_id = launch(ec2, entry["gw_subnet_id"])
    create_ec2(ec2, iam, vpc, shared, entry, options(dry_run=True))
    assert entry["ec2_ip"] == describe(ec2, instance_id)["PublicIpAddress"]
    assert "ec2_2nd_private_ip" not in entry
    assert sleeps == [2] * 5
    waiting = "  waiting for secondary interface private IP after attaching ..."
    assert log.messages().count(waiting) == 6
    assert log()[-1] == ("ERROR", "  **Error** secondary interface private IP not fonud")
    assert "ValueNotFoundException" in capsys.readouterr().err


def test_create_ec2_reused_stopped_instance_gets_no_public_address(ec2, iam, vpc, shared, sleeps):
    entry = vpc.entries()[0]
    instance_id = launch(ec2, entry["gw_subnet_id"])
    attach_interface(ec2, instance_id, entry["private_subnet_id"])
    ec2.stop_instances(InstanceIds=[instance_id])
    create_ec2(ec2, iam, vpc, shared, entry, options())
    assert "ec2_ip" not in entry
    assert entry["ec2_2nd_private_ip"].startswith("10.20.2.")


def test_create_ec2_without_a_public_address_logs_an_error(ec2, iam, vpc, shared, sleeps, log):
    entry = vpc.entries()[0]
    launch(ec2, entry["gw_subnet_id"], public=False)
    create_ec2(ec2, iam, vpc, shared, entry, options())
    assert sleeps == [5, 5]
    [error] = [m for level, m in log() if level == "ERROR"]
    assert error.startswith("  Failed to allocate public IP to i-")
    assert "ec2_ip" not in entry and "ec2_2nd_private_ip" not in entry


def test_lookup_inf2_private_ip_takes_the_first_address_in_the_cidr(ec2, vpc, sleeps, log):
    pair = vpc.pairs[0]
    instance_id = launch(ec2, pair.gateway_id)
    first = attach_interface(ec2, instance_id, pair.private_id, index=1)
    attach_interface(ec2, instance_id, pair.private_id, index=2)
    entry = {"private_subnet_cidr": pair.private_cidr}
    assert launchery.lookupInf2PrivateIp(ec2, instance_id, entry) is None
    address = ec2.describe_network_interfaces(NetworkInterfaceIds=[first])["NetworkInterfaces"][0]
    assert entry == {"private_subnet_cidr": pair.private_cidr, "ec2_2nd_private_ip": address["PrivateIpAddress"]}
    with pytest.raises(ValueError):
        launchery.lookupInf2PrivateIp(ec2, instance_id, {"private_subnet_cidr": "10.20.2.1/24"})
    with pytest.raises(ValueNotFoundException, match="secondary interface private IP not fonud"):
        launchery.lookupInf2PrivateIp(ec2, instance_id, {"private_subnet_cidr": "10.99.0.0/24"})
    assert sleeps == [2] * 5


# -- test instance removal -------------------------------------------------------------------


@pytest.mark.parametrize("eip", [False, True])
def test_delete_ec2_removes_the_instance_and_what_is_its_own(ec2, iam, vpc, shared, sleeps, eip, log):
    entry = vpc.entries()[0]
    create_ec2(ec2, iam, vpc, shared, entry, options(eip=eip))
    instance_id = tagged_instances(ec2, vpc.vpc_id)[0]["InstanceId"]
    log.clear()
    recorder = CallRecorder(ec2)
    launchery.deleteEc2(ec2, iam, entry["gw_subnet_id"], options(eip=eip))
    order = [op for op in recorder.operations() if op != "DescribeInstances"]
    assert tagged_instances(ec2, vpc.vpc_id) == []
    assert describe(ec2, instance_id)["State"]["Name"] == "terminated"
    assert ec2.describe_network_interfaces(
        Filters=[{"Name": "subnet-id", "Values": [entry["private_subnet_id"]]}]
    )["NetworkInterfaces"] == []
    assert ec2.describe_addresses()["Addresses"] == []
    expected = ["DetachNetworkInterface", "DeleteNetworkInterface"]
    expected += ["DescribeAddresses"] if eip else []
    expected += ["TerminateInstances"] + (["ReleaseAddress"] if eip else [])
    assert order == expected
    messages = log.messages()
    assert f"- Delete quenmark-test-ec2 in {entry['gw_subnet_id']}" in messages
    assert f"  terminate {instance_id} in {entry['gw_subnet_id']}" in messages


def test_delete_ec2_dry_run_and_missing_instance(ec2, iam, vpc, shared, sleeps, log):
    entry = vpc.entries()[0]
    create_ec2(ec2, iam, vpc, shared, entry, options(eip=True))
    log.clear()
    recorder = CallRecorder(ec2)
    launchery.deleteEc2(ec2, iam, entry["gw_subnet_id"], options(eip=True, dry_run=True))
    assert set(recorder.operations()) == {"DescribeInstances", "DescribeAddresses"}
    assert len(tagged_instances(ec2, vpc.vpc_id)) == 1
    assert log.messages()[-1].startswith("- Delete EIP ")
    log.clear()
    launchery.deleteEc2(ec2, iam, vpc.pairs[1].gateway_id, options(eip=True))
    assert log.messages() == [
        "  No ec2 with tag Name:quenmark-test-ec2 found in " + vpc.pairs[1].gateway_id,
        "- No attachment found",
    ]


# -- test results in S3 ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "result, verdict", [("PASS\n", 0), ("  PASS  ", 0), ("pass", 1), ("PASSED", 1)]
)
def test_get_s3_test_results_single_subnet(aws, result, verdict, log):
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    s3.put_object(Bucket=BUCKET, Key="log-run7.txt", Body=b"ping ok\n")
    s3.put_object(Bucket=BUCKET, Key="result-run7.txt", Body=result.encode())
    args = options(s3_bucket=BUCKET, private_subnet_id="subnet-p")
    args.tag = None
    s3.copy_object(Bucket=BUCKET, Key="log--.txt", CopySource={"Bucket": BUCKET, "Key": "log-run7.txt"})
    s3.copy_object(Bucket=BUCKET, Key="result--.txt", CopySource={"Bucket": BUCKET, "Key": "result-run7.txt"})
    assert launchery.getS3TestResults(s3, args) == verdict
    assert log.messages() == ["- Test ping and traceroute in subnet-p", "ping ok\n", result]


def test_get_s3_test_results_missing_log_object(aws, log):
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    s3.put_object(Bucket=BUCKET, Key="result--run7.txt", Body=b"PASS")
    args = options(s3_bucket=BUCKET, private_subnet_id="subnet-p")
    args.tag = "run7"
    recorder = CallRecorder(s3)
    assert launchery.getS3TestResults(s3, args) == 1
    assert [level for level, _ in log()] == ["INFO", "INFO"]
    assert "404" in log.messages()[1] or "Not Found" in log.messages()[1]
    assert all("result" not in str(p) for p in recorder.calls if p[0] == "GetObject")


def test_get_s3_test_results_for_a_test_config(aws, tmp_path, log):
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    for gw, result in (("spoke-a", "PASS"), ("spoke-b", "FAIL")):
        s3.put_object(Bucket=BUCKET, Key=f"log-{gw}-r1.txt", Body=f"log of {gw}".encode())
        s3.put_object(Bucket=BUCKET, Key=f"result-{gw}-r1.txt", Body=result.encode())
    config = tmp_path / "deployed.config"
    entries = [
        {"gw_name": "spoke-a", "private_subnet_id": "subnet-a"},
        {"gw_name": "spoke-b", "private_subnet_id": "subnet-b"},
        {"gw_name": "spoke-c", "private_subnet_id": "subnet-c"},
    ]
    config.write_text(json.dumps(entries))
    args = options(s3_bucket=BUCKET, test_config=str(config))
    args.tag = "r1"
    assert launchery.getS3TestResults(s3, args) == 1
    messages = log.messages()
    assert messages[:6] == [
        "- Test ping and traceroute in subnet-a", "log of spoke-a", "PASS",
        "- Test ping and traceroute in subnet-b", "log of spoke-b", "FAIL",
    ]  # fmt: skip
    assert messages[6] == "- Test ping and traceroute in subnet-c" and len(messages) == 8
    config.write_text(json.dumps(entries[:1]))
    assert launchery.getS3TestResults(s3, args) == 0


def test_revert_keeps_the_shared_resources_when_the_instances_cannot_be_listed(
    ec2, iam, vpc, tmp_path, capsys, log
):
    group = ec2.create_security_group(
        GroupName="quenmark-test-ec2-sg", Description="Quenmark test ec2", VpcId=vpc.vpc_id
    )["GroupId"]
    ec2.create_key_pair(KeyName="quenmark-test-ec2-key-pair-" + vpc.vpc_id)
    entries = [dict(entry, private_subnet_id="") for entry in vpc.entries()]
    config = tmp_path / "test_config.json"
    config.write_text(json.dumps(entries))

    def unreachable(**kwargs):
        raise EndpointConnectionError(endpoint_url="https://ec2.amazonaws.com/")

    ec2.meta.events.register("before-send.ec2.DescribeInstances", unreachable)
    launchery.terminateEc2s(ec2, iam, options(test_config=str(config), revert=True))
    assert ("ERROR", "  **Error** could not list the test instances left in "
            + vpc.vpc_id + ": the shared resources are kept") in log()
    assert "EndpointConnectionError" in capsys.readouterr().err
    assert [g["GroupId"] for g in ec2.describe_security_groups(GroupIds=[group])["SecurityGroups"]] == [group]
    assert ec2.describe_key_pairs()["KeyPairs"]


@pytest.mark.parametrize("cut_off", [[1], [0, 1]])
def test_revert_workers_that_cannot_reach_aws(ec2, iam, vpc, tmp_path, sleeps, cut_off, log):
    # EC2 out of reach for some subnets only: a hook that fails their requests.
    subnets = [pair.gateway_id for pair in vpc.pairs]
    config = tmp_path / "test_config.json"
    config.write_text(json.dumps(vpc.entries()))

    def unreachable(request, **kwargs):
        if any(subnets[n] in str(request.body) for n in cut_off):
            raise EndpointConnectionError(endpoint_url="https://ec2.amazonaws.com/")

    ec2.meta.events.register("before-send.ec2.DescribeInstances", unreachable)
    args = options(test_config=str(config), revert=True)
    if len(cut_off) == len(subnets):
        # Every worker: the run ends with the error itself (one line at the top).
        with pytest.raises(EndpointConnectionError):
            launchery.terminateEc2s(ec2, iam, args)
        assert "ERROR" not in [level for level, _ in log()]
    else:
        launchery.terminateEc2s(ec2, iam, args)
        errors = [line for level, line in log() if level == "ERROR"]
        assert errors == [f"  **Error** deleteEc2 for {subnets[1]} failed: EndpointConnectionError: "
                          'Could not connect to the endpoint URL: "https://ec2.amazonaws.com/"']  # fmt: skip
