"""ControllerSSH's route and rule checks against routes and rules that the
gateway hosts' kernels really hold (programmed with ip commands), read through
the controller host with the gateway command channel."""

import pytest

from testbed import unavailable_reason

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

pytestmark = [
    pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason())),
    pytest.mark.usefixtures("no_sleep"),
]

A = "172.16.0.0/16"
B = "172.17.0.0/16"
C = "172.18.0.0/16"


def ecmp(cidr, metric, *tunnels):
    hops = " ".join(f"nexthop dev {t}" for t in tunnels)
    return f"{cidr} src {{src}} metric {metric} {hops}"


def tunnel(cidr, metric, dev="tun-a-0", scope=""):
    return f"{cidr} dev {dev} {scope} src {{src}} metric {metric}"


def single(cidr, metric, dev="tun-a-0"):
    return tunnel(cidr, metric, dev, scope="scope global")


TEN = [f"tun-v{n}-0" for n in range(10)]
TWENTY = [f"tun-v{n}-0" for n in range(20)]


@pytest.fixture
def check(gateway_lab, records, sent):
    """Runs a check of the handle on spoke1 after programming its routes; gives the
    result, the ERROR lines and the commands sent to the gateway."""

    def run(method, routes=(), *args, down=(), table=None, **kwargs):
        gateway_lab.routes.program(*routes, down=down, table=table)
        result = getattr(gateway_lab.handle, method)("spoke1", gateway_lab.primary.ip, *args,
                                                     **kwargs)
        errors = [m for lvl, m in records() if lvl == "ERROR"]
        relayed = [c.split(" ubuntu@", 1)[1] for c in sent() if c.startswith("sudo ssh ")]
        return result, errors, relayed

    return run


# -- mesh routes -------------------------------------------------------------

MISSING = f"at least one of routes for {A} is missing"


@pytest.mark.parametrize("routes, flags, expected", [
    ([ecmp(A, 100, "tun-a-0", "tun-b-0"), tunnel(A, 200)], {}, True),
    ([ecmp(A, 100, "tun-a-0", "tun-b-0", "tun-c-0"), tunnel(A, 200)], {}, False),
    ([ecmp(A, 100, "tun-a-0", "tun-b-0")], {}, False),
    ([ecmp(A, 100, *TWENTY), tunnel(A, 200)], {"velocor": True}, True),
    ([ecmp(A, 100, "tun-a-0", "tun-b-0", "tun-c-0")], {"ha": False}, True),
    ([ecmp(A, 100, "tun-a-0")], {"ha": False}, False),
    ([single(A, 100), tunnel(A, 200, "tun-b-0")], {"peer_ha": False}, True),
    ([ecmp(A, 100, "tun-a-0", "tun-b-0"), tunnel(A, 200)], {"peer_ha": False}, False),
    ([ecmp(A, 100, *TEN), tunnel(A, 200)], {"peer_ha": False, "velocor": True}, True),
    ([single(A, 100)], {"ha": False, "peer_ha": False}, True),
    ([single(A, 1000)], {"ha": False, "peer_ha": False}, False),
    ([tunnel(A, 100, scope="scope link")], {"ha": False, "peer_ha": False}, False),
    ([ecmp(A, 100, *TEN)], {"ha": 0, "peer_ha": None, "velocor": "yes"}, True),
    ([], {}, False),
])
def test_mesh_routes(check, records, routes, flags, expected):
    result, errors, relayed = check("check_gateway_trellisnet_routes", routes, [A], **flags)
    assert result is expected
    assert errors == ([] if expected else [MISSING])
    assert len(relayed) == 1 and relayed[0].endswith(" 'ip route' 2>&1")
    assert ("INFO", f"trellisnet gw should program cidrs: ['{A}']") in records()


def test_mesh_routes_stop_at_the_first_missing_cidr(check):
    routes = [ecmp(c, 100, "tun-a-0", "tun-b-0") for c in (A, C)]
    routes += [tunnel(c, 200) for c in (A, C)]
    result, errors, _ = check("check_gateway_trellisnet_routes", routes, [A, B, C, "10.9.0.0/16"])
    assert (result, errors) == (False, [f"at least one of routes for {B} is missing"])


