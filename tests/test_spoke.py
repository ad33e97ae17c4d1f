"""Spoke: gateway records, the controller queries against the HTTPS controller
stand-in, and the routed-subnet search against moto's EC2."""

import inspect
import json
import time

import pytest

from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.lib.qmk_except import QuenmarkException
from quenmark_testlibs.bin.lib import spoke as spoke_module
from quenmark_testlibs.bin.lib.spoke import Spoke
from testbed.controller_api import Reply, gateway_record
from testbed.logs import log_lines_fixture
from testbed.vpc import VpcLayout, moto_network_filters

LOGGER = "quenmark_testlibs.bin.lib.spoke"
NO_PRIVATE_IP = "  **Error** spoke {} private_ip not found"
LISTING_FAILED = "  **Error** Failed to get gateway info from controller. "
NO_TRANSIT_INFO = "  **Error** Failed to receive transit gateway info for spoke "
SEARCH_FAILED = "  **Error** Failed to find the subnets of spoke "


logged = log_lines_fixture(LOGGER)


@pytest.fixture
def sleeps(monkeypatch):
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


def spoke(**attributes):
    record = Spoke()
    for name, value in attributes.items():
        setattr(record, name, value)
    return record


# ---- the record ----


def test_class_shape():
    assert Spoke.__bases__ == (object,)
    assert Spoke.__module__ == "quenmark_testlibs.bin.lib.spoke"
    operations = [
        name for name, value in vars(Spoke).items() if name == "__init__" or not name.startswith("_")
    ]
    assert operations == [
        "__init__", "isDefined", "checkStatus", "toDict", "list_gateway_info", "getSpokeInfo",
        "createSpoke", "getHsSpokeInfo", "findClassicSpokes", "findHsSpokes",
    ]
    for name in operations[4:]:
        assert isinstance(vars(Spoke)[name], classmethod), name
        assert getattr(Spoke, name).__qualname__ == "Spoke." + name
    assert str(inspect.signature(Spoke.list_gateway_info)) == (
        "(api_endpoint_url='', CID='', vpc_access_account_name='', orx_gw_only='no', "
        "gw_name=None, keyword_for_log='qmk-migration-function---')"
    )
    assert "list_gateway_info(" in Spoke.list_gateway_info.__doc__
    for name in ("getSpokeInfo", "getHsSpokeInfo"):
        assert str(inspect.signature(getattr(Spoke, name))) == (
            "(api_endpoint_url='', CID='', spoke_gw_name='')"
        )
    for name in ("findClassicSpokes", "findHsSpokes"):
        assert str(inspect.signature(getattr(Spoke, name))) == (
            "(args, ec2_client, controller_api_url, CID, spoke_gw_name)"
        )
    assert str(inspect.signature(Spoke.createSpoke)) == "(info)"
    for documented in [spoke_module, Spoke] + [getattr(Spoke, name) for name in operations]:
        assert documented.__doc__.strip(), documented
    with pytest.raises(TypeError):
        Spoke(1)


def test_new_record():
    record, other = Spoke(), Spoke()
    assert vars(record) == {
        "transit_name": "", "gw_private_ip": "", "gw_name": "", "gw_public_ip": "",
        "gw_subnet": "", "gw_subnet_cidr": "", "private_subnets": [],
        "first_private_subnet_cidr": "", "private_subnet_gw_ip": "",
    }
    assert list(vars(record))[0] == "transit_name"
    assert record.private_subnets is not other.private_subnets
    record.note = "open object"
    assert record.isDefined() is False
    with pytest.raises(IndexError):
        record.toDict()


