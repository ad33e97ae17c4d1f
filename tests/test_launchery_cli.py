"""launchery run as a real process, the way a workflow engine runs it.

The process runs in the network namespace of a test bed host ("the engine"),
where the fixed addresses the tool talks to are local: the instance metadata
service at 169.254.169.254 and the public-IP echo service's host name, which a
hosts file bound over /etc/hosts in the process's own mount namespace points at
127.0.0.2; the stand-ins of testbed/instance_services.py serve both there. AWS
is a moto server listening on the test bed's management bridge, which the
engine reaches over its management link.
"""

import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from quenmark_testlibs.bin import launchery

from testbed import instance_services
from testbed.aws import BUCKET, REGION, MotoServer, assumable_role, bucket_keys
from testbed.cert_authority import CertAuthority
from testbed.deployment import make_vpc, amazon_image, tagged_instances, tags_of

LAUNCHERY = str(Path(sys.executable).parent / "launchery")
LOG = "backup/log/quenmark_testlibs.log"


# Runs a command in the engine's network namespace and a mount namespace of its
# own, with the engine's hosts file over /etc/hosts and the given working folder;
# a third folder, when not empty, is made read-only there.
IN_ENGINE = ('mount --bind "$1" /etc/hosts && { [ -z "$3" ] || mount -o bind,ro "$3" "$3"; } '
             '&& cd "$2" && shift 3 && exec "$@"')


class Engine:
    """The namespace that runs launchery, its stand-ins and its AWS."""

    def __init__(self, netns, hosts_file, moto, services, folders):
        self.netns = netns
        self.hosts_file = hosts_file
        self.moto = moto
        self.services = services
        self.folders = folders

    def client(self, service):
        return self.moto.client(service)

    def folder(self):
        """A fresh working folder for one test."""
        return self.folders.mktemp("run")

    def launchery(self, folder, *args, environment=None, aws_files=None, read_only=""):
        """Runs launchery in `folder`; `environment` changes the process's
        environment (None removes a variable), `aws_files` the texts of the AWS
        config and credentials files (a pair) in place of the test values;
        `read_only` names a folder that the process cannot write to."""
        aws_folder = self.folders.mktemp("aws")
        base = self.moto.env(aws_folder, base=os.environ)
        base["REQUESTS_CA_BUNDLE"] = str(self.services.ca_file)
        if aws_files is not None:
            (aws_folder / "aws-config").write_text(aws_files[0])
            (aws_folder / "aws-credentials").write_text(aws_files[1])
        for name, value in (environment or {}).items():
            base.pop(name, None) if value is None else base.__setitem__(name, value)
        environment = base
        return subprocess.run(
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private",
             "sh", "-c", IN_ENGINE, "sh", str(self.hosts_file), str(folder), str(read_only),
             LAUNCHERY, *args],
            capture_output=True,
            text=True,
            env=environment,
            timeout=120,
        )  # fmt: skip


@pytest.fixture(scope="module")
def engine_host(testbed, tmp_path_factory):
    """The engine's network namespace with the metadata address on its loopback,
    and its hosts file."""
    host = testbed.add_host("launch-engine")
    host.netns_run(["ip", "addr", "add", instance_services.METADATA_ADDRESS + "/32", "dev", "lo"])
    hosts_file = tmp_path_factory.mktemp("engine") / "hosts"
    hosts_file.write_text(
        f"127.0.0.1 localhost\n127.0.0.2 {instance_services.ECHO_HOST}\n"
    )
    return host, hosts_file


@pytest.fixture(scope="module")
def services(engine_host, tmp_path_factory):
    """The stand-ins in the engine's namespace, on the services' fixed addresses."""
    host, _ = engine_host
    folder = tmp_path_factory.mktemp("services")
    authority = CertAuthority(folder / "ca")
    credentials = authority.issue_server(hosts=(instance_services.ECHO_HOST,), stem="echo")
    state = instance_services.ServiceState(folder)
    process = subprocess.Popen(
        [
            "ip", "netns", "exec", host.netns, sys.executable, instance_services.__file__,
            "--state", str(state.state_file), "--request-log", str(state.request_log),
            "--echo", "127.0.0.2:443", "--cert", str(credentials.cert_file),
            "--key", str(credentials.key_file),
            "--metadata", instance_services.METADATA_ADDRESS + ":80",
        ],
        stdout=subprocess.PIPE,
        text=True,
    )  # fmt: skip
    try:
        assert process.stdout.readline().strip() == "ready"
        state.ca_file = credentials.ca_file
        yield state
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture(scope="module")
def moto_on_bridge(testbed):
    server = MotoServer(ip_address=testbed.mgmt_gateway).start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def engine(engine_host, services, moto_on_bridge, tmp_path_factory):
    moto_on_bridge.reset()
    services.set(**instance_services.DEFAULT_STATE)
    services.request_log.write_text("")
    host, hosts_file = engine_host
    return Engine(host.netns, hosts_file, moto_on_bridge, services, tmp_path_factory)