def test_mesh_routes_empty_list(check):
    routes = [ecmp(A, 100, "tun-a-0", "tun-b-0"), tunnel(A, 200)]
    assert check("check_gateway_trellisnet_routes", routes, [])[:2] == (True, [])


# -- active-backup ------------------------------------------------------------

def test_metric_matcher(gateway_lab, records):
    match = gateway_lab.handle.check_gateway_active_backup_routes_metric
    lines = ["10.20.0.0/16 dev tun-x-0 src 10.0.0.5 metric 100 \n",
             "10.20.0.0/16 dev tun-y-0 src 10.0.0.5 metric 1000 \n",
             "10.30.0.0/16 via 10.0.0.1 dev tun-x-0 src 10.0.0.5 metric 100 \n"]
    assert match(lines, metric_list=["100"], cidr_list=["10.20.0.0/16"]) is True
    assert match(lines, metric_list=["100"], cidr_list=["10.30.0.0/16"]) is False
    assert match("".join(lines), ["100", "1000"], ["10.20.0.0/16"]) is True
    assert match(lines, ["1000", "200"], ["10.20.0.0/16"]) is False
    assert match(None) is True
    assert match(None, ["100"], ["10.20.0.0/16"]) is False
    assert [(lvl, m) for lvl, m in records()] == [
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("INFO", "link route for 10.20.0.0/16 is correct"),
        ("INFO", "All gateway route cidr match metric"),
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("ERROR", "10.30.0.0/16 didn't match in main gw"),
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("INFO", "link route for 10.20.0.0/16 is correct"),
        ("INFO", "link route for 10.20.0.0/16 is correct"),
        ("INFO", "All gateway route cidr match metric"),
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("INFO", "link route for 10.20.0.0/16 is correct"),
        ("ERROR", "10.20.0.0/16 didn't match in main gw"),
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("INFO", "All gateway route cidr match metric"),
        ("INFO", "Start to check if gateway route cidr match metric:"),
        ("ERROR", "10.20.0.0/16 didn't match in main gw"),
    ]


def test_list_defaults_are_made_once():
    cls = tessaline.ControllerSSH
    routes = cls.check_gateway_active_backup_routes.__defaults__
    down = cls.check_gateway_active_backup_tunnel_down_routes.__defaults__
    assert routes[0] == routes[1] == [] and routes[0] is not routes[1]
    assert down[0] is not routes[0] and down[2] == "backup_gw" and routes[2] == "primary_gw"
    assert cls.check_gateway_active_backup_routes.__defaults__[0] is routes[0]


def at(cidr, *metrics):
    return [tunnel(cidr, m, dev=f"tun-{'abc'[n]}-0") for n, m in enumerate(metrics)]


@pytest.fixture
def pair(gateway_lab, records, sent):
    """Programs both gateways of the pair, runs a pair check, and gives the result, the
    ERROR lines and the gateways asked, in order."""
    lab = gateway_lab

    def run(method, primary_routes, peer_routes, **kwargs):
        lab.routes.program(*primary_routes)
        lab.peer_routes.program(*peer_routes)
        result = getattr(lab.handle, method)("spoke1", lab.primary.ip, lab.peer.ip, **kwargs)
        asked = [c.split("ubuntu@", 1)[1].split()[0] for c in sent() if c.startswith("sudo ssh")]
        who = {lab.primary.ip: "primary", lab.peer.ip: "peer"}
        return result, [m for lvl, m in records() if lvl == "ERROR"], [who[a] for a in asked]

    return run


