"""AWS stand-ins for the tests: moto in-process for library calls, and a
moto server on a local port for command-line tools run as real processes.

Every fixture here keeps the real AWS configuration of the machine out of
reach: credentials are fixed test values and the config and credential files
point into the test's own temporary folder.

Use from a test module (or a conftest) with
    pytest_plugins = ["testbed.aws"]
or import the fixtures by name.
"""

import contextlib
import json
import urllib.request

import boto3
import pytest
from moto import mock_aws
from moto.ec2.models.elastic_ip_addresses import ElasticAddress
from moto.ec2.models.instances import Instance
from moto.server import ThreadedMotoServer

REGION = "us-east-1"
ACCOUNT_ID = "123456789012"  # moto's default account
BUCKET = "qmk-test-bucket"

CREDENTIAL_VARS = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN")
CLEARED_VARS = ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ENDPOINT_URL", "AWS_SECURITY_TOKEN")


def _extend_moto():
    """moto's describe_addresses filter "instance-id" only matches an address
    associated with the instance itself; EC2 also matches one associated with
    a network interface attached to the instance. Teach moto that."""
    filter_value = ElasticAddress.get_filter_value
    if getattr(filter_value, "extended", False):
        return

    def get_filter_value(self, filter_name, method_name=None):
        if filter_name == "instance-id" and self.instance is None and self.eni is not None:
            return self.eni.instance.id if self.eni.instance else None
        return filter_value(self, filter_name, method_name)

    get_filter_value.extended = True
    ElasticAddress.get_filter_value = get_filter_value


_extend_moto()


@contextlib.contextmanager
def interfaces_end_with_instances():
    """While active, a network interface that a launch makes for an instance is
    deleted when the instance is terminated, unless the launch asked for
    DeleteOnTermination false, as EC2 does; moto keeps every one of them
    attached to the terminated instance. Interfaces made beforehand and
    attached at launch or later keep their own setting."""
    original = Instance.prep_nics

    def prep_nics(self, nic_spec, *args, **kwargs):
        original(self, nic_spec, *args, **kwargs)
        kept = {
            int(nic["DeviceIndex"])
            for nic in nic_spec
            if nic.get("NetworkInterfaceId") or nic.get("DeleteOnTermination") is False
        }
        for index, interface in self.nics.items():
            if index not in kept:
                interface.delete_on_termination = True

    Instance.prep_nics = prep_nics
    try:
        yield
    finally:
        Instance.prep_nics = original


def write_aws_files(folder, profiles=("default",), region=REGION, endpoint_url=None):
    """Write an AWS config and credentials file with test values for each
    profile into `folder`; returns (config_path, credentials_path)."""
    config = folder / "aws-config"
    credentials = folder / "aws-credentials"
    config_lines, credential_lines = [], []
    for name in profiles:
        section = "default" if name == "default" else "profile " + name
        config_lines += ["[%s]" % section, "region = " + region]
        if endpoint_url:
            config_lines.append("endpoint_url = " + endpoint_url)
        credential_lines += [
            "[%s]" % name,
            "aws_access_key_id = testing-" + name,
            "aws_secret_access_key = testing-" + name,
        ]
    config.write_text("\n".join(config_lines) + "\n")
    credentials.write_text("\n".join(credential_lines) + "\n")
    credentials.chmod(0o600)
    return config, credentials


@pytest.fixture
def aws_env(monkeypatch, tmp_path_factory):
    """Process environment of a test that talks to moto: fixed credentials,
    one region, config files of our own (profiles "default" and "qmk-test")
    in a folder of their own, which is returned."""
    folder = tmp_path_factory.mktemp("aws")
    for name in CLEARED_VARS:
        monkeypatch.delenv(name, raising=False)
    for name in CREDENTIAL_VARS:
        monkeypatch.setenv(name, "testing")
    monkeypatch.setenv("AWS_DEFAULT_REGION", REGION)
    config, credentials = write_aws_files(folder, profiles=("default", "qmk-test"))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(credentials))
    return folder


@pytest.fixture
def aws(aws_env):
    """A boto3 session on moto's in-process AWS (all services: S3, EC2, IAM,
    STS, SSM ...); the state lives until the end of the test."""
    with mock_aws():
        yield boto3.Session(region_name=REGION)


@pytest.fixture
def s3_client(aws):
    return aws.client("s3")


@pytest.fixture
def s3_bucket(s3_client):
    """Name of an empty bucket in moto's S3."""
    s3_client.create_bucket(Bucket=BUCKET)
    return BUCKET


def put_objects(s3_client, bucket, keys, body=b"x"):
    """Store one small object per key; a mapping gives each key its body."""
    items = keys.items() if isinstance(keys, dict) else ((key, body) for key in keys)
    for key, data in items:
        s3_client.put_object(Bucket=bucket, Key=key, Body=data)


def bucket_keys(s3_client, bucket, prefix=""):
    """Every key of a bucket under a prefix, sorted (pages read with boto3's paginator)."""
    pages = s3_client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix)
    return sorted(item["Key"] for page in pages for item in page.get("Contents", []))


def assumable_role(iam_client, name="qmk-workflow-role"):
    """A role in moto's IAM that the account's principals may assume; gives its ARN."""
    document = {
        "Version": "2012-10-17",
        "Statement": [
            {
                "Effect": "Allow",
                "Principal": {"AWS": "arn:aws:iam::%s:root" % ACCOUNT_ID},
                "Action": "sts:AssumeRole",
            }
        ],
    }
    reply = iam_client.create_role(RoleName=name, AssumeRolePolicyDocument=json.dumps(document))
    return reply["Role"]["Arn"]


class MotoServer:
    """moto as an HTTP server on a free local port, for real processes.

    `env(tmp_path)` gives the environment a child process needs to reach it
    (AWS_ENDPOINT_URL plus config and credential files of its own); `client`
    makes a boto3 client in this process against it; `reset()` empties every
    service between tests. `ip_address` is where it listens (for example a
    test bed's management gateway, to serve processes in namespace hosts)."""

    def __init__(self, ip_address="127.0.0.1"):
        self._server = ThreadedMotoServer(ip_address=ip_address, port=0, verbose=False)

    def start(self):
        self._server.start()
        host, port = self._server.get_host_and_port()
        self.endpoint_url = "http://%s:%d" % (host, port)
        return self

    def stop(self):
        self._server.stop()

    def reset(self):
        request = urllib.request.Request(self.endpoint_url + "/moto-api/reset", method="POST")
        with urllib.request.urlopen(request) as reply:
            reply.read()

    def env(self, folder, base=None, profiles=("default", "qmk-test")):
        config, credentials = write_aws_files(folder, profiles=profiles)
        env = {k: v for k, v in (base or {}).items() if k not in CREDENTIAL_VARS + CLEARED_VARS}
        env.update(
            AWS_ENDPOINT_URL=self.endpoint_url,
            AWS_CONFIG_FILE=str(config),
            AWS_SHARED_CREDENTIALS_FILE=str(credentials),
            AWS_DEFAULT_REGION=REGION,
        )
        return env

    def client(self, service, region=REGION):
        return boto3.client(
            service,
            region_name=region,
            endpoint_url=self.endpoint_url,
            aws_access_key_id="testing",
            aws_secret_access_key="testing",
        )


@pytest.fixture(scope="session")
def moto_server_session():
    server = MotoServer().start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def moto_server(moto_server_session):
    """The session's moto server, emptied before each test."""
    moto_server_session.reset()
    return moto_server_session
