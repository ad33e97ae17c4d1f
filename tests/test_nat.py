"""NatGwInfo and Nat against moto's EC2 and S3."""

import inspect
import json
from pathlib import Path

import pytest
from botocore.exceptions import ClientError
from botocore.stub import Stubber

from pyrun import run_python
from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.lib import nat
from quenmark_testlibs.bin.lib.nat import Nat, NatGwInfo
from testbed.aws import BUCKET, bucket_keys
from testbed.logs import log_lines_fixture
from testbed.vpc import VpcLayout

LOGGER = "quenmark_testlibs.bin.lib.nat"
NO_PUBLIC_NAT = "  **Error** No available public NAT gateway found in "
NO_PRIVATE_SUBNET = "  **Error** cannot find a private subnet that points to NAT gw "


logged = log_lines_fixture(LOGGER)
s3_logged = log_lines_fixture("quenmark_testlibs.bin.lib.s3")


@pytest.fixture
def ec2(aws):
    return aws.client("ec2")


@pytest.fixture
def vpc(ec2):
    return VpcLayout(ec2)


# ---- the record ----


def test_shapes():
    assert NatGwInfo.__bases__ == (object,) == Nat.__bases__
    assert str(inspect.signature(NatGwInfo)) == "(nat_gw_id, subnet_id, public_ip, private_ip)"
    assert [n for n in vars(Nat) if not n.startswith("_")] == [
        "get_existing_natgws", "get_natgw_infos", "findNatGws"
    ]
    for name, params in [
        ("get_existing_natgws", "(ec2_client, nat_gw_tag, vpc)"),
        ("get_natgw_infos", "(ec2_client, vpc)"),
        ("findNatGws", "(args, ec2_client, s3_client)"),
    ]:
        assert isinstance(vars(Nat)[name], classmethod)
        assert str(inspect.signature(getattr(Nat, name))) == params
        assert getattr(Nat, name).__qualname__ == "Nat." + name
    for documented in (nat, Nat, NatGwInfo, NatGwInfo.__init__, NatGwInfo.toDict,
                       *(getattr(Nat, name) for name in vars(Nat) if not name.startswith("_"))):
        assert documented.__doc__.strip(), documented


def test_record_and_its_entry():
    record = NatGwInfo("nat-1", "subnet-a", "198.51.100.7", "10.0.0.5")
    other = NatGwInfo(nat_gw_id="nat-2", subnet_id="s", public_ip="p", private_ip="q")
    assert list(vars(record).items()) == [
        ("nat_gw_id", "nat-1"), ("nat_gw_ip", "10.0.0.5"), ("nat_gw_public_ip", "198.51.100.7"),
        ("subnet_id", "subnet-a"), ("subnet_cidr", None), ("private_subnet_id", ""),
        ("private_subnets", []), ("private_subnet_cidr", ""), ("private_subnet_gw_ip", ""),
        ("az", ""),
    ]
    assert record.private_subnets is not other.private_subnets
    assert list(record.toDict().items()) == [
        ("nat_gw_id", "nat-1"), ("gw_private_ip", "10.0.0.5"), ("gw_public_ip", "198.51.100.7"),
        ("gw_subnet_id", "subnet-a"), ("gw_subnet_cidr", None), ("private_subnet_id", ""),
        ("private_subnet_cidr", ""), ("private_subnet_gw_ip", ""),
    ]
    assert json.dumps(record.toDict()).count("null") == 1


# ---- listing ----


def natgw_filters(vpc_id, *extra):
    return [
        {"Name": "vpc-id", "Values": [vpc_id]},
        {"Name": "state", "Values": ["available"]},
        *extra,
    ]


@pytest.mark.parametrize(
    "tag, extra, line",
    [
        (None, [], None),
        ("", [], None),
        ("Env:test", [{"Name": "tag:Env", "Values": ["test"]}], "Env:test"),
        ("a:b:c", [{"Name": "tag:a", "Values": ["b"]}], "a:b:c"),
    ],
)
def test_get_existing_natgws_request(ec2, logged, tag, extra, line):
    # moto does not filter NAT gateways by tag: the Stubber checks the exact request.
    with Stubber(ec2) as stub:
        stub.add_response(
            "describe_nat_gateways", {"NatGateways": []},
            {"Filters": natgw_filters("vpc-1", *extra)},
        )
        assert Nat.get_existing_natgws(ec2, tag, "vpc-1") == []
    assert logged() == ([("INFO", "NAT gateway tag specified " + line)] if line else [])