@pytest.fixture
def cloud(engine):
    """A VPC with two subnet pairs, an image, a role to assume and a bucket."""
    ec2 = engine.client("ec2")
    vpc = make_vpc(ec2)
    image = amazon_image(ec2)[0]
    iam = engine.client("iam")
    role = assumable_role(iam, "deployer")
    engine.client("s3").create_bucket(Bucket=BUCKET)
    return vpc, image, role


def write_config(folder, entries, name="subnet.config"):
    (folder / name).write_text(json.dumps(entries, indent=2) + "\n")
    return name


def log_text(folder):
    return (folder / LOG).read_text()


def shared_resources(ec2, vpc):
    """The tool's groups and key pairs in the VPC, and its second interfaces
    (those in the private subnets)."""
    groups = ec2.describe_security_groups(Filters=[{"Name": "vpc-id", "Values": [vpc.vpc_id]}])
    names = sorted(g["GroupName"] for g in groups["SecurityGroups"] if g["GroupName"] != "default")
    pairs = sorted(k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"])
    private = [pair.private_id for pair in vpc.pairs]
    interfaces = ec2.describe_network_interfaces(
        Filters=[
            {"Name": "tag:Name", "Values": ["quenmark-test-ec2-network-interface"]},
            {"Name": "subnet-id", "Values": private},
        ]
    )["NetworkInterfaces"]
    return names, pairs, len(interfaces)


def account_state(engine):
    """What launchery may change in the account: live instances, security
    groups, key pairs, interfaces, Elastic IPs, and the IAM roles, policies and
    instance profiles."""
    ec2, iam = engine.client("ec2"), engine.client("iam")
    live = [{"Name": "instance-state-name", "Values": ["pending", "running", "stopping", "stopped"]}]
    reservations = ec2.describe_instances(Filters=live)["Reservations"]
    instances = sorted(i["InstanceId"] for r in reservations for i in r["Instances"])

    def kept(interface):
        # EC2 deletes a primary interface with its instance; moto keeps it attached
        # to the terminated instance, so such an interface is left out.
        attachment = interface.get("Attachment", {})
        return attachment.get("DeviceIndex") != 0 or attachment.get("InstanceId") in instances

    return {
        "instances": instances,
        "groups": sorted(g["GroupId"] for g in ec2.describe_security_groups()["SecurityGroups"]),
        "key pairs": sorted(k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]),
        "interfaces": sorted(
            n["NetworkInterfaceId"]
            for n in ec2.describe_network_interfaces()["NetworkInterfaces"]
            if kept(n)
        ),
        "addresses": sorted(a["AllocationId"] for a in ec2.describe_addresses()["Addresses"]),
        "roles": sorted(r["RoleName"] for r in iam.list_roles()["Roles"]),
        "policies": sorted(p["Arn"] for p in iam.list_policies(Scope="Local")["Policies"]),
        "profiles": sorted(
            p["InstanceProfileName"] for p in iam.list_instance_profiles()["InstanceProfiles"]
        ),
    }


def deployed_entry(ec2, entry):
    """The entry as a deploy run must extend it, read back from EC2."""
    [instance] = [
        i
        for r in ec2.describe_instances(
            Filters=[{"Name": "subnet-id", "Values": [entry["gw_subnet_id"]]},
                     {"Name": "instance-state-name", "Values": ["running"]}]
        )["Reservations"]
        for i in r["Instances"]
    ]  # fmt: skip
    [second] = [n for n in instance["NetworkInterfaces"] if n["SubnetId"] == entry["private_subnet_id"]]
    return {**entry, "ec2_ip": instance["PublicIpAddress"], "ec2_2nd_private_ip": second["PrivateIpAddress"]}