@pytest.mark.parametrize(
    "private_ip, transit, defined, expected",
    [
        ("", "", False, [("ERROR", NO_PRIVATE_IP.format("gw-a"))]),
        ("", "transit-1", True, [("ERROR", NO_PRIVATE_IP.format("gw-a"))]),
        (None, None, False, [("ERROR", NO_PRIVATE_IP.format("gw-a"))]),
        ("10.0.0.5", None, True, [("INFO", "  spoke gw-a is not attached to a transit")]),
        ("10.0.0.5", "", True, [("INFO", "  spoke gw-a is not attached to a transit")]),
        ("10.0.0.5", "transit-1", True, [("INFO", "  found transit-1")]),
    ],
)
def test_is_defined_and_check_status(logged, private_ip, transit, defined, expected):
    record = spoke(gw_name="gw-a", gw_private_ip=private_ip, transit_name=transit)
    assert record.isDefined() is defined
    assert record.checkStatus() is None
    assert logged() == expected


def test_check_status_of_a_new_record_shows_the_empty_name(logged):
    Spoke().checkStatus()
    assert logged() == [("ERROR", "  **Error** spoke  private_ip not found")]


def test_to_dict_exports_seven_keys_and_the_first_private_subnet():
    record = spoke(
        gw_name="gw-a", gw_private_ip="10.0.0.5", gw_subnet="subnet-g", gw_subnet_cidr=None,
        transit_name="t", gw_public_ip="198.51.100.7",
        private_subnets=["subnet-1", "subnet-2"], first_private_subnet_cidr="10.0.8.0/24",
        private_subnet_gw_ip="10.0.8.1",
    )
    entry = record.toDict()
    assert list(entry.items()) == [
        ("gw_name", "gw-a"), ("gw_private_ip", "10.0.0.5"), ("gw_subnet_id", "subnet-g"),
        ("gw_subnet_cidr", None), ("private_subnet_id", "subnet-1"),
        ("private_subnet_cidr", "10.0.8.0/24"), ("private_subnet_gw_ip", "10.0.8.1"),
    ]
    assert entry is not record.toDict()


# ---- the controller queries ----


def listing_fields(request):
    assert request.method == "GET" and request.form == []
    return request.query


def test_list_gateway_info_sends_the_listing_and_returns_the_reply(controller):
    gateways = [gateway_record("gw-a", "10.0.0.5", "198.51.100.7", "10.0.0.0/24", "subnet-a")]
    controller.state.gateways = gateways
    reply = Spoke.list_gateway_info(
        api_endpoint_url=controller.url("/v1/api"), CID=controller.state.cid,
        vpc_access_account_name="acct", gw_name="gw-a",
    )
    assert reply.status_code == 200 and reply.json()["results"] == gateways
    Spoke.list_gateway_info(api_endpoint_url=controller.url("/v2/api"), CID="cid-1")
    first, second = controller.requests
    assert first.path == "/v1/api" and second.path == "/v2/api"
    assert listing_fields(first) == [
        ("action", "list_vpcs_summary"), ("CID", controller.state.cid),
        ("account_name", "acct"), ("orx_gw_only", "no"), ("gateway_name", "gw-a"),
    ]
    # A name of None is not sent at all.
    assert listing_fields(second) == [
        ("action", "list_vpcs_summary"), ("CID", "cid-1"), ("account_name", ""),
        ("orx_gw_only", "no"),
    ]


def query(controller, method, name, **kwargs):
    return getattr(Spoke, method)(
        api_endpoint_url=controller.url("/v1/api"), CID=controller.state.cid,
        spoke_gw_name=name, **kwargs
    )


def described(records):
    return [
        (r.gw_name, r.gw_private_ip, r.gw_public_ip, r.transit_name, r.gw_subnet, r.gw_subnet_cidr)
        for r in records
    ]


def test_get_spoke_info_takes_the_first_match_and_its_ha_peer(controller, logged):
    controller.state.gateways = [
        gateway_record("other", "10.9.0.5", "198.51.100.9", "10.9.0.0/24", "subnet-o"),
        gateway_record(
            "gw-a", "10.0.0.5", "198.51.100.7", "10.0.0.0/24", "subnet-a",
            transit_gw_name="transit-1",
            hagw_details={"private_ip": "10.0.1.5", "gw_name": "gw-a-hagw",
                          "public_ip": "198.51.100.8"},
        ),
        gateway_record("gw-a", "10.0.2.5", "198.51.100.2", "10.0.2.0/24", "subnet-x"),
    ]
    records = query(controller, "getSpokeInfo", "gw-a")
    assert described(records) == [
        ("gw-a", "10.0.0.5", "198.51.100.7", "transit-1", "subnet-a", "10.0.0.0/24"),
        ("gw-a-hagw", "10.0.1.5", "198.51.100.8", "transit-1", "", ""),
    ]
    assert all(type(r) is Spoke for r in records)
    assert logged() == [("INFO", "  found transit-1"), ("INFO", "  found transit-1")]
    assert query(controller, "getSpokeInfo", "GW-A") == []