@pytest.mark.parametrize("method, kwargs, primary, peer, expected", [
    ("check_gateway_active_backup_routes", {"bgp_cidr_list": [A]},
     at(A, 100, 200), at(A, 200, 300), (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_routes", {"bgp_cidr_list": [A], "active_gw": "backup_gw"},
     at(A, 200, 300), at(A, 100, 200), (True, [], ["peer", "primary"])),
    ("check_gateway_active_backup_routes", {"bgp_cidr_list": [A], "active_gw": ""},
     at(A, 100, 200), at(A, 200, 300), (False, [f"{A} didn't match in main gw"], ["peer"])),
    ("check_gateway_active_backup_routes", {"vgw_cidr_list": [B], "bgp_cidr_list": [A]},
     at(A, 100, 200) + at(B, 100, 125, 200), at(A, 200, 300) + at(B, 100, 125),
     (False, [f"{B} didn't match in main gw"], ["primary", "peer"])),
    ("check_gateway_active_backup_routes", {}, [], [], (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_tunnel_down_routes", {"bgp_cidr_list": [A]},
     at(A, 100, 200), at(A, 200, 100), (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_tunnel_down_routes",
     {"bgp_cidr_list": [A], "active_gw": "primary_gw"},
     at(A, 200), at(A, 200), (False, [f"{A} didn't match in main gw"], ["peer", "primary"])),
])
def test_active_backup_pairs(pair, method, kwargs, primary, peer, expected):
    assert pair(method, primary, peer, **kwargs) == expected


def test_gateway_down_asks_the_primary_only(check):
    result, errors, relayed = check("check_gateway_active_backup_gateway_down_routes",
                                    at(A, 100), bgp_cidr_list=[A])
    assert (result, errors, len(relayed)) == (True, [], 1)
    assert check("check_gateway_active_backup_gateway_down_routes", at(A, 200),
                 [A])[:2] == (False, [f"{A} didn't match in main gw"])


def defaults(*metrics):
    return [f"default dev tun-a-0 src {{src}} metric {m}" for m in metrics]


@pytest.mark.parametrize("method, primary, peer, expected", [
    ("check_gateway_active_backup_default_routes", defaults(40, 50, 80), defaults(40, 50, 80),
     (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_default_routes", defaults(40, 80), defaults(40, 50, 80),
     (False, ["default didn't match in main gw"], ["primary"])),
    ("check_gateway_active_backup_ext_default_routes", defaults(40, 50, 80), defaults(80, 90),
     (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_ext_default_routes", defaults(40, 80), defaults(40, 80),
     (False, ["default didn't match in main gw"], ["primary", "peer"])),
    ("check_gateway_active_backup_default_routes_from_peer", defaults(40, 80), defaults(40, 80),
     (True, [], ["primary", "peer"])),
    ("check_gateway_active_backup_default_routes_from_peer", defaults(40, 80), defaults(400, 800),
     (False, ["default didn't match in main gw"], ["primary", "peer"])),
    ("check_gateway_active_backup_default_routes_from_peer",
     ["default via {eth0} dev eth0 metric 40", "default via {eth0} dev eth0 metric 80"],
     defaults(40, 80), (False, ["default didn't match in main gw"], ["primary"])),
])
def test_active_backup_default_routes(pair, records, method, primary, peer, expected):
    assert pair(method, primary, peer) == expected
    correct = [m for _, m in records() if m == "link route for default is correct"]
    assert len(correct) == (2 if expected[0] else len(expected[2]) - 1)


def test_refused_peer_address_asks_nothing(gateway_lab, records, sent):
    lab = gateway_lab
    assert lab.handle.check_gateway_active_backup_default_routes(
        "spoke1", lab.primary.ip, "peer;reboot") is False
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        "  **Error** refused gateway address 'peer;reboot': not an IP address"]
    assert sent() == []


# -- link routes and the mesh metric ----------------------------------------------

@pytest.mark.parametrize("method, routes, cidrs, expected_errors", [
    ("check_gateway_backup_link_routes", [tunnel(A, 200)], [A], []),
    ("check_gateway_backup_link_routes", [tunnel(A, 200, scope="scope global")], [A], []),
    ("check_gateway_backup_link_routes",
     [tunnel(A, 200), f"{A} via {{eth0}} dev eth0 src {{src}} metric 100"], [A],
     [f"{A} still has metric 100 route"]),
    ("check_gateway_backup_link_routes", [tunnel(A, 200), tunnel(C, 200)], [A, B, C],
     [f"backup link route for {B} is missing"]),
    ("check_gateway_backup_link_routes", [tunnel("110.1.0.0/16", 200)], ["10.1.0.0/16"],
     ["backup link route for 10.1.0.0/16 is missing"]),
    ("check_gateway_backup_link_routes", [], [], []),
    ("check_gateway_primary_link_routes", [tunnel(A, 100)], [A], []),
    ("check_gateway_primary_link_routes", [tunnel(A, 100), tunnel(A, 200, "tun-b-0")], [A],
     [f"{A} still has metric 200 route"]),
    ("check_gateway_primary_link_routes", [tunnel(A, 200)], [A],
     [f"primary link route for {A} is missing"]),
])
def test_link_routes(check, records, method, routes, cidrs, expected_errors):
    result, errors, relayed = check(method, routes, cidrs)
    assert (result, errors, len(relayed)) == (not expected_errors, expected_errors, 1)
    metric = "200" if "backup" in method else "100"
    assert records()[0] == ("INFO", f"trellisnet gw should program cidrs ({metric} route only): "
                                    f"{cidrs}")


def test_mesh_metric_answer(gateway_lab, check):
    routes = [ecmp(A, 100, "tun-a-0", "tun-b-0"), tunnel(A, 200), tunnel(B, 100)]
    result, _, relayed = check("get_gateway_trellisnet_metric", routes, A)
    assert result == gateway_lab.routes.ip("route", "show", A).splitlines(keepends=True)
    assert relayed[0].endswith(f" 'ip route show {A}' 2>&1")


@pytest.mark.parametrize("cidr", ["10.1.0.0/16; reboot", "10.1.0.0/33", "table all",
                                  "10.1.0.0/16\0; reboot"])
def test_mesh_metric_refuses_a_bad_cidr(gateway_lab, records, sent, cidr):
    lab = gateway_lab
    assert lab.handle.get_gateway_trellisnet_metric("spoke1", lab.primary.ip, cidr) is None
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        f"  **Error** refused route destination {cidr!r}: not a CIDR"]
    assert sent() == []


def test_mesh_metric_with_a_cidr_that_is_no_text(gateway_lab, sent):
    with pytest.raises(TypeError):
        gateway_lab.handle.get_gateway_trellisnet_metric("spoke1", gateway_lab.primary.ip, 10)
    assert sent() == []


# -- spoke and transit default routes -------------------------------------------------

D = "default"
ALL_OFF = {"ha": False, "peer_ha": False}


@pytest.mark.parametrize("routes, flags, spoke, transit", [
    ([single(D, 40)], ALL_OFF, True, True),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0"), tunnel(D, 80)], {}, True, False),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0"), tunnel(D, 80), tunnel(D, 90, "tun-b-0")], {}, True, True),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0", "tun-c-0"), tunnel(D, 80)], {}, False, False),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0", "tun-c-0")], {"ha": False}, True, False),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0"), tunnel(D, 90)], {"ha": False}, True, True),
    ([single(D, 40), tunnel(D, 80, "tun-b-0"), tunnel(D, 90, "tun-c-0")], {"peer_ha": False},
     True, True),
    ([ecmp(D, 40, "tun-a-0", "tun-b-0"), tunnel(D, 80)], {"peer_ha": False}, False, False),
    ([ecmp(D, 40, *TWENTY), tunnel(D, 80), tunnel(D, 90, "tun-b-0")], {"velocor": True},
     True, True),
    ([ecmp(D, 40, *TEN)], dict(ALL_OFF, velocor=1), True, False),
    ([ecmp(D, 40, *TEN), tunnel(D, 90)], dict(ALL_OFF, velocor=1), True, True),
])
def test_spoke_and_transit_default_routes(check, records, routes, flags, spoke, transit):
    for method, expected in (("check_spoke_gateway_default_routes", spoke),
                             ("check_transit_gateway_default_routes", transit)):
        result, errors, _ = check(method, routes, **flags)
        assert result is expected, method
        assert errors[-1:] == ([] if expected else ["at least one of default routes is missing"])
    assert records()[0] == ("INFO", "check trellisnet gw program default routes")