def test_get_existing_natgws_refuses_a_tag_without_value(ec2):
    with pytest.raises(ValueError, match="key and a value"):
        Nat.get_existing_natgws(ec2, "Env", "vpc-1")


def test_get_existing_natgws_reply_without_list_ends_the_run(ec2, logged):
    with Stubber(ec2) as stub:
        stub.add_response("describe_nat_gateways", {}, {"Filters": natgw_filters("vpc-1")})
        with pytest.raises(SystemExit) as ended:
            Nat.get_existing_natgws(ec2, None, "vpc-1")
    assert ended.value.code == 1
    assert logged() == [("ERROR", "  **Error** No available NAT gateway found in vpc-1")]


def test_get_existing_natgws_lists_the_available_gateways_of_the_vpc(ec2, vpc):
    subnet = vpc.subnet("10.20.0.0/24")
    kept = vpc.nat_gateway(subnet)["NatGatewayId"]
    gone = vpc.nat_gateway(subnet)["NatGatewayId"]
    ec2.delete_nat_gateway(NatGatewayId=gone)
    other = VpcLayout(ec2, "10.30.0.0/16")
    other.nat_gateway(other.subnet("10.30.0.0/24"))
    listed = Nat.get_existing_natgws(ec2, None, vpc.vpc_id)
    assert [g["NatGatewayId"] for g in listed] == [kept]


def test_get_natgw_infos_keeps_one_public_gateway_per_subnet(ec2, vpc):
    a = vpc.subnet("10.20.0.0/24", "us-east-1a")
    b = vpc.subnet("10.20.1.0/26", "us-east-1b")
    c = vpc.subnet("10.20.2.0/24", "us-east-1c")
    first = vpc.nat_gateway(a)
    vpc.nat_gateway(b, connectivity="private")
    in_b = vpc.nat_gateway(b)
    vpc.nat_gateway(c, connectivity="Public")
    later = vpc.nat_gateway(a)
    records = Nat.get_natgw_infos(ec2, vpc.vpc_id)
    assert list(records) == [later["NatGatewayId"], in_b["NatGatewayId"]]
    record = records[later["NatGatewayId"]]
    address = later["NatGatewayAddresses"][0]
    assert type(record) is NatGwInfo
    assert (record.nat_gw_ip, record.nat_gw_public_ip) == (address["PrivateIp"], address["PublicIp"])
    assert (record.subnet_id, record.subnet_cidr, record.az) == (a, "10.20.0.0/24", "us-east-1a")
    assert records[in_b["NatGatewayId"]].subnet_cidr == "10.20.1.0/26"
    assert (record.private_subnet_id, record.private_subnets) == ("", [])
    assert first["NatGatewayId"] not in records


@pytest.mark.parametrize("gateways", [[], ["private"], ["Public", "private"]])
def test_get_natgw_infos_without_a_public_gateway_ends_the_run(ec2, vpc, logged, gateways):
    subnet = vpc.subnet("10.20.0.0/24")
    for connectivity in gateways:
        vpc.nat_gateway(subnet, connectivity=connectivity)
    with pytest.raises(SystemExit) as ended:
        Nat.get_natgw_infos(ec2, vpc.vpc_id)
    assert ended.value.code == 1
    assert logged() == [("ERROR", NO_PUBLIC_NAT + vpc.vpc_id)]


# ---- the search ----


class Options:
    def __init__(self, vpc, s3_bucket=None, backup_folder="backup",
                 output_test_config="subnet.config"):
        self.vpc = vpc
        self.s3_bucket = s3_bucket
        self.backup_folder = backup_folder
        self.output_test_config = output_test_config


class Recording(Nat):
    """Keeps the records of the last search (the search lists them through the
    class it was called on)."""

    @classmethod
    def get_natgw_infos(cls, ec2_client, vpc):
        cls.records = super().get_natgw_infos(ec2_client, vpc)
        return cls.records


