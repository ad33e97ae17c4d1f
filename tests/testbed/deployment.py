"""What the deployment tool's tests share: a VPC with gateway and private
subnets in moto, test configuration entries for it, the tool's option
namespace, and a recorder of the API calls a boto3 client sends."""

import contextlib
import ipaddress
import json
import types
from dataclasses import dataclass, field

import boto3
from moto import settings as moto_settings
from moto.core.authorization import ActionAuthenticatorMixin

TEST_EC2 = "quenmark-test-ec2"

OPTION_DEFAULTS = {
    "revert": False,
    "dry_run": False,
    "account": None,
    "region": None,
    "private_subnet_id": None,
    "key_name": None,
    "s3_bucket": None,
    "assume_role": None,
    "profile": None,
    "ec2_role": None,
    "test_config": None,
    "output_test_config": None,
    "tag_resource": None,
    "instance_type": "t3.micro",
    "image": "al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64",
    "workflow_account_role": None,
    "backup_folder": "backup",
    "eip": False,
}


def options(**values):
    """The namespace launchery's parser gives, with `values` in place of defaults."""
    unknown = set(values) - set(OPTION_DEFAULTS) - {"tag"}
    assert not unknown, f"no such option: {unknown}"
    return types.SimpleNamespace(**{**OPTION_DEFAULTS, **values})


@dataclass
class Subnets:
    gateway_id: str
    gateway_cidr: str
    private_id: str
    private_cidr: str


@dataclass
class Vpc:
    vpc_id: str
    cidr: str
    pairs: list = field(default_factory=list)

    def entries(self, mode="spoke"):
        """One test configuration entry per subnet pair, as the finder writes them."""
        made = []
        for n, pair in enumerate(self.pairs):
            private_gw = str(ipaddress.ip_network(pair.private_cidr)[1])
            gw_ip = str(ipaddress.ip_network(pair.gateway_cidr)[10])
            if mode == "spoke":
                made.append({
                    "gw_name": f"spoke-{n}",
                    "gw_private_ip": gw_ip,
                    "gw_subnet_id": pair.gateway_id,
                    "gw_subnet_cidr": pair.gateway_cidr,
                    "private_subnet_id": pair.private_id,
                    "private_subnet_cidr": pair.private_cidr,
                    "private_subnet_gw_ip": private_gw,
                })  # fmt: skip
            else:
                made.append({
                    "nat_gw_id": f"nat-{n:017x}",
                    "gw_private_ip": gw_ip,
                    "gw_public_ip": f"203.0.113.{10 + n}",
                    "gw_subnet_id": pair.gateway_id,
                    "gw_subnet_cidr": pair.gateway_cidr,
                    "private_subnet_id": pair.private_id,
                    "private_subnet_cidr": pair.private_cidr,
                    "private_subnet_gw_ip": private_gw,
                })  # fmt: skip
        return made


def make_vpc(ec2, pairs=2, second_octet=20):
    """A VPC 10.<second_octet>.0.0/16 with `pairs` gateway/private subnet pairs
    (gateway 10.x.(2n+1).0/24, private 10.x.(2n+2).0/24)."""
    cidr = f"10.{second_octet}.0.0/16"
    vpc = Vpc(ec2.create_vpc(CidrBlock=cidr)["Vpc"]["VpcId"], cidr)
    for n in range(pairs):
        made = []
        for third in (2 * n + 1, 2 * n + 2):
            block = f"10.{second_octet}.{third}.0/24"
            subnet = ec2.create_subnet(VpcId=vpc.vpc_id, CidrBlock=block)["Subnet"]
            made += [subnet["SubnetId"], block]
        vpc.pairs.append(Subnets(*made))
    return vpc


def amazon_image(ec2):
    """Name and id of a public image owned by amazon that moto knows."""
    images = ec2.describe_images(Owners=["amazon"], ExecutableUsers=["all"])["Images"]
    image = next(i for i in images if i["Name"].startswith("amzn2-ami-hvm"))
    return image["Name"], image["ImageId"]


def tagged_instances(ec2, vpc_id, states=("pending", "running", "stopping", "stopped")):
    reply = ec2.describe_instances(
        Filters=[
            {"Name": "tag:Name", "Values": [TEST_EC2]},
            {"Name": "vpc-id", "Values": [vpc_id]},
            {"Name": "instance-state-name", "Values": list(states)},
        ]
    )
    return [i for r in reply["Reservations"] for i in r["Instances"]]


def tags_of(resource):
    """The tags of a described resource (network interfaces call them TagSet)."""
    tags = resource.get("Tags", resource.get("TagSet", []))
    return [(t["Key"], t["Value"]) for t in tags]


def restricted_session(iam, actions, name="restricted", region="us-east-1"):
    """A boto3 session of a new IAM user of moto that may do only `actions`
    (IAM action patterns such as "ec2:Describe*"); moto refuses it the rest
    with AccessDenied inside `iam_enforced()`."""
    iam.create_user(UserName=name)
    document = {"Version": "2012-10-17",
                "Statement": [{"Effect": "Allow", "Action": list(actions), "Resource": "*"}]}  # fmt: skip
    iam.put_user_policy(UserName=name, PolicyName=name, PolicyDocument=json.dumps(document))
    key = iam.create_access_key(UserName=name)["AccessKey"]
    return boto3.Session(
        aws_access_key_id=key["AccessKeyId"],
        aws_secret_access_key=key["SecretAccessKey"],
        region_name=region,
    )


@contextlib.contextmanager
def iam_enforced():
    """Inside the block moto's in-process AWS checks every request against the
    IAM policies of the caller."""
    saved = moto_settings.INITIAL_NO_AUTH_ACTION_COUNT, ActionAuthenticatorMixin.request_count
    moto_settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
    ActionAuthenticatorMixin.request_count = 0
    try:
        yield
    finally:
        moto_settings.INITIAL_NO_AUTH_ACTION_COUNT, ActionAuthenticatorMixin.request_count = saved


class CallRecorder:
    """Records (operation, parameters) of every API call a client sends, with
    the parameters as the caller gave them (key order kept), and the parsed
    replies as (operation, reply)."""

    def __init__(self, client):
        self.calls = []
        self.replies = []
        service = client.meta.service_model.service_name
        client.meta.events.register(f"provide-client-params.{service}.*", self._record)
        client.meta.events.register(f"after-call.{service}.*", self._reply)

    def _record(self, params, model, **kwargs):
        self.calls.append((model.name, dict(params)))

    def _reply(self, parsed, model, **kwargs):
        self.replies.append((model.name, parsed))

    def operations(self):
        return [name for name, _ in self.calls]

    def params(self, operation):
        return [params for name, params in self.calls if name == operation]

    def reply(self, operation):
        """The last reply to `operation`."""
        return [reply for name, reply in self.replies if name == operation][-1]