# -- degraded mesh, VGW and peering ----------------------------------------------------

BOTH = ["tun-a-0", "tun-b-0"]


@pytest.mark.parametrize("routes, down, flags, expected", [
    ([ecmp(A, 100, *BOTH), tunnel(A, 200, "tun-c-0")], ["tun-a-0"], {}, True),
    ([ecmp(A, 100, *BOTH), tunnel(A, 200, "tun-c-0")], ["tun-b-0"], {}, True),
    ([ecmp(A, 100, *BOTH), tunnel(A, 200, "tun-c-0")], [], {}, False),
    ([ecmp(A, 100, *TWENTY), tunnel(A, 200, "tun-c-0")], TWENTY[10:], {"velocor": True}, True),
    ([ecmp(A, 100, *TWENTY), tunnel(A, 200, "tun-c-0")], TWENTY[::2], {"velocor": True}, False),
    ([ecmp(A, 100, *BOTH)], [], {"ha": False}, True),
    ([ecmp(A, 100, *TEN)], TEN[:5], {"ha": False, "velocor": True}, True),
])
def test_one_tunnel_down(check, routes, down, flags, expected):
    result, errors, _ = check("check_gateway_trellisnet_routes_with_onetunneldown", routes, [A],
                              down=down, **flags)
    assert result is expected
    assert errors == ([] if expected else
                      [f"at least one of routes for {A} is not programmed correctly"])