@pytest.fixture
def workdir(monkeypatch, tmp_path):
    """The working folder with backup/subnet.config as the test configuration."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "backup" / "log").mkdir(parents=True)
    (tmp_path / "backup" / "log" / "quenmark_testlibs.log").write_text("the run's log\n")
    monkeypatch.setattr(Globals, "TEST_CONFIG", "backup/subnet.config")
    monkeypatch.setattr(Globals, "dry_run", False)
    return tmp_path


def two_zone_layout(vpc):
    """Public NAT gateways N1 (zone a) and N2 (zone b), each routed from private
    subnets in its zone; N2's table routes to it twice and is also the main table."""
    s = {
        "pub-a": vpc.subnet("10.20.0.0/24", "us-east-1a"),
        "pub-b": vpc.subnet("10.20.1.0/24", "us-east-1b"),
        "priv-a1": vpc.subnet("10.20.3.64/26", "us-east-1a"),
        "priv-a2": vpc.subnet("10.20.4.0/24", "us-east-1a"),
        "priv-b": vpc.subnet("10.20.5.0/24", "us-east-1b"),
        "other-b": vpc.subnet("10.20.6.0/24", "us-east-1b"),
    }
    n1 = vpc.nat_gateway(s["pub-a"])["NatGatewayId"]
    n2 = vpc.nat_gateway(s["pub-b"])["NatGatewayId"]
    private = vpc.nat_gateway(s["pub-b"], connectivity="private")["NatGatewayId"]
    igw = vpc.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    vpc.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc.vpc_id)
    vpc.route_table([{"GatewayId": igw}, {"NatGatewayId": private}], [s["other-b"]])
    vpc.route_table([{"NatGatewayId": n1}], [s["priv-a1"], s["priv-a2"]])
    vpc.route_table([{"NatGatewayId": n2}, {"NatGatewayId": n2}], [s["priv-b"]], main=True)
    return s, n1, n2


def test_find_nat_gws_writes_one_entry_per_gateway(ec2, vpc, workdir, logged, s3_logged):
    s, n1, n2 = two_zone_layout(vpc)
    assert Recording.findNatGws(Options(vpc.vpc_id), ec2, None) is None
    text = (workdir / "backup" / "subnet.config").read_text()
    entries = json.loads(text)
    assert [(e["nat_gw_id"], e["private_subnet_id"], e["private_subnet_cidr"],
             e["private_subnet_gw_ip"], e["gw_subnet_id"], e["gw_subnet_cidr"]) for e in entries] == [
        (n1, s["priv-a1"], "10.20.3.64/26", "10.20.3.65", s["pub-a"], "10.20.0.0/24"),
        (n2, s["priv-b"], "10.20.5.0/24", "10.20.5.1", s["pub-b"], "10.20.1.0/24"),
    ]
    assert len(text.splitlines()) == 2 + 2 * 10
    assert logged()[-2:] == [("INFO", "test.config:"), ("INFO", text[:-1])]
    assert Recording.records[n1].private_subnets == [s["priv-a1"], s["priv-a2"]]
    assert Recording.records[n2].private_subnets == [s["priv-b"], s["priv-b"]]
    assert s3_logged() == []


def test_find_nat_gws_uploads_the_file_then_the_log(ec2, vpc, workdir, s3_logged, aws):
    two_zone_layout(vpc)
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    (workdir / "backup" / "subnet.config").write_text("replaced")
    Nat.findNatGws(Options(vpc.vpc_id, s3_bucket=BUCKET), ec2, s3)
    assert bucket_keys(s3, BUCKET) == ["backup/log/quenmark_testlibs.log", "backup/subnet.config"]
    body = s3.get_object(Bucket=BUCKET, Key="backup/subnet.config")["Body"].read().decode()
    assert body == (workdir / "backup" / "subnet.config").read_text() != "replaced"
    uploads = [m for _, m in s3_logged() if m.startswith("- Upload")]
    assert uploads == [
        "- Upload ./backup/subnet.config to S3",
        "- Upload ./backup/log/quenmark_testlibs.log to S3",
    ]


def no_route(vpc):
    vpc.nat_gateway(vpc.subnet("10.20.0.0/24", "us-east-1a"))


def other_zone_only(vpc):
    n1 = vpc.nat_gateway(vpc.subnet("10.20.0.0/24", "us-east-1a"))["NatGatewayId"]
    vpc.route_table([{"NatGatewayId": n1}], [vpc.subnet("10.20.1.0/24", "us-east-1b")])


