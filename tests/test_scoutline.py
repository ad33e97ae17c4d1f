"""scoutline run as a real process, against a moto server and the controller
stand-in in a process of its own; start_aws_session in fresh interpreters."""

import inspect
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from pyrun import run_python
from quenmark_testlibs.bin import scoutline
from testbed.aws import BUCKET, assumable_role, bucket_keys
from testbed.controller_api import ControllerState, gateway_record, refused_address
from testbed.vpc import VpcLayout, moto_network_filters

SCOUTLINE = str(Path(sys.executable).with_name("scoutline"))
MASK = "********"
PASSWORD = "pw with blanks & 'quotes'"
LOG = "backup/log/quenmark_testlibs.log"
PROMPT = "Enter Quenmark Controller Password: "


class Finder:
    """Runs scoutline in a working folder of its own, with AWS set up to reach
    the moto server and a role to assume there."""

    def __init__(self, moto_server, folder):
        self.cwd = folder / "work"
        self.cwd.mkdir()
        self.env = moto_server.env(folder, base=os.environ)
        self.ec2 = moto_server.client("ec2")
        self.s3 = moto_server.client("s3")
        self.role = assumable_role(moto_server.client("iam"))
        self.vpc = VpcLayout(self.ec2)

    def common(self, backup="backup", **extra):
        words = ["--vpc", self.vpc.vpc_id, "--assume_role", self.role, "--region", "us-east-1",
                 "--backup_folder", backup, "--profile", "qmk-test"]
        for name, value in extra.items():
            words += ["--" + name, value]
        return words

    def run(self, *words, stdin=""):
        done = subprocess.run(
            [SCOUTLINE, *words], cwd=self.cwd, env=self.env, input=stdin, capture_output=True,
            text=True, timeout=120, start_new_session=True,
        )
        self.output = done.stdout + done.stderr
        return done

    def log(self, backup="backup"):
        path = self.cwd / backup / "log" / "quenmark_testlibs.log"
        return path.read_text() if path.exists() else ""

    def config(self, name="subnet.config"):
        return (self.cwd / "backup" / name).read_text()

    def assert_secret_kept(self, *secrets):
        for secret in secrets:
            assert secret not in self.output
            assert secret not in self.log()


@pytest.fixture
def finder(moto_server, tmp_path, trust_controller):
    with moto_network_filters():
        yield Finder(moto_server, tmp_path)