VGW_DEFAULT = [single(D, 40), single(D, 50, "tun-b-0"), tunnel(D, 80, "tun-c-0")]


@pytest.mark.parametrize("routes, cidrs, flags, errors", [
    (VGW_DEFAULT + [single(A, 100), single(A, 125, "tun-b-0")], ["0.0.0.0/0", A], {}, []),
    (VGW_DEFAULT + [single(A, 100), single(A, 125, "tun-b-0")], ["0.0.0.0/0", A],
     {"velocor": True, "ha": False, "peer_ha": False}, []),
    (VGW_DEFAULT[:2], ["0.0.0.0/0"], {},
     ["at least one of routes for default is not programmed correctly"]),
    ([single(A, 100)], [A], {}, [f"at least one of routes for {A} is not programmed correctly"]),
])
def test_transit_vgw_routes(check, routes, cidrs, flags, errors):
    result, logged, _ = check("check_transit_trellisnet2_0_vgw_routes", routes, cidrs, **flags)
    assert (result, logged) == (not errors, errors)


PLAIN_PEERING = [tunnel(A, 0), tunnel(A, 20, "tun-b-0")]


@pytest.mark.parametrize("routes, flags, expected", [
    (PLAIN_PEERING, {}, True),
    (PLAIN_PEERING, {"velocor": True}, True),
    ([tunnel(A, 0), tunnel(A, 200, "tun-b-0")], {}, False),
    ([tunnel(A, 20)], {}, False),
    ([ecmp(A, 100, *BOTH), tunnel(A, 200)], {"trellisnet": True}, True),
    ([ecmp(A, 100, *TWENTY), tunnel(A, 200)], {"trellisnet": True, "velocor": True}, True),
    ([ecmp(A, 100, *BOTH), tunnel(A, 200)], {"trellisnet": True, "velocor": True}, False),
])
def test_transit_peering_routes(check, records, routes, flags, expected):
    result, errors, _ = check("check_transit_gateway_transit_peering_routes", routes, [A],
                              **flags)
    assert result is expected
    assert errors == ([] if expected else [f"at least one of route for {A} is lost"])
    assert records()[0] == ("INFO", f"transit gw should program cidrs: ['{A}']")


# -- removal and TGW routes --------------------------------------------------------

RESTORED = ["default via {eth0} dev eth0", "default via {eth0} dev eth0 proto dhcp src {src} metric 100"]


@pytest.mark.parametrize("routes, cidrs, errors", [
    (RESTORED, ["0.0.0.0/0", A], []),
    (["default via {eth0} dev eth0 metric 200", RESTORED[1]], ["0.0.0.0/0"],
     ["0.0.0.0/0 route is not recovered to original"]),
    ([RESTORED[1]], ["0.0.0.0/0"], ["0.0.0.0/0 route is not recovered to original"]),
    (RESTORED + [tunnel("110.1.0.0/16", 100)], ["10.1.0.0/16", "110.1.0.0/16"],
     ["cidr 110.1.0.0/16 is still in gateway's route table"]),
    ([tunnel(A, 100), tunnel(B, 100)], [C, A, B], [f"cidr {A} is still in gateway's route table"]),
    ([], [], []),
])
def test_routes_removed(check, routes, cidrs, errors):
    result, logged, relayed = check("check_gateway_routes_removed", routes, cidrs)
    assert (result, logged, len(relayed)) == (not errors, errors, 1)


TGW_MISS = "cidr {} from tgw is not correctly programmed at transit gateway's route table"