@pytest.mark.parametrize(
    "details, peer, lines",
    [
        (None, None, []),
        ({"gw_name": "gw-a-hagw"}, ("gw-a-hagw", "", "", "", "", ""),
         [("ERROR", NO_PRIVATE_IP.format("gw-a-hagw"))]),
        ({}, ("", "", "", "", "", ""), [("ERROR", NO_PRIVATE_IP.format(""))]),
    ],
)
def test_get_spoke_info_ha_details(controller, logged, details, peer, lines):
    controller.state.gateways = [
        gateway_record("gw-a", "10.0.0.5", "198.51.100.7", "10.0.0.0/24", "subnet-a",
                       hagw_details=details)
    ]
    records = query(controller, "getSpokeInfo", "gw-a")
    assert described(records[1:]) == ([peer] if peer else [])
    assert logged() == [("INFO", "  found transit-gw")] + lines


def test_get_hs_spoke_info_takes_every_match_and_the_listed_gateways(controller, logged):
    listed = [
        gateway_record("gw-a-%d" % n, "10.0.%d.5" % n, "198.51.100.%d" % n, "10.0.%d.0/24" % n,
                       "subnet-%d" % n)
        for n in (1, 2, 3)
    ]
    del listed[1]["transit_gw_name"]
    controller.state.gateways = [
        gateway_record("gw-a", "10.0.0.5", "198.51.100.10", "10.0.0.0/24", "subnet-0",
                       hagw_details=None, hagw_details_list=listed),
        # No hagw_details: its list is not read.
        gateway_record("gw-a", "10.0.9.5", "198.51.100.19", "10.0.9.0/24", "subnet-9",
                       hagw_details_list=listed),
        gateway_record("gw-b", "10.1.0.5", "198.51.100.20", "10.1.0.0/24", "subnet-b"),
    ]
    records = query(controller, "getHsSpokeInfo", "gw-a")
    assert [r.gw_name for r in records] == ["gw-a", "gw-a-1", "gw-a-2", "gw-a-3", "gw-a"]
    assert described(records)[2] == (
        "gw-a-2", "10.0.2.5", "198.51.100.2", "", "subnet-2", "10.0.2.0/24"
    )
    assert ("INFO", "  spoke gw-a-2 is not attached to a transit") in logged()


def test_get_spoke_info_requires_the_transit_name_but_get_hs_spoke_info_does_not(
    controller, logged
):
    record = gateway_record("gw-a", "10.0.0.5", "198.51.100.7", "10.0.0.0/24", "subnet-a")
    del record["transit_gw_name"]
    controller.state.gateways = [record]
    assert query(controller, "getSpokeInfo", "gw-a") == ""
    assert logged() == [("ERROR", NO_TRANSIT_INFO + "gw-a. 'transit_gw_name'")]
    assert described(query(controller, "getHsSpokeInfo", "gw-a")) == [
        ("gw-a", "10.0.0.5", "198.51.100.7", "", "subnet-a", "10.0.0.0/24")
    ]