@pytest.fixture
def spoke_vpc(finder):
    """A spoke gateway and its HA peer, each routed from a private subnet."""
    vpc = finder.vpc
    gw_subnet, ha_subnet = vpc.subnet("10.20.0.0/24"), vpc.subnet("10.20.1.0/24")
    eni, public_ip = vpc.gateway_interface(gw_subnet)
    ha_eni, ha_public_ip = vpc.gateway_interface(ha_subnet)
    private = vpc.subnet("10.20.8.0/24")
    ha_private = vpc.subnet("10.20.9.0/26")
    vpc.route_table([{"NetworkInterfaceId": eni}], [private])
    vpc.route_table([{"NetworkInterfaceId": ha_eni}], [ha_private])
    gateways = [
        gateway_record("spoke-1", "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet),
        gateway_record("spoke-1-hagw", "10.20.1.5", ha_public_ip, "10.20.1.0/24", ha_subnet),
    ]
    expected = textwrap.dedent(
        f"""\
        [
          {{
            "gw_name": "spoke-1",
            "gw_private_ip": "10.20.0.5",
            "gw_subnet_id": "{gw_subnet}",
            "gw_subnet_cidr": "10.20.0.0/24",
            "private_subnet_id": "{private}",
            "private_subnet_cidr": "10.20.8.0/24",
            "private_subnet_gw_ip": "10.20.8.1"
          }},
          {{
            "gw_name": "spoke-1-hagw",
            "gw_private_ip": "10.20.1.5",
            "gw_subnet_id": "{ha_subnet}",
            "gw_subnet_cidr": "10.20.1.0/24",
            "private_subnet_id": "{ha_private}",
            "private_subnet_cidr": "10.20.9.0/26",
            "private_subnet_gw_ip": "10.20.9.1"
          }}
        ]
        """
    )
    return gateways, expected


@pytest.fixture
def controller(controller_process, spoke_vpc):
    state = ControllerState(users={"admin": PASSWORD}, gateways=spoke_vpc[0])
    return controller_process(state)


def spoke_words(controller, *extra, password="--controller_password=" + PASSWORD):
    words = ["spoke", "--controller_ip", controller.address, "--controller_user", "admin",
             "--spoke_gw_name", "spoke-1", *extra]
    return words + ([password] if password else [])


def echo_line(log):
    lines = [line for line in log.splitlines() if ": scoutline " in line]
    assert len(lines) == 1
    return lines[0].split(": ", 1)[1]


# ---- spoke mode ----


def test_spoke_search_writes_the_test_configuration(finder, spoke_vpc, controller):
    done = finder.run(*finder.common(), *spoke_words(controller))
    assert done.returncode == 0, finder.output
    assert finder.config() == spoke_vpc[1]
    log = finder.log()
    assert "test.config:" in log and "INFO" in log and "ERROR" not in log
    assert echo_line(log) == " ".join(
        ["scoutline", *finder.common(), *spoke_words(controller, password=None),
         "--controller_password=" + MASK]
    )
    assert "#" * 45 in log
    requests = controller.requests
    assert [r.action for r in requests] == [
        "get_api_token", "login", "list_vpcs_summary", "list_vpcs_summary"
    ]
    assert requests[1].fields["password"] == PASSWORD
    assert {r.path for r in requests[2:]} == {"/v1/api"}
    assert [r.fields["gateway_name"] for r in requests[2:]] == ["spoke-1", "spoke-1-hagw"]
    assert {r.fields["CID"] for r in requests[2:]} == {controller.state.cid}
    finder.assert_secret_kept(PASSWORD, controller.state.cid, controller.state.api_token)

    # A second run finds the file and ends before contacting the controller.
    again = finder.run(*finder.common(), *spoke_words(controller))
    assert again.returncode == 0
    assert "- Found backup/subnet.config" in finder.log()
    assert len(controller.requests) == len(requests)
    assert finder.config() == spoke_vpc[1]


@pytest.mark.parametrize(
    "password_words, echoed",
    [
        (["--controller_password", PASSWORD], ["--controller_password", MASK]),
        (["--controller_pass=" + PASSWORD], ["--controller_pass=" + MASK]),
        (["--controller_p", PASSWORD], ["--controller_p", MASK]),
    ],
)
def test_horizontal_scaling_search_and_the_password_forms(
    finder, spoke_vpc, controller, password_words, echoed
):
    output = "hs/nested/out.config"
    done = finder.run(
        *finder.common(output_test_config=output),
        *spoke_words(controller, "--horizontal_scaling", *password_words, password=None),
    )
    assert done.returncode == 0, finder.output
    # The stand-in lists both gateways; only the named one matches in this mode.
    entries = json.loads(finder.config(output))
    assert [e["gw_name"] for e in entries] == ["spoke-1"]
    assert {r.path for r in controller.requests[2:]} == {"/v2/api"}
    assert echo_line(finder.log()).endswith(" --horizontal_scaling " + " ".join(echoed))
    finder.assert_secret_kept(PASSWORD, "blanks")


@pytest.mark.parametrize("given", ["--controller_password=", None])
def test_password_asked_on_the_terminal_when_not_given(finder, spoke_vpc, controller, given):
    done = finder.run(
        *finder.common(), *spoke_words(controller, password=given), stdin=PASSWORD + "\n"
    )
    assert done.returncode == 0, finder.output
    assert PROMPT in done.stderr
    assert controller.requests[1].fields["password"] == PASSWORD
    finder.assert_secret_kept(PASSWORD)


def test_failed_login_ends_with_status_1_and_no_file(finder, spoke_vpc, controller):
    done = finder.run(
        *finder.common(), *spoke_words(controller, password="--controller_password=wrong-pw")
    )
    assert done.returncode == 1, finder.output
    errors = [line for line in finder.log().splitlines() if " ERROR " in line]
    assert len(errors) == 1
    assert errors[0].endswith(
        "  **Error** The login to the controller %s as admin failed: check --controller_user "
        "and --controller_password" % controller.address
    )
    # The failure text is never sent as a session id, and nothing is written.
    assert [r.action for r in controller.requests] == ["get_api_token", "login"]
    assert not (finder.cwd / "backup" / "subnet.config").exists()
    assert "Traceback" not in done.stderr
    finder.assert_secret_kept("wrong-pw", controller.state.api_token)

    # So the next run with the right password does the search.
    again = finder.run(*finder.common(), *spoke_words(controller))
    assert again.returncode == 0, finder.output
    assert finder.config() == spoke_vpc[1]


def test_failed_spoke_search_ends_with_the_error_status_and_no_file(
    finder, controller_process, spoke_vpc
):
    gateways = [gateway_record("spoke-1", "10.20.0.5", "198.51.100.99", "10.20.0.0/24", "s-1")]
    controller = controller_process(ControllerState(users={"admin": PASSWORD}, gateways=gateways))
    done = finder.run(*finder.common(), *spoke_words(controller))
    assert done.returncode == 40
    assert "  **Error** Failed to find the subnets of spoke spoke-1. " in finder.log()
    assert "IndexError" in done.stderr
    assert not (finder.cwd / "backup" / "subnet.config").exists()


# ---- natgw mode ----


def test_natgw_search_writes_and_uploads(finder):
    vpc = finder.vpc
    public = vpc.subnet("10.20.0.0/24", "us-east-1a")
    private = vpc.subnet("10.20.3.64/26", "us-east-1a")
    nat_id = vpc.nat_gateway(public)["NatGatewayId"]
    vpc.route_table([{"NatGatewayId": nat_id}], [private])
    finder.s3.create_bucket(Bucket=BUCKET)
    done = finder.run(*finder.common(s3_bucket=BUCKET), "natgw")
    assert done.returncode == 0, finder.output
    (entry,) = json.loads(finder.config())
    assert (entry["nat_gw_id"], entry["private_subnet_id"], entry["private_subnet_gw_ip"]) == (
        nat_id, private, "10.20.3.65"
    )
    assert bucket_keys(finder.s3, BUCKET) == [LOG, "backup/subnet.config"]
    uploaded = finder.s3.get_object(Bucket=BUCKET, Key="backup/subnet.config")["Body"].read()
    assert uploaded.decode() == finder.config()


def test_natgw_search_into_a_folder_whose_name_is_not_utf8(finder):
    """A folder name holding bytes that are not UTF-8 is taken as the os module takes
    it: the log and the configuration go there, the echo shows the bytes escaped."""
    vpc = finder.vpc
    public = vpc.subnet("10.20.0.0/24", "us-east-1a")
    private = vpc.subnet("10.20.3.64/26", "us-east-1a")
    vpc.route_table([{"NatGatewayId": vpc.nat_gateway(public)["NatGatewayId"]}], [private])
    backup = os.fsdecode(b"run-\xff")
    done = finder.run(*finder.common(backup=backup), "natgw")
    assert done.returncode == 0, finder.output
    (entry,) = json.loads((finder.cwd / backup / "subnet.config").read_text())
    assert entry["private_subnet_id"] == private
    assert "--backup_folder run-\\xff --profile" in finder.log(backup)


def test_natgw_search_without_public_gateway_ends_with_status_1(finder):
    done = finder.run(*finder.common(), "natgw")
    assert done.returncode == 1
    assert "ERROR" in finder.log()
    assert "  **Error** No available public NAT gateway found in " + finder.vpc.vpc_id in finder.log()
    assert not (finder.cwd / "backup" / "subnet.config").exists()


# Logs an ERROR record in the NAT search of a real scoutline process (loaded
# through PYTHONPATH before the tool starts); the search itself goes on.
ERROR_DURING_NAT_SEARCH = """
import logging
from quenmark_testlibs.bin.lib.nat import Nat

listed = Nat.get_natgw_infos.__func__

def get_natgw_infos(cls, ec2_client, vpc):
    logging.getLogger("quenmark_testlibs.bin.lib.nat").error("  **Error** from the test")
    return listed(cls, ec2_client, vpc)

Nat.get_natgw_infos = classmethod(get_natgw_infos)
"""


def test_natgw_search_ends_with_the_run_status(finder, tmp_path):
    vpc = finder.vpc
    public = vpc.subnet("10.20.0.0/24", "us-east-1a")
    vpc.route_table([{"NatGatewayId": vpc.nat_gateway(public)["NatGatewayId"]}],
                    [vpc.subnet("10.20.3.64/26", "us-east-1a")])
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(ERROR_DURING_NAT_SEARCH)
    finder.env["PYTHONPATH"] = str(hooks)
    done = finder.run(*finder.common(), "natgw")
    assert done.returncode == 40, finder.output
    assert "  **Error** from the test" in finder.log()
    assert len(json.loads(finder.config())) == 1


# ---- early ends ----


@pytest.mark.parametrize("backup", ["", "./backup", "../backup", ".hidden", "ABS"])
def test_unusable_backup_folder_is_refused_before_anything_is_made(
    finder, tmp_path, made_at_root, backup
):
    """Refused with status 1 and one ERROR line on the console before any folder or
    file is made: not in the working folder, not beside it, not at the root."""
    if backup == "ABS":
        backup = str(tmp_path / "absolute")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    done = finder.run(*finder.common(backup=backup), "natgw")
    assert done.returncode == 1
    expected = ('backup_folder is empty: please give a folder below the working folder'
                if not backup else
                'Please remove the beginning "/" or a "." from backup_folder ' + backup)
    assert done.stderr.splitlines() == [expected]
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before
    assert made_at_root() == []


def test_run_without_sub_command_ends_with_status_1(finder):
    done = finder.run(*finder.common())
    assert done.returncode == 1
    assert "choose the sub-command spoke or natgw" in done.stderr


def test_spoke_without_controller_address_ends_with_status_1_before_asking(finder):
    done = finder.run(*finder.common(), "spoke", "--spoke_gw_name", "spoke-1")
    assert done.returncode == 1
    assert "--controller_ip is required" in done.stderr
    assert PROMPT not in done.stderr


def no_region(finder):
    del finder.env["AWS_DEFAULT_REGION"]
    config = Path(finder.env["AWS_CONFIG_FILE"])
    config.write_text("".join(
        text for text in config.read_text().splitlines(True) if "region" not in text
    ))


def no_credentials(finder):
    Path(finder.env["AWS_SHARED_CREDENTIALS_FILE"]).write_text("")
    finder.env["AWS_EC2_METADATA_DISABLED"] = "true"


def no_endpoint(finder):
    holder, address = refused_address()
    finder.env["AWS_ENDPOINT_URL"] = "http://" + address
    return holder


@pytest.mark.parametrize(
    "setup, words, line",
    [
        (no_region, [], "No AWS region (You must specify a region.): set region in the "
         "profile's section of the AWS config file, or AWS_DEFAULT_REGION"),
        (no_credentials, [], "No AWS credentials (Unable to locate credentials): give --profile "
         "naming a profile with credentials, or set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"),
        (None, ["--profile", "no-such-profile"], "The AWS profile is missing (The config "
         "profile (no-such-profile) could not be found): add it to the AWS config file "
         "(AWS_CONFIG_FILE) or give another --profile"),
        (no_endpoint, [], "Cannot reach the AWS endpoint (Could not connect to the endpoint URL: "),
    ],
)
def test_aws_that_cannot_be_used_ends_with_one_error_line_and_status_1(finder, setup, words, line):
    held = setup(finder) if setup else None
    try:
        done = finder.run(*finder.common(), *words, "natgw")
    finally:
        if held:
            held.close()
    assert done.returncode == 1, finder.output
    errors = [text for text in finder.log().splitlines() if " ERROR " in text]
    assert len(errors) == 1 and "  **Error** " + line in errors[0], errors
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize(
    "refused, line",
    [
        (True, "Cannot reach the controller {} (HTTPSConnectionPool("),
        (False, "The certificate of the controller {} is not trusted ("),
    ],
    ids=["refused", "untrusted"],
)
def test_controller_that_cannot_be_reached_ends_with_one_error_line_and_status_1(
    finder, controller_process, refused, line
):
    if refused:
        holder, address = refused_address()
    else:
        address = controller_process().address
        finder.env.pop("REQUESTS_CA_BUNDLE")
    try:
        done = finder.run(*finder.common(), "spoke", "--controller_ip", address,
                          "--controller_user", "admin", "--controller_password", PASSWORD)
    finally:
        if refused:
            holder.close()
    assert done.returncode == 1, finder.output
    errors = [text for text in finder.log().splitlines() if " ERROR " in text]
    assert len(errors) == 1 and "  **Error** " + line.format(address) in errors[0], errors
    assert "Traceback" not in done.stderr
    finder.assert_secret_kept(PASSWORD)


@pytest.mark.parametrize(
    "words",
    [
        ["natgw", "--controller_password", PASSWORD],
        ["natgw", "--controller_p=" + PASSWORD],
        ["--controller_password", PASSWORD, "spoke"],
        ["spoke", "--vpc", "vpc-1"],
        ["spoke", "--controller_password"],
        ["spoke", "--controller_", PASSWORD],
        ["spoke", "--controller_=" + PASSWORD],
        ["spoke", "--c=" + PASSWORD],
        ["spoke", "--controller_password", PASSWORD, PASSWORD],
        ["unknown"],
    ],
)
def test_rejected_command_lines_end_with_status_2_without_showing_the_password(finder, words):
    done = finder.run(*finder.common(), *words)
    assert done.returncode == 2
    assert "usage: scoutline" in done.stderr
    finder.assert_secret_kept(PASSWORD, "blanks")
    assert not (finder.cwd / "backup").exists()


def test_missing_required_option_ends_with_status_2(finder):
    done = finder.run("--vpc", "vpc-1", "natgw")
    assert done.returncode == 2
    assert "the following arguments are required: --assume_role, --region, --backup_folder" in (
        done.stderr
    )


# ---- the module and its cached session ----


def test_module_shape():
    assert str(inspect.signature(scoutline.start_aws_session)) == "(assume_role, profile=None)"
    assert str(inspect.signature(scoutline.main)) == "()"
    assert scoutline.start_aws_session.cache.maxsize == 1
    assert scoutline.start_aws_session.cache.ttl == 1200
    for name in ("argparse", "boto3", "getpass", "json", "os", "requests", "sys", "time",
                 "datetime", "cached", "TTLCache", "traceback", "IPNetwork", "pathlib", "Nat",
                 "Spoke", "get_quenmark_cid", "comm", "Tallyboard", "Globals", "logging"):
        assert hasattr(scoutline, name), name
    assert scoutline.comm.__name__ == "Common"
    for documented in (scoutline, scoutline.start_aws_session, scoutline.main):
        assert documented.__doc__.strip()


SESSION_DRIVER = """
import json, logging
import boto3
from moto import mock_aws

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())

built = []
RealSession = boto3.Session
def counting_session(*args, **kwargs):
    built.append(sorted(kwargs))
    return RealSession(*args, **kwargs)
boto3.Session = counting_session

from quenmark_testlibs.bin.scoutline import start_aws_session

with mock_aws():
    iam = RealSession().client("iam")
    doc = json.dumps({"Version": "2012-10-17", "Statement": []})
    roles = [iam.create_role(RoleName=name, AssumeRolePolicyDocument=doc)["Role"]["Arn"]
             for name in ("first", "second")]
"""


def test_start_aws_session_caches_one_result_per_way_of_calling(aws_env):
    run_python(
        SESSION_DRIVER
        + """
    first = start_aws_session(roles[0], profile="qmk-test")
    session, credentials = first
    assert sorted(credentials) >= ["AccessKeyId", "Expiration", "SecretAccessKey", "SessionToken"]
    assert session.get_credentials().token == credentials["SessionToken"]
    assert start_aws_session(roles[0], profile="qmk-test") is first
    assert len(built) == 2   # the profile session and the new session
    assert built[0] == ["profile_name"]
    assert built[1] == ["aws_access_key_id", "aws_secret_access_key", "aws_session_token"]

    start_aws_session(roles[0], "qmk-test")       # by position: another key
    assert len(built) == 4
    start_aws_session(roles[1])                   # default credentials, no profile session name
    assert built[4] == []
    assert start_aws_session(roles[0], "qmk-test") is not first
    start_aws_session.cache.expire(start_aws_session.cache.timer() + 1201)
    start_aws_session(roles[0], "qmk-test")
    assert len(built) == 10
    for secret in (credentials["SecretAccessKey"], credentials["SessionToken"]):
        assert all(secret not in message for _, _, message in records)
    assert records == []
    """
    )


def test_start_aws_session_failures(aws_env):
    run_python(
        SESSION_DRIVER
        + """
    import botocore.exceptions
    for attempt in range(2):
        try:
            start_aws_session(roles[0], profile="no-such-profile")
        except botocore.exceptions.ProfileNotFound:
            pass
        else:
            raise AssertionError("a missing profile was accepted")
    assert len(start_aws_session.cache) == 0

    def refusing_session(*args, **kwargs):
        if "aws_session_token" in kwargs:
            raise ValueError("cannot build it")
        return RealSession(*args, **kwargs)
    boto3.Session = refusing_session
    failure = "The AWS new session attempt has failed"
    assert start_aws_session(roles[0]) == failure
    assert start_aws_session(roles[0]) == failure
    assert records == [["quenmark_testlibs", "ERROR", "  **Error** " + failure]]
    """
    )