@pytest.mark.parametrize("routes, cidrs, errors", [
    ([f"{A} via {{eth1}} dev eth1 proto static metric 5"], [A], []),
    ([f"{A} via {{eth0}} dev eth0"], [A], [TGW_MISS.format(A)]),
    ([f"{A} dev eth1"], [A], [TGW_MISS.format(A)]),
    ([f"{A} via {{eth1}} dev eth1"], [B, A], [TGW_MISS.format(B)]),
    ([], [], []),
])
def test_transit_tgw_routes(check, records, routes, cidrs, errors):
    result, logged, _ = check("check_transit_gw_tgw_routes", routes, cidrs)
    assert (result, logged) == (not errors, errors)
    assert records()[0] == ("INFO", f"transit gw should program tgw cidrs: {cidrs}")


# -- policy routing ---------------------------------------------------------------

EXCLUDE = "pref 32765 iif lo lookup exclude_gateway"


@pytest.fixture
def rules(gateway_lab, records, sent):
    def run(method, rule_list, *args, routes=(), table=None):
        gateway_lab.routes.rules(*rule_list)
        gateway_lab.routes.program(*routes, table=table)
        result = getattr(gateway_lab.handle, method)("spoke1", gateway_lab.primary.ip, *args)
        errors = [m for lvl, m in records() if lvl == "ERROR"]
        return result, errors, [c for c in sent() if c.startswith("sudo ssh")]

    yield run
    gateway_lab.routes.rules()


@pytest.mark.parametrize("rule_list, errors", [
    ([EXCLUDE], []),
    ([EXCLUDE, "pref 40000 iif tun-a-0 lookup conn1_rtb"], []),
    ([EXCLUDE, "pref 10 iif tun-a-0 lookup conn1_rtb"],
     ["transit gateway ip rule list is not default"]),
    ([EXCLUDE, "pref 32765 iif tun-a-0 lookup conn1_rtb"],
     ["transit gateway ip rule list is not default"]),
    ([], ["transit gateway ip rule list is not default"]),
])
def test_default_rule_list(rules, records, rule_list, errors):
    result, logged, relayed = rules("check_transit_gateway_ip_rule_list_default", rule_list)
    assert (result, logged, len(relayed)) == (not errors, errors, 1)
    assert relayed[0].endswith(" 'ip rule list' 2>&1")
    debug = [m for lvl, m in records() if lvl == "DEBUG" and m.startswith("output: [")]
    assert len(debug) == 1 and "0:\\tfrom all lookup local \\n" in debug[0]


EDGE = ["pref 100 iif tun-a-0 lookup conn1_rtb", "pref 101 iif tun-b-0 lookup conn1_rtb"]
MISSING_EDGE = "transit gateway ip rule list missing additional edge segmentation rules"
AMOUNT = "transit gateway ip rule list has an incorrect amount edge segmentation rules"


@pytest.mark.parametrize("rule_list, amount, errors", [
    (EDGE, 2, []),
    (EDGE + ["pref 102 iif tun-a-1 lookup conn1_rtb", "pref 103 iif tun-c-0 lookup conn2_rtb"],
     2, []),
    (EDGE, 3, [AMOUNT]),
    (EDGE, "2", [AMOUNT]),
    (EDGE, 0, [AMOUNT]),
    ([], 0, [MISSING_EDGE]),
])
def test_edge_segmentation_rules(rules, records, rule_list, amount, errors):
    result, logged, _ = rules("check_transit_gateway_ip_rule_list_edge_segmentation", rule_list,
                              "conn1", amount)
    assert (result, logged) == (not errors, errors)
    assert ("INFO", "checking ip rule list for 2 additional rules related to edge segmentation") \
        in records()
    (matches,) = [m for lvl, m in records() if lvl == "DEBUG" and m.startswith("matches: ")]
    assert matches.count("lookup conn1_rtb") == min(len(rule_list), 2)