@pytest.mark.parametrize(
    "reply, spoke_result, line",
    [
        (Reply(json={"return": False, "reason": "CID is invalid"}), [],
         LISTING_FAILED + "CID is invalid"),
        (Reply(json={"return": False}), "", NO_TRANSIT_INFO + "gw-a. 'reason'"),
        (Reply(json={"return": True}), "", NO_TRANSIT_INFO + "gw-a. 'results'"),
        (Reply.not_json(), "", NO_TRANSIT_INFO + "gw-a. Expecting value: line 1 column 1 (char 0)"),
        (Reply(json={"return": True, "results": [{"private_ip": "x"}]}), "",
         NO_TRANSIT_INFO + "gw-a. 'gw_name'"),
    ],
)
@pytest.mark.parametrize("method", ["getSpokeInfo", "getHsSpokeInfo"])
def test_query_failures(controller, logged, capsys, method, reply, spoke_result, line):
    controller.script("list_vpcs_summary", reply)
    result = query(controller, method, "gw-a")
    assert result == (spoke_result if method == "getSpokeInfo" else [])
    assert logged() == [("ERROR", line)]
    err = capsys.readouterr().err
    if method == "getHsSpokeInfo" and line.startswith(NO_TRANSIT_INFO):
        assert line.split("gw-a. ", 1)[1] in err.splitlines()[-1]
    else:
        assert err == ""


def test_transport_giving_up(controller, logged, sleeps, capsys):
    controller.script("*", *[Reply(status=500)] * 15)
    with pytest.raises(QuenmarkException):
        Spoke.list_gateway_info(api_endpoint_url=controller.url("/v1/api"))
    assert query(controller, "getSpokeInfo", "gw-a") == ""
    assert query(controller, "getHsSpokeInfo", "gw-a") == []
    assert sleeps == [1, 2, 4, 8] * 3
    errors = [m for level, m in logged() if level == "ERROR"]
    assert len(errors) == 2 and all(m.startswith(NO_TRANSIT_INFO + "gw-a. ") for m in errors)
    assert "QuenmarkException" in capsys.readouterr().err
    for secret in controller.state.secret_values:
        assert all(secret not in m for m in errors)


def test_create_spoke():
    record = Spoke.createSpoke(
        gateway_record("gw-a", "10.0.0.5", "198.51.100.7", "10.0.0.0/24", "subnet-a")
    )
    assert described([record]) == [
        ("gw-a", "10.0.0.5", "198.51.100.7", "transit-gw", "subnet-a", "10.0.0.0/24")
    ]
    with pytest.raises(KeyError):
        Spoke.createSpoke({"gw_name": "gw-a", "private_ip": "10.0.0.5"})


# ---- the subnet search ----


class Options:
    def __init__(self, vpc):
        self.vpc = vpc


@pytest.fixture
def ec2(aws):
    with moto_network_filters():
        yield aws.client("ec2")


@pytest.fixture
def test_config(monkeypatch, tmp_path):
    path = tmp_path / "backup" / "subnet.config"
    path.parent.mkdir()
    monkeypatch.setattr(Globals, "TEST_CONFIG", str(path))
    return path


@pytest.fixture
def vpc(ec2):
    return VpcLayout(ec2)


class Recording(Spoke):
    """Keeps the records the classic look-ups give (a search calls them through
    the class it was called on)."""

    found = []

    @classmethod
    def getSpokeInfo(cls, api_endpoint_url="", CID="", spoke_gw_name=""):
        records = super().getSpokeInfo(api_endpoint_url, CID, spoke_gw_name)
        cls.found += records
        return records


def search(controller, vpc, method="findClassicSpokes", name="gw-a", path="/v1/api", cls=Spoke):
    return getattr(cls, method)(
        Options(vpc.vpc_id), vpc.ec2, controller.url(path), controller.state.cid, name
    )


def file_entries(path):
    text = path.read_text()
    assert text.endswith("]\n") and text.count("\n") == (text.count("{") * 9 + 2 if "{" in text else 1)
    return json.loads(text)