def shared_table(vpc):
    # One table routes to N1 (zone a) and N2 (zone b); its subnets lie in zone a.
    n1 = vpc.nat_gateway(vpc.subnet("10.20.0.0/24", "us-east-1a"))["NatGatewayId"]
    n2 = vpc.nat_gateway(vpc.subnet("10.20.1.0/24", "us-east-1b"))["NatGatewayId"]
    vpc.route_table(
        [{"NatGatewayId": n1}, {"NatGatewayId": n2}], [vpc.subnet("10.20.2.0/24", "us-east-1a")]
    )


def main_table_only(vpc):
    # Subnets that follow the main table without an association of their own.
    n1 = vpc.nat_gateway(vpc.subnet("10.20.0.0/24", "us-east-1a"))["NatGatewayId"]
    vpc.subnet("10.20.1.0/24", "us-east-1a")
    vpc.route_table([{"NatGatewayId": n1}], main=True)


@pytest.mark.parametrize(
    "layout, same_zone",
    [(no_route, False), (other_zone_only, True), (shared_table, True), (main_table_only, False)],
)
def test_find_nat_gws_gateway_without_private_subnet_ends_the_run(
    ec2, vpc, workdir, logged, aws, layout, same_zone
):
    layout(vpc)
    s3 = aws.client("s3")
    s3.create_bucket(Bucket=BUCKET)
    with pytest.raises(SystemExit) as ended:
        Nat.findNatGws(Options(vpc.vpc_id, s3_bucket=BUCKET), ec2, s3)
    assert ended.value.code == 1
    (level, message), = logged()
    nat_ids = [g["NatGatewayId"] for g in ec2.describe_nat_gateways()["NatGateways"]]
    assert level == "ERROR"
    assert message == NO_PRIVATE_SUBNET + nat_ids[-1] + (" in the same AZ" if same_zone else "")
    assert not (workdir / "backup" / "subnet.config").exists()
    assert bucket_keys(s3, BUCKET) == []


def test_find_nat_gws_lets_ec2_errors_through(ec2, workdir):
    class Listed(Nat):
        @classmethod
        def get_natgw_infos(cls, ec2_client, vpc):
            return {"nat-1": NatGwInfo("nat-1", "subnet-a", "198.51.100.7", "10.0.0.5")}

    with Stubber(ec2) as stub:
        stub.add_client_error("describe_route_tables", "UnauthorizedOperation")
        with pytest.raises(ClientError, match="UnauthorizedOperation"):
            Listed.findNatGws(Options("vpc-1"), ec2, None)
    assert not (workdir / "backup" / "subnet.config").exists()


def test_find_nat_gws_writes_the_file_whole_or_not_at_all(aws_env, tmp_path):
    # A file-size limit (as a full disk would) stops the write part-way; the
    # earlier file stays as it was and no part-written file is left beside it.
    run_python(
        """
    import errno, json, os, resource, signal, sys
    sys.path.insert(0, %r)
    import boto3
    from moto import mock_aws
    from testbed.vpc import VpcLayout
    from quenmark_testlibs.bin.core.Globals import Globals
    from quenmark_testlibs.bin.lib.nat import Nat

    class Options:
        vpc, s3_bucket = None, None

    with mock_aws():
        vpc = VpcLayout(boto3.client("ec2"))
        public = vpc.subnet("10.20.0.0/24", "us-east-1a")
        vpc.route_table([{"NatGatewayId": vpc.nat_gateway(public)["NatGatewayId"]}],
                        [vpc.subnet("10.20.3.64/26", "us-east-1a")])
        Options.vpc = vpc.vpc_id
        os.makedirs("backup")
        Globals.TEST_CONFIG = "backup/subnet.config"
        with open(Globals.TEST_CONFIG, "w") as earlier:
            earlier.write("[]\\n")

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, hard))
        try:
            Nat.findNatGws(Options, vpc.ec2, None)
        except OSError as error:
            assert error.errno == errno.EFBIG, error
        else:
            raise AssertionError("the write went past the size limit")
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        assert os.listdir("backup") == ["subnet.config"]
        assert open(Globals.TEST_CONFIG).read() == "[]\\n"

        Nat.findNatGws(Options, vpc.ec2, None)
        assert os.listdir("backup") == ["subnet.config"]
        assert len(json.loads(open(Globals.TEST_CONFIG).read())) == 1
    """
        % str(Path(__file__).parent),
        cwd=tmp_path,
    )