@pytest.mark.parametrize("routes, table, errors", [
    (["blackhole default"], "conn1_rtb", []),
    (["blackhole default", f"{A} via {{eth0}} dev eth0", f"{B} dev eth1"], "conn1_rtb", []),
    (["blackhole default", f"{A} via {{eth1}} dev eth1"], "conn1_rtb",
     ["transit gateway route table has additional entry besides default entry"]),
    ([f"{A} via {{eth1}} dev eth1"], "conn1_rtb", ["transit gateway route table missing default entry"]),
    (["blackhole default"], "conn2_rtb", ["we are still not able to access gateway after 3 tries",
                                          "transit gateway route table missing default entry"]),
])
def test_connection_table_default(rules, routes, table, errors):
    result, logged, relayed = rules("check_transit_gateway_route_tables_default", [], "conn1",
                                    routes=routes, table=table)
    assert (result, logged) == (not errors, errors)
    assert relayed[0].endswith(" 'ip route show table conn1_rtb' 2>&1")


@pytest.mark.parametrize("cidrs, errors", [
    ([A, B], []),
    ([], []),
    ([A, C, "10.99.0.0/16"], [f"transit gateway route table missing cidr {C} entry"]),
])
def test_connection_table_added_entries(rules, cidrs, errors):
    routes = ["blackhole default", f"{A} via {{eth1}} dev eth1", f"{B} via {{eth1}} dev eth1 metric 7"]
    result, logged, relayed = rules("check_transit_gateway_route_tables_added_entries", [],
                                    "conn1", cidrs, routes=routes, table="conn1_rtb")
    assert (result, logged, len(relayed)) == (not errors, errors, 1)


@pytest.mark.parametrize("method, args", [
    ("check_transit_gateway_ip_rule_list_edge_segmentation", (2,)),
    ("check_transit_gateway_route_tables_default", ()),
    ("check_transit_gateway_route_tables_added_entries", ([A],)),
])
def test_refused_connection_name(gateway_lab, records, sent, method, args):
    lab = gateway_lab
    result = getattr(lab.handle, method)("spoke1", lab.primary.ip, "c1; reboot", *args)
    assert result is False
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        "  **Error** refused connection name 'c1; reboot': not a routing table name"]
    assert sent() == []


# -- CIDRs and metrics match only themselves ------------------------------------------
#
# For each check: route tables that must pass, and near misses that must fail: the
# CIDR as the tail of a longer address, and the metric with a further digit.

X = "10.1.0.0/16"
LONGER = "110.1.0.0/16"
AB = ["tun-a-0", "tun-b-0"]
MESH = [ecmp(X, 100, *AB), tunnel(X, 200, "tun-c-0")]
MESH_DEFAULT = [ecmp(D, 40, *AB), tunnel(D, 80, "tun-c-0")]


def moved(routes, old, new):
    """The routes with every `old` text replaced by `new` (a CIDR or a metric)."""
    return [r.replace(old, new) for r in routes]