def test_classic_search_writes_the_first_routed_subnet_of_each_gateway(
    controller, vpc, test_config, logged, capsys
):
    gw_subnet, ha_subnet = vpc.subnet("10.20.0.0/24"), vpc.subnet("10.20.1.0/24")
    eni, public_ip = vpc.gateway_interface(gw_subnet)
    ha_eni, ha_public_ip = vpc.gateway_interface(ha_subnet)
    private = [vpc.subnet("10.20.%d.0/24" % n) for n in (8, 9, 10)]
    vpc.route_table([{"NetworkInterfaceId": ha_eni}], [private[2]])
    vpc.route_table(
        [{"NetworkInterfaceId": eni}] * 3 + [{"NetworkInterfaceId": ha_eni}],
        [private[0], private[1]],
    )
    controller.state.gateways = [
        gateway_record("gw-a", "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet),
        gateway_record("gw-a-hagw", "10.20.1.5", ha_public_ip, "10.20.1.0/24", ha_subnet),
    ]
    Recording.found = []
    assert search(controller, vpc, cls=Recording) is None
    gateway, peer = Recording.found
    assert type(gateway) is Recording
    assert gateway.private_subnets == [private[0], private[1]] * 3
    assert peer.private_subnets == [private[2], private[0], private[1]]
    assert (gateway.first_private_subnet_cidr, gateway.private_subnet_gw_ip) == (
        "10.20.8.0/24", "10.20.8.1"
    )
    entries = file_entries(test_config)
    assert entries == [
        {"gw_name": "gw-a", "gw_private_ip": "10.20.0.5", "gw_subnet_id": gw_subnet,
         "gw_subnet_cidr": "10.20.0.0/24", "private_subnet_id": private[0],
         "private_subnet_cidr": "10.20.8.0/24", "private_subnet_gw_ip": "10.20.8.1"},
        {"gw_name": "gw-a-hagw", "gw_private_ip": "10.20.1.5", "gw_subnet_id": ha_subnet,
         "gw_subnet_cidr": "10.20.1.0/24", "private_subnet_id": private[2],
         "private_subnet_cidr": "10.20.10.0/24", "private_subnet_gw_ip": "10.20.10.1"},
    ]
    text = test_config.read_text()
    assert logged()[-2:] == [("INFO", "test.config:"), ("INFO", text[:-1])]
    assert text.startswith('[\n  {\n    "gw_name": "gw-a",\n')
    assert capsys.readouterr().err == ""
    names = [r.fields.get("gateway_name") for r in controller.requests]
    assert names == ["gw-a", "gw-a-hagw"]


def test_classic_search_gateway_reported_twice_gives_one_entry_from_the_later_record(
    controller, vpc, test_config
):
    gw_subnet, ha_subnet = vpc.subnet("10.20.0.0/24"), vpc.subnet("10.20.1.0/24")
    eni, public_ip = vpc.gateway_interface(gw_subnet)
    ha_eni, ha_public_ip = vpc.gateway_interface(ha_subnet)
    private = vpc.subnet("10.20.8.0/24")
    vpc.route_table([{"NetworkInterfaceId": eni}, {"NetworkInterfaceId": ha_eni}], [private])
    controller.state.gateways = [
        gateway_record(
            "gw-a", "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet,
            hagw_details={"private_ip": "10.20.1.5", "gw_name": "gw-a-hagw",
                          "public_ip": ha_public_ip},
        ),
        gateway_record("gw-a-hagw", "10.20.1.5", ha_public_ip, "10.20.1.0/24", ha_subnet),
    ]
    search(controller, vpc)
    entries = file_entries(test_config)
    assert [(e["gw_name"], e["gw_subnet_id"]) for e in entries] == [
        ("gw-a", gw_subnet), ("gw-a-hagw", ha_subnet)
    ]
    # Without the "-hagw" record the peer's entry has no subnet values of its own.
    controller.state.gateways = controller.state.gateways[:1]
    test_config.unlink()
    search(controller, vpc)
    peer = file_entries(test_config)[1]
    assert (peer["gw_subnet_id"], peer["gw_subnet_cidr"]) == ("", "")


def test_hs_search_uses_the_one_listing(controller, vpc, test_config):
    subnets = [vpc.subnet("10.20.%d.0/24" % n) for n in range(3)]
    interfaces = [vpc.gateway_interface(s) for s in subnets]
    private = vpc.subnet("10.20.8.0/25")
    vpc.route_table([{"NetworkInterfaceId": eni} for eni, _ in interfaces], [private])
    listed = [
        gateway_record("gw-a-%d" % n, "10.20.%d.5" % n, interfaces[n][1], "10.20.%d.0/24" % n,
                       subnets[n])
        for n in (1, 2)
    ]
    controller.state.gateways = [
        gateway_record("gw-a", "10.20.0.5", interfaces[0][1], "10.20.0.0/24", subnets[0],
                       hagw_details={}, hagw_details_list=listed)
    ]
    search(controller, vpc, method="findHsSpokes", path="/v2/api")
    entries = file_entries(test_config)
    assert [e["gw_name"] for e in entries] == ["gw-a", "gw-a-1", "gw-a-2"]
    assert {e["private_subnet_gw_ip"] for e in entries} == {"10.20.8.1"}
    assert [r.path for r in controller.requests] == ["/v2/api"]


@pytest.mark.parametrize("method", ["findClassicSpokes", "findHsSpokes"])
@pytest.mark.parametrize("name", ["gw-a", None])
def test_search_without_gateways_writes_an_empty_list(
    controller, vpc, test_config, logged, method, name
):
    test_config.write_text("old content that is replaced\n")
    search(controller, vpc, method=method, name=name)
    assert test_config.read_text() == "[]\n"
    assert logged() == [("INFO", "test.config:"), ("INFO", "[]")]
    if method == "findClassicSpokes":
        sent = [r.fields.get("gateway_name") for r in controller.requests]
        assert sent == [name, "%s-hagw" % name]


def test_main_table_association_names_no_subnet_and_is_passed_over(controller, vpc, test_config):
    gw_subnet = vpc.subnet("10.20.0.0/24")
    eni, public_ip = vpc.gateway_interface(gw_subnet)
    private = vpc.subnet("10.20.8.0/24")
    vpc.route_table([{"NetworkInterfaceId": eni}], [private], main=True)
    controller.state.gateways = [
        gateway_record("gw-a", "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet)
    ]
    search(controller, vpc)
    assert [e["private_subnet_id"] for e in file_entries(test_config)] == [private]


def unrouted(vpc, controller):
    gw_subnet = vpc.subnet("10.20.0.0/24")
    _, public_ip = vpc.gateway_interface(gw_subnet)
    controller.state.gateways = [
        gateway_record("gw-a", "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet)
    ]


def no_interface(vpc, controller):
    controller.state.gateways = [
        gateway_record("gw-a", "10.20.0.5", "198.51.100.99", "10.20.0.0/24", "subnet-x")
    ]


def listing_fails_once(vpc, controller):
    # The named look-up fails (""), the "-hagw" look-up gives a list: they cannot be joined.
    controller.script("list_vpcs_summary", Reply(json={"return": True, "results": [{}]}))


@pytest.mark.parametrize("layout", [unrouted, no_interface, listing_fails_once])
def test_search_failure_writes_nothing_and_is_logged_as_an_error(
    controller, vpc, test_config, logged, capsys, layout
):
    layout(vpc, controller)
    assert search(controller, vpc) is None
    assert not test_config.exists()
    errors = [m for level, m in logged() if level == "ERROR"]
    assert errors[-1].startswith(SEARCH_FAILED + "gw-a. ")
    assert errors[-1].split("gw-a. ", 1)[1] in capsys.readouterr().err
    assert ("INFO", "test.config:") not in logged()


def test_gateway_name_outside_ascii_is_escaped_in_the_file(controller, vpc, test_config):
    gw_subnet = vpc.subnet("10.20.0.0/24")
    eni, public_ip = vpc.gateway_interface(gw_subnet)
    vpc.route_table([{"NetworkInterfaceId": eni}], [vpc.subnet("10.20.8.0/24")])
    name = 'gw-\u00e9/"\U0001f600'
    controller.state.gateways = [
        gateway_record(name, "10.20.0.5", public_ip, "10.20.0.0/24", gw_subnet, gw_size=None)
    ]
    search(controller, vpc, name=name)
    raw = test_config.read_bytes()
    assert b'"gw_name": "gw-\\u00e9/\\"\\ud83d\\ude00",' in raw
    assert raw.isascii()
    assert json.loads(raw)[0]["gw_name"] == name