def test_deploy_then_revert(engine, cloud):
    vpc, image, role = cloud
    ec2, s3 = engine.client("ec2"), engine.client("s3")
    folder = engine.folder()
    entries = vpc.entries("spoke")
    config = write_config(folder, entries)
    common = ["--test_config", config, "--backup_folder", "backup", "--profile", "qmk-test",
              "--assume_role", role, "--region", REGION, "--s3_bucket", BUCKET]  # fmt: skip
    before = account_state(engine)
    done = engine.launchery(
        folder, *common, "--output_test_config", "deployed.config", "--image", image,
        "--tag_resource", "team,qa",
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr

    expected = [deployed_entry(ec2, entry) for entry in entries]
    assert (folder / "deployed.config").read_text() == json.dumps(expected, indent=2) + "\n"
    instances = tagged_instances(ec2, vpc.vpc_id)
    assert len(instances) == 2
    assert all(tags_of(i) == [("Name", "quenmark-test-ec2"), ("team", "qa")] for i in instances)
    key_pair = "quenmark-test-ec2-key-pair-" + vpc.vpc_id
    assert shared_resources(ec2, vpc) == (
        ["quenmark-test-ec2-private-interface-sg", "quenmark-test-ec2-sg"], [key_pair], 2
    )
    key_file = folder / "backup" / (key_pair + ".pem")
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert bucket_keys(s3, BUCKET) == ["backup/log/quenmark_testlibs.log", f"backup/{key_pair}.pem"]
    uploaded = s3.get_object(Bucket=BUCKET, Key="backup/log/quenmark_testlibs.log")["Body"].read()
    log = log_text(folder)
    assert log.startswith(uploaded.decode())
    assert "launchery " + " ".join(common[:2]) in log
    assert key_file.read_text().strip() not in log
    assert "- Create SG quenmark-test-ec2-sg in " + vpc.vpc_id in log
    [echo] = engine.services.requests("echo")
    assert echo["query"] == [["format", "json"]]
    assert engine.services.requests("metadata") == []
    [group] = ec2.describe_security_groups(
        Filters=[{"Name": "group-name", "Values": ["quenmark-test-ec2-sg"]}]
    )["SecurityGroups"]
    assert group["IpPermissions"][0]["IpRanges"][0]["CidrIp"] == "198.51.100.7/32"

    undone = engine.launchery(folder, *common, "--revert")
    assert undone.returncode == 0, undone.stdout + undone.stderr
    assert tagged_instances(ec2, vpc.vpc_id) == []
    assert shared_resources(ec2, vpc) == ([], [], 0)
    assert len(bucket_keys(s3, BUCKET)) == 2
    log = log_text(folder)
    assert "- Delete SG quenmark-test-ec2-sg" in log and "- Delete key pair " + key_pair in log
    assert account_state(engine) == before


def test_deploy_and_revert_with_eip_and_the_default_role(engine, cloud):
    vpc, image, _ = cloud
    ec2, iam = engine.client("ec2"), engine.client("iam")
    folder = engine.folder()
    config = write_config(folder, vpc.entries("nat")[:1])
    common = ["--test_config", config, "--backup_folder", "backup", "--eip", "--ec2_role", "default"]
    before = account_state(engine)
    done = engine.launchery(folder, *common, "--output_test_config", "out.config", "--image", image)
    assert done.returncode == 0, done.stdout + done.stderr
    [address] = ec2.describe_addresses()["Addresses"]
    [entry] = json.loads((folder / "out.config").read_text())
    assert entry["ec2_ip"] == address["PublicIp"]
    [instance] = tagged_instances(ec2, vpc.vpc_id)
    assert instance["IamInstanceProfile"]["Arn"].endswith("/quenmark-test-ec2-instance-profile")
    roles = [r["RoleName"] for r in iam.list_roles()["Roles"]]
    assert "quenmark-test-ec2-role" in roles

    undone = engine.launchery(folder, *common, "--revert")
    assert undone.returncode == 0, undone.stdout + undone.stderr
    assert ec2.describe_addresses()["Addresses"] == []
    assert iam.list_instance_profiles()["InstanceProfiles"] == []
    assert [r["RoleName"] for r in iam.list_roles()["Roles"]] == ["deployer"]
    assert iam.list_policies(Scope="Local")["Policies"] == []
    assert f"- Delete EIP {address['PublicIp']} {address['AllocationId']} for " in log_text(folder)
    assert account_state(engine) == before


def test_dry_run_deploy_changes_nothing(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    folder = engine.folder()
    entries = vpc.entries("spoke")
    config = write_config(folder, entries)
    before = account_state(engine)
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image, "--dry_run", "--s3_bucket", BUCKET,
        "--ec2_role", "default", "--eip",
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    assert account_state(engine) == before
    log = log_text(folder)
    assert "- Create policy quenmark-test-ec2-policy" in log
    assert ("- Dry run: role quenmark-test-ec2-role and instance profile"
            " quenmark-test-ec2-instance-profile are not created") in log  # fmt: skip
    assert (folder / "out.config").read_text() == json.dumps(entries, indent=2) + "\n"
    assert shared_resources(ec2, vpc) == ([], [], 0)
    assert tagged_instances(ec2, vpc.vpc_id) == []
    assert bucket_keys(engine.client("s3"), BUCKET) == []
    assert not (folder / "backup" / f"quenmark-test-ec2-key-pair-{vpc.vpc_id}.pem").exists()
    assert len(engine.services.requests("echo")) == 1


# Records, for each AWS client the process makes, its service and the number of
# connections it keeps for reuse.
CLIENT_RECORDER = """
import json, os
import botocore.session

made = botocore.session.Session.create_client

def create_client(self, service_name, *args, **kwargs):
    config = kwargs.get("config")
    with open(os.environ["CLIENT_RECORD"], "a") as record:
        record.write(json.dumps([service_name, config and config.max_pool_connections]) + "\\n")
    return made(self, service_name, *args, **kwargs)

botocore.session.Session.create_client = create_client
"""


@pytest.mark.parametrize("mode", [[], ["--revert"]])
def test_worker_clients_keep_a_connection_per_worker(engine, cloud, mode):
    """The EC2 and IAM clients that every worker shares keep CLIENT_CONNECTIONS
    connections for reuse (the library keeps 10, so the eleventh worker on would
    open a new connection for each request)."""
    vpc, image, _ = cloud
    folder = engine.folder()
    hooks = folder / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(CLIENT_RECORDER)
    record = folder / "clients.jsonl"
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image, "--dry_run", *mode,
        environment={"PYTHONPATH": str(hooks), "CLIENT_RECORD": str(record)},
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    made = dict(json.loads(line) for line in record.read_text().splitlines())
    assert made["ec2"] == made["iam"] == launchery.CLIENT_CONNECTIONS >= 32


def test_dry_run_revert_only_logs(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    args = ["--test_config", config, "--backup_folder", "backup", "--ec2_role", "default", "--eip"]
    assert engine.launchery(folder, *args, "--output_test_config", "o", "--image", image).returncode == 0
    before = shared_resources(ec2, vpc)
    state = account_state(engine)
    done = engine.launchery(folder, *args, "--revert", "--dry_run")
    assert done.returncode == 0, done.stdout + done.stderr
    assert shared_resources(ec2, vpc) == before
    assert account_state(engine) == state
    assert ("- Dry run: instance profile quenmark-test-ec2-instance-profile, policy"
            " quenmark-test-ec2-policy and role quenmark-test-ec2-role are not deleted") in log_text(folder)  # fmt: skip
    assert len(tagged_instances(ec2, vpc.vpc_id)) == 2
    log = log_text(folder)
    assert log.count("  terminate i-") == 2
    assert "- Delete SG quenmark-test-ec2-sg" in log


def test_skipped_entries_fail_the_run_and_are_written_back(engine, cloud):
    vpc, image, _ = cloud
    folder = engine.folder()
    entries = vpc.entries("nat")
    entries[1]["private_subnet_id"] = ""
    config = write_config(folder, entries)
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image,
    )  # fmt: skip
    assert done.returncode == 40
    written = json.loads((folder / "out.config").read_text())
    assert written[1] == entries[1]
    assert "ec2_ip" in written[0]
    assert f"ERROR    quenmark_testlibs:   **Error** Skip {entries[1]['nat_gw_id']} -- private_subnet_id not defined" in log_text(folder)


def test_workflow_account_key_from_ssm(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    assumable_role(engine.client("iam"), "workflow")
    secret = "-----BEGIN RSA PRIVATE KEY-----\nMIIworkflow\n-----END RSA PRIVATE KEY-----"
    engine.client("ssm").put_parameter(
        Name="/quenmark/workflow/secrets/team-key", Value=secret, Type="SecureString"
    )
    ec2.create_key_pair(KeyName="team-key")
    engine.services.set(document={"accountId": "123456789012", "region": REGION}, require_token=True)
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke")[:1])
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image, "--key_name", "team-key",
        "--workflow_account_role", "workflow",
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    key_file = folder / "team-key"
    assert key_file.read_text() == secret
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    token, document = engine.services.requests("metadata")
    assert (token["method"], token["path"]) == ("PUT", "/latest/api/token")
    assert document["path"] == "/latest/dynamic/instance-identity/document"
    log = log_text(folder)
    assert "- Use role arn:aws:iam::123456789012:role/workflow for SSM access" in log
    assert secret.splitlines()[1] not in log
    [instance] = tagged_instances(ec2, vpc.vpc_id)
    assert instance["KeyName"] == "team-key"
    assert [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]] == ["team-key"]


@pytest.mark.parametrize(
    "role, metadata_asked", [("workflow,210987654321", True), (f"workflow,123456789012,{REGION},x", False)]
)
def test_workflow_account_from_the_option_or_the_metadata(engine, cloud, role, metadata_asked):
    vpc, image, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke")[:1])
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "o", "--backup_folder", "backup",
        "--image", image, "--workflow_account_role", role, "--dry_run",
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    assert bool(engine.services.requests("metadata")) == metadata_asked
    assert "- Use role arn:aws:iam::123456789012:role/workflow for SSM access" in log_text(folder)


def test_metadata_without_a_session_token_ends_the_run(engine, cloud):
    vpc, image, _ = cloud
    engine.services.set(token_status=403)
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(
        folder, "--test_config", config, "--backup_folder", "backup",
        "--workflow_account_role", "workflow",
    )  # fmt: skip
    assert done.returncode == 1
    assert "  **Error** failed to deduce workflow account number from meta data" in log_text(folder)
    assert engine.services.requests("echo") == []


def test_revert_skips_the_workflow_account(engine, cloud):
    vpc, _, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(
        folder, "--test_config", config, "--backup_folder", "backup", "--revert",
        "--workflow_account_role", "workflow", "--key_name", "team-key", "--s3_bucket", BUCKET,
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    assert engine.services.requests() == []
    assert not (folder / "team-key").exists()
    assert bucket_keys(engine.client("s3"), BUCKET) == []
    assert "- Upload" not in log_text(folder)


@pytest.mark.parametrize(
    "extra, line",
    [
        (["--backup_folder", "bk", "--tag_resource", "a,b,c"], "INFO     quenmark_testlibs: **Error** incomplete tag_resource pair"),
        (["--backup_folder", "bk", "--tag_resource", ""], "INFO     quenmark_testlibs: **Error** incomplete tag_resource pair"),
    ],
)
def test_refused_options_end_the_run_before_aws(engine, cloud, extra, line):
    vpc, _, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(folder, "--test_config", config, *extra, "--workflow_account_role", "w")
    assert done.returncode == 1
    log = (folder / extra[1] / "log" / "quenmark_testlibs.log").read_text()
    assert line in log
    assert engine.services.requests() == []


@pytest.mark.parametrize("backup", ["", "./bk", "../bk", ".hidden", "ABS"])
def test_unusable_backup_folder_is_refused_before_anything_is_made(engine, cloud, made_at_root, backup):
    """Refused with status 1 and one ERROR line on the console before any folder or
    file is made (no log folder, no key file; not beside the working folder, not at
    the root) and before AWS is asked."""
    vpc, image, _ = cloud
    outside = engine.folder()
    work = outside / "work"
    work.mkdir()
    if backup == "ABS":
        backup = str(outside / "abs")
    config = write_config(work, vpc.entries("spoke"))
    before = account_state(engine)
    done = engine.launchery(work, "--test_config", config, "--backup_folder", backup,
                            "--output_test_config", "out.config", "--image", image)  # fmt: skip
    assert done.returncode == 1
    expected = ("backup_folder is empty: please give a folder below the working folder"
                if not backup else
                'Please remove the beginning "/" or a "." from backup_folder ' + backup)
    assert done.stderr.splitlines() == [expected]
    assert sorted(p.relative_to(outside) for p in outside.rglob("*")) == [
        Path("work"), Path("work") / config]
    assert made_at_root() == []
    assert engine.services.requests() == []
    assert account_state(engine) == before


@pytest.mark.parametrize(
    "output, why",
    [("", "it is empty"), ("sub", "it is a folder"),
     ("missing/out.config", "its folder 'missing' does not exist"),
     ("ro/out.config", "its folder 'ro' cannot be written")],
)  # fmt: skip
def test_output_config_that_cannot_be_written_is_refused_before_aws(engine, cloud, output, why):
    vpc, image, _ = cloud
    folder = engine.folder()
    (folder / "sub").mkdir()
    (folder / "ro").mkdir()
    config = write_config(folder, vpc.entries("spoke"))
    before = account_state(engine)
    done = engine.launchery(folder, "--test_config", config, "--backup_folder", "backup",
                            "--output_test_config", output, "--image", image,
                            "--ec2_role", "default", read_only=folder / "ro")  # fmt: skip
    assert done.returncode == 1, done.stdout + done.stderr
    line = f"  **Error** output test config {output!r} cannot be written: {why}; nothing is deployed"
    assert f"ERROR    quenmark_testlibs: {line}" in log_text(folder)
    assert account_state(engine) == before
    assert engine.services.requests("echo") == []
    assert "Traceback" not in done.stderr


# Loaded through PYTHONPATH before launchery starts: after each worker, the folder
# of the output configuration goes away, so the final write fails.
OUTPUT_FOLDER_REMOVED_DURING_THE_DEPLOY = """
import shutil
from quenmark_testlibs.bin import launchery

deploy_one = launchery.createEc2

def createEc2(**kwargs):
    deploy_one(**kwargs)
    shutil.rmtree("out", ignore_errors=True)

launchery.createEc2 = createEc2
"""


def test_output_config_lost_after_the_deploy_names_what_was_deployed(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    folder = engine.folder()
    (folder / "out").mkdir()
    (folder / "hooks").mkdir()
    (folder / "hooks" / "sitecustomize.py").write_text(OUTPUT_FOLDER_REMOVED_DURING_THE_DEPLOY)
    entries = vpc.entries("spoke")
    config = write_config(folder, entries)
    done = engine.launchery(folder, "--test_config", config, "--backup_folder", "backup",
                            "--output_test_config", "out/deployed.config", "--image", image,
                            environment={"PYTHONPATH": str(folder / "hooks")})  # fmt: skip
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    errors = [line.split("quenmark_testlibs: ", 1)[1] for line in log_text(folder).splitlines()
              if " ERROR " in line]  # fmt: skip
    assert errors[0].startswith(
        "  **Error** output test config 'out/deployed.config' not written: FileNotFoundError: ")
    assert errors[0].endswith("; what was deployed:")
    expected = []
    for entry in entries:
        deployed = deployed_entry(ec2, entry)
        [instance] = [i for i in tagged_instances(ec2, vpc.vpc_id)
                      if i["SubnetId"] == entry["gw_subnet_id"]]  # fmt: skip
        expected.append(
            f"  **Error** {entry['gw_subnet_id']}: instance {instance['InstanceId']}, "
            f"ec2_ip {deployed['ec2_ip']}, ec2_2nd_private_ip {deployed['ec2_2nd_private_ip']}")
    assert errors[1:] == expected


# Loaded through PYTHONPATH before launchery starts: IAM refuses to create the
# policy, as it does for a principal without the right (the emulator allows all).
POLICY_CREATION_REFUSED = """
import botocore.client
from botocore.exceptions import ClientError

sent = botocore.client.BaseClient._make_api_call

def _make_api_call(self, operation, params):
    if operation == "CreatePolicy":
        raise ClientError({"Error": {"Code": "AccessDenied", "Message": "not for you"}}, operation)
    return sent(self, operation, params)

botocore.client.BaseClient._make_api_call = _make_api_call
"""


def test_policy_refused_ends_the_run_with_one_error_line_and_its_log_uploaded(engine, cloud):
    vpc, image, _ = cloud
    s3 = engine.client("s3")
    folder = engine.folder()
    (folder / "hooks").mkdir()
    (folder / "hooks" / "sitecustomize.py").write_text(POLICY_CREATION_REFUSED)
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(folder, "--test_config", config, "--backup_folder", "backup",
                            "--output_test_config", "out.config", "--image", image,
                            "--ec2_role", "default", "--s3_bucket", BUCKET,
                            environment={"PYTHONPATH": str(folder / "hooks")})  # fmt: skip
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    log = log_text(folder)
    [error] = [line for line in log.splitlines() if " ERROR " in line]
    assert error.endswith("  **Error** policy quenmark-test-ec2-policy not created (AccessDenied): "
                          "An error occurred (AccessDenied) when calling the CreatePolicy "
                          "operation: not for you")
    uploaded = s3.get_object(Bucket=BUCKET, Key=LOG)["Body"].read().decode()
    assert error in uploaded
    assert tagged_instances(engine.client("ec2"), vpc.vpc_id) == []
    assert not (folder / "out.config").exists()


@pytest.mark.parametrize(
    "content, why",
    [("[]", "holds no list of entries"), ('{"a": 1}', "holds no list of entries"),
     ("not json", "cannot be read"), ('["x"]', "holds an entry that is no object")],
)  # fmt: skip
def test_unusable_test_config_ends_the_run(engine, cloud, content, why):
    folder = engine.folder()
    (folder / "subnet.config").write_text(content)
    for mode in ([], ["--revert"]):
        done = engine.launchery(folder, "--test_config", "subnet.config", "--backup_folder", "b",
                                "--output_test_config", "o", "--image", cloud[1], *mode)  # fmt: skip
        assert done.returncode == 1
        assert why in (folder / "b/log/quenmark_testlibs.log").read_text()
    assert shared_resources(engine.client("ec2"), cloud[0]) == ([], [], 0)


def test_deploy_without_output_config_deploys_nothing(engine, cloud):
    vpc, image, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke")[:1])
    before = account_state(engine)
    done = engine.launchery(folder, "--test_config", config, "--backup_folder", "b", "--image", image,
                            "--ec2_role", "default")  # fmt: skip
    assert done.returncode == 1
    log = (folder / "b/log/quenmark_testlibs.log").read_text()
    assert "ERROR    quenmark_testlibs:   **Error** no --output_test_config given: nothing is deployed" in log
    assert account_state(engine) == before
    assert engine.services.requests("echo") == []


def test_usage(engine):
    folder = engine.folder()
    done = engine.launchery(folder, "--help")
    assert done.returncode == 0
    assert "Deploy test EC2 in test subnets" in done.stdout
    options = ["--revert", "--dry_run", "--account", "--region", "--private_subnet_id", "--key_name",
               "--s3_bucket", "--assume_role", "--profile", "--ec2_role", "--test_config",
               "--output_test_config", "--tag_resource", "--instance_type", "--image",
               "--workflow_account_role", "--backup_folder", "--eip"]  # fmt: skip
    listed = [line.split()[0].rstrip(",") for line in done.stdout.split("options:")[1].splitlines()
              if line.startswith("  -")]  # fmt: skip
    assert listed == ["-h"] + options
    missing = engine.launchery(folder, "--test_config", "x")
    assert missing.returncode == 2
    assert "--backup_folder" in missing.stderr
    unknown = engine.launchery(folder, "--test_config", "x", "--backup_folder", "b", "--nope")
    assert unknown.returncode == 2


def test_an_error_logged_by_the_workers_alone_gives_status_40(engine, cloud):
    vpc, image, _ = cloud
    iam = engine.client("iam")
    iam.create_role(RoleName="bare-role", AssumeRolePolicyDocument="{}")
    folder = engine.folder()
    entries = vpc.entries("spoke")
    config = write_config(folder, entries)
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image, "--ec2_role", "bare-role",
    )  # fmt: skip
    assert done.returncode == 40
    assert json.loads((folder / "out.config").read_text()) == entries
    assert log_text(folder).count("  **Error** no instance profile found for role bare-role") == 2
    assert tagged_instances(engine.client("ec2"), vpc.vpc_id) == []


def test_a_worker_that_ends_leaves_the_others_and_its_partial_entry(engine, cloud):
    vpc, image, _ = cloud
    folder = engine.folder()
    entries = vpc.entries("spoke")
    entries[1]["private_subnet_id"] = "subnet-0123456789abcdef0"
    config = write_config(folder, entries)
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "out.config",
        "--backup_folder", "backup", "--image", image,
    )  # fmt: skip
    assert done.returncode == 40, done.stdout + done.stderr
    first, second = json.loads((folder / "out.config").read_text())
    assert list(first)[-2:] == ["ec2_ip", "ec2_2nd_private_ip"]
    assert "ec2_ip" in second and "ec2_2nd_private_ip" not in second
    assert "InvalidSubnetID.NotFound" in done.stderr
    log = log_text(folder)
    assert "  **Error** Failed to create natwork interface" in log
    assert f"ERROR    quenmark_testlibs:   **Error** createEc2 for {entries[1]['gw_subnet_id']} ended with status 1" in log


@pytest.mark.parametrize("ec2_role", [None, "Default", "default "])
def test_revert_removes_iam_objects_only_for_the_default_role(engine, cloud, ec2_role):
    iam = engine.client("iam")
    iam.create_instance_profile(InstanceProfileName="quenmark-test-ec2-instance-profile")
    folder = engine.folder()
    config = write_config(folder, cloud[0].entries("spoke"))
    role = ["--ec2_role", ec2_role] if ec2_role else []
    done = engine.launchery(folder, "--test_config", config, "--backup_folder", "b", "--revert", *role)
    assert done.returncode == 0, done.stdout + done.stderr
    assert len(iam.list_instance_profiles()["InstanceProfiles"]) == 1


def test_default_image_unknown_to_ec2_ends_the_run_before_deploying(engine, cloud):
    vpc, _, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(folder, "--test_config", config, "--output_test_config", "o",
                            "--backup_folder", "b")  # fmt: skip
    assert done.returncode == 1
    log = (folder / "b/log/quenmark_testlibs.log").read_text()
    assert "  **Error** Failed to find image al2023-ami-2023.3.20240108.0-kernel-6.1-x86_64" in log
    assert shared_resources(engine.client("ec2"), vpc) == ([], [], 0)
    assert not (folder / "o").exists()


def test_revert_keeps_the_shared_resources_while_test_instances_remain(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    folder = engine.folder()
    entries = vpc.entries("spoke")
    deployed = write_config(folder, entries)
    args = ["--backup_folder", "backup", "--image", image]
    done = engine.launchery(folder, "--test_config", deployed, "--output_test_config", "o", *args)
    assert done.returncode == 0, done.stdout + done.stderr
    shared = shared_resources(ec2, vpc)
    # The revert is given the first entry only: the second entry's instance remains.
    [left] = [i["InstanceId"] for i in tagged_instances(ec2, vpc.vpc_id)
              if i["SubnetId"] == entries[1]["gw_subnet_id"]]  # fmt: skip
    first_only = write_config(folder, entries[:1], name="first.config")
    done = engine.launchery(folder, "--test_config", first_only, "--revert", *args)
    assert done.returncode == 40, done.stdout + done.stderr
    assert [i["InstanceId"] for i in tagged_instances(ec2, vpc.vpc_id)] == [left]
    assert shared_resources(ec2, vpc)[:2] == shared[:2]
    line = (f"ERROR    quenmark_testlibs:   **Error** test instances left in {vpc.vpc_id}: "
            f"['{left}']: the shared resources are kept")  # fmt: skip
    assert line in log_text(folder)
    assert "- Delete SG" not in log_text(folder).split("--revert")[-1]


def test_deploy_skips_a_subnet_that_holds_two_test_instances(engine, cloud):
    vpc, image, _ = cloud
    ec2 = engine.client("ec2")
    entries = vpc.entries("spoke")
    crowded = entries[0]["gw_subnet_id"]
    for _ in range(2):
        ec2.run_instances(
            ImageId=amazon_image(ec2)[1], MinCount=1, MaxCount=1, SubnetId=crowded,
            TagSpecifications=[{"ResourceType": "instance",
                                "Tags": [{"Key": "Name", "Value": "quenmark-test-ec2"}]}],
        )  # fmt: skip
    folder = engine.folder()
    config = write_config(folder, entries)
    done = engine.launchery(folder, "--test_config", config, "--output_test_config", "out.config",
                            "--backup_folder", "backup", "--image", image)  # fmt: skip
    assert done.returncode == 40, done.stdout + done.stderr
    in_crowded = [i for i in tagged_instances(ec2, vpc.vpc_id) if i["SubnetId"] == crowded]
    assert len(in_crowded) == 2
    first, second = json.loads((folder / "out.config").read_text())
    assert first == entries[0] and "ec2_ip" in second
    assert (f"ERROR    quenmark_testlibs:   **Error** Skip {crowded} -- 2 quenmark-test-ec2 instances"
            " found there") in log_text(folder)  # fmt: skip


def test_key_file_from_ssm_is_never_written_through_a_link(engine, cloud):
    vpc, image, _ = cloud
    assumable_role(engine.client("iam"), "workflow")
    engine.client("ssm").put_parameter(
        Name="/quenmark/workflow/secrets/team-key", Value="SECRET-MATERIAL", Type="SecureString"
    )
    folder = engine.folder()
    target = folder / "elsewhere"
    target.write_text("kept\n")
    (folder / "team-key").symlink_to(target)
    config = write_config(folder, vpc.entries("spoke")[:1])
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "o", "--backup_folder", "backup",
        "--image", image, "--key_name", "team-key",
        "--workflow_account_role", f"workflow,123456789012,{REGION}",
    )  # fmt: skip
    assert done.returncode == 1
    assert target.read_text() == "kept\n"
    log = log_text(folder)
    assert "ERROR    quenmark_testlibs:   **Error** refused key file team-key: it is a symbolic link" in log
    assert "SECRET-MATERIAL" not in log + done.stdout + done.stderr
    assert tagged_instances(engine.client("ec2"), vpc.vpc_id) == []


CREDENTIALS_ONLY = ("[default]\n", "[default]\naws_access_key_id = k\naws_secret_access_key = s\n")
REGION_ONLY = (f"[default]\nregion = {REGION}\n", "")


@pytest.mark.parametrize(
    "aws_files, environment, problem",
    [
        (CREDENTIALS_ONLY, {"AWS_DEFAULT_REGION": None},
         "No AWS region (You must specify a region.): give --region, or set region in the "
         "profile"),
        (REGION_ONLY, {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None},
         "No AWS credentials (Unable to locate credentials): give --profile"),
        (None, {"AWS_ENDPOINT_URL": "http://127.0.0.1:9"},
         'Cannot reach the AWS endpoint (Could not connect to the endpoint URL: '
         '"http://127.0.0.1:9/"): check the network'),
    ],
)  # fmt: skip
@pytest.mark.parametrize("mode", [[], ["--revert"]])
def test_aws_out_of_reach_gives_one_error_line(engine, cloud, aws_files, environment, problem, mode):
    vpc, image, _ = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "o", "--backup_folder", "b",
        "--image", image, *mode, aws_files=aws_files, environment=environment,
    )  # fmt: skip
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    log = (folder / "b/log/quenmark_testlibs.log").read_text()
    errors = [line for line in log.splitlines() if " ERROR " in line]
    assert len(errors) == 1 and f"quenmark_testlibs:   **Error** {problem}" in errors[0], errors


def test_assumed_role_takes_the_region_option(engine, cloud):
    vpc, image, role = cloud
    folder = engine.folder()
    config = write_config(folder, vpc.entries("spoke"))
    done = engine.launchery(
        folder, "--test_config", config, "--output_test_config", "o", "--backup_folder", "b",
        "--image", image, "--assume_role", role, "--region", REGION, "--dry_run",
        aws_files=CREDENTIALS_ONLY, environment={"AWS_DEFAULT_REGION": None},
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