MATCH_ONLY_THEMSELVES = [
    ("check_gateway_trellisnet_routes", ([X],), {},
     [MESH], [moved(MESH, X, LONGER), moved(MESH, "metric 200", "metric 2000")]),
    ("check_gateway_trellisnet_routes", ([X],), ALL_OFF,
     [[single(X, 100)]], [[single(X, 1000)], [single(LONGER, 100)]]),
    ("check_gateway_active_backup_gateway_down_routes", (), {"bgp_cidr_list": [X]},
     [at(X, 100)], [at(X, 1000), at(LONGER, 100)]),
    ("check_gateway_backup_link_routes", ([X],), {},
     [[tunnel(X, 200)], [tunnel(X, 200), f"{X} via {{eth0}} dev eth0 src {{src}} metric 1000"]],
     [[tunnel(X, 2000)], [tunnel(LONGER, 200)]]),
    ("check_gateway_primary_link_routes", ([X],), {},
     [[tunnel(X, 100)], [tunnel(X, 100), tunnel(X, 2000, "tun-b-0")],
      [tunnel(X, 100), tunnel(LONGER, 200, "tun-b-0")]],
     [[tunnel(X, 1000)], [tunnel(LONGER, 100)]]),
    ("check_spoke_gateway_default_routes", (), ALL_OFF,
     [[single(D, 40)]], [[single(D, 400)]]),
    ("check_spoke_gateway_default_routes", (), {},
     [MESH_DEFAULT], [moved(MESH_DEFAULT, "metric 80", "metric 800")]),
    ("check_transit_gateway_default_routes", (), {},
     [MESH_DEFAULT + [tunnel(D, 90, "tun-b-0")]],
     [MESH_DEFAULT + [tunnel(D, 900, "tun-b-0")]]),
    ("check_gateway_trellisnet_routes_with_onetunneldown", ([X],), {"down": ["tun-a-0"]},
     [MESH], [moved(MESH, X, LONGER), moved(MESH, "metric 200", "metric 2000")]),
    ("check_transit_trellisnet2_0_vgw_routes", ([X],), {},
     [[single(X, 100), single(X, 125, "tun-b-0")]],
     [[single(X, 100), single(X, 1250, "tun-b-0")],
      [single(LONGER, 100), single(LONGER, 125, "tun-b-0")]]),
    ("check_transit_trellisnet2_0_vgw_routes", (["0.0.0.0/0"],), {},
     [VGW_DEFAULT], [moved(VGW_DEFAULT, "metric 80", "metric 800")]),
    ("check_transit_gateway_transit_peering_routes", ([X],), {},
     [[tunnel(X, 0), tunnel(X, 20, "tun-b-0")]],
     [[tunnel(X, 0), tunnel(X, 200, "tun-b-0")],
      [tunnel(LONGER, 0), tunnel(LONGER, 20, "tun-b-0")]]),
    ("check_transit_gateway_transit_peering_routes", ([X],), {"trellisnet": True},
     [[ecmp(X, 100, *AB), tunnel(X, 200)]], [[ecmp(X, 100, *AB), tunnel(X, 2000)]]),
    ("check_transit_gw_tgw_routes", ([X],), {},
     [[f"{X} via {{eth1}} dev eth1"]], [[f"{LONGER} via {{eth1}} dev eth1"]]),
    ("check_transit_gateway_route_tables_added_entries", ("conn1", [X]), {"table": "conn1_rtb"},
     [["blackhole default", f"{X} via {{eth1}} dev eth1"]],
     [["blackhole default", f"{LONGER} via {{eth1}} dev eth1"]]),
    # The removal check passes when the CIDR is gone; its near misses are routes that
    # only look like it, and must not count as still there.
    ("check_gateway_routes_removed", ([X, "10.1.0.0/1"],), {},
     [RESTORED + [tunnel(LONGER, 100)], RESTORED + [tunnel("10.1.0.0/17", 100)]],
     [RESTORED + [tunnel(X, 100)]]),
    ("check_gateway_routes_removed", (["0.0.0.0/0"],), {},
     [RESTORED], [moved(RESTORED, "metric 100", "metric 1000")]),
]


@pytest.mark.parametrize("method, args, kwargs, passing, near_misses", MATCH_ONLY_THEMSELVES,
                         ids=[f"{row[0]}-{n}" for n, row in enumerate(MATCH_ONLY_THEMSELVES)])
def test_cidrs_and_metrics_match_only_themselves(check, method, args, kwargs, passing,
                                                 near_misses):
    for routes in passing:
        assert check(method, routes, *args, **kwargs)[0] is True, routes
    for routes in near_misses:
        assert check(method, routes, *args, **kwargs)[0] is False, routes


ROUTE = "10.20.0.0/16 dev tun-x-0 src 10.0.0.5 metric 100 \n"


@pytest.mark.parametrize("text, expected", [
    (ROUTE, True),
    ("10.20.0.0/16 dev tun-x-0 scope link src 10.0.0.5 metric 100\n", True),
    ("10.9.0.0/16 via 10.0.0.1 dev eth0\n" + ROUTE, True),
    (ROUTE.replace("10.20.0.0/16", "110.20.0.0/16"), False),
    (ROUTE.replace("10.20.0.0/16", "10a20b0c0/16"), False),
    (ROUTE.replace("10.20.0.0/16", "10.20.0.0/160"), False),
    (ROUTE.replace("metric 100", "metric 1000"), False),
])
def test_metric_matcher_on_near_misses(gateway_lab, text, expected):
    """The matcher reads the text it is given: also texts no kernel prints."""
    match = gateway_lab.handle.check_gateway_active_backup_routes_metric
    assert match([text], metric_list=["100"], cidr_list=["10.20.0.0/16"]) is expected
    assert match([text.replace("metric 100", "metric 125")], ["125"], ["10.20.0.0/16"]) is expected
    assert match([text.replace("metric 100", "metric 1250")], ["125"], ["10.20.0.0/16"]) is False
