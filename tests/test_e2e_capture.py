"""E2ETest on real hosts behind an address-translating router: the capture checks
on a test machine, and ping matrices with a blocked pair.

The site: a router translates the sources of the `natted` subnet to one public
address (many-to-one) and maps a public address one-to-one to the target's
private address (like an Elastic IP). The `peered` subnet is routed without
translation. The target's link to the router is its eth0; the test process
reaches the target at its public address only.
"""

import logging

import pytest

from testbed import unavailable_reason
from testbed.nat import NatRouter, link_subnet
from testbed.waits import record_waits

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

LOGGER = "quenmark_testlibs.test_utils.tessaline"


@pytest.fixture(scope="module")
def site(testbed):
    router = testbed.add_router("e2e-nat")
    target = testbed.add_host("e2e-target", mgmt=False)
    natted = testbed.add_host("e2e-natted")
    peered = testbed.add_host("e2e-peered")
    hidden = testbed.add_host("e2e-hidden", mgmt=False)
    testbed.link(router, target)
    testbed.link(router, natted)
    testbed.link(router, peered)
    testbed.link(router, hidden)
    testbed.route_through(router)
    nat = NatRouter(router)
    snat_ip = nat.public_address()
    nat.translate_sources(link_subnet(natted, router), snat_ip)
    eip = nat.elastic_ip(target)
    nat.route_public_addresses(target, natted, peered, hidden)

    key = str(testbed.key_path)
    machines = {
        "target": tessaline.TestEC2(eip, target.address_towards(router), kf=key, descr="target"),
        "natted": tessaline.TestEC2(natted.ip, natted.address_towards(router), kf=key,
                                    descr="natted"),
        "peered": tessaline.TestEC2(peered.ip, peered.address_towards(router), kf=key),
    }
    # A machine without a public address, reached through natted as its jump host.
    machines["hidden"] = tessaline.PrivateTestEC2(machines["natted"],
                                                  hidden.address_towards(router))
    yield {"nat": nat, "snat_ip": snat_ip, "eip": eip, "target_host": target, **machines}
    for machine in machines.values():
        if isinstance(machine, tessaline.TestEC2):
            machine.close_ssh_connect()


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def e2e_messages(caplog, level=None):
    """The lines that E2ETest logs itself (not those of the SSH session)."""
    return [m for m in messages(caplog, level)
            if not m.startswith(("send the command ", "stdout.readlines: "))]


def capture_lines(caplog):
    (text,) = [m for m in messages(caplog) if m.startswith("tcpdump output:\n")]
    return text.split("\n")[1:]


def test_internet_source_is_the_translated_address(site, log):
    target = site["target"]
    assert tessaline.E2ETest().verify_internet_traffic_source_ip(
        site["natted"], target, site["snat_ip"]) is True

    lines = e2e_messages(log, logging.INFO)
    assert lines == [
        "setup tcpdump on target ec2",
        "verify from target that ping packet source ip should be: " + site["snat_ip"],
        lines[2],
        "private vm's internet packet sent with expect source ip",
    ]
    assert lines[2].startswith("tcpdump output:\n") and not lines[2].endswith("\n")
    request = f"IP {site['snat_ip']} > {target.private_ip}: ICMP echo request"
    assert any(request in line for line in capture_lines(log))
    assert not messages(log, logging.ERROR)
    commands = [m for m in messages(log) if m.startswith("send the command ")]
    assert commands == ["send the command sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 & "
                        "to execute via SSH"]


def test_internet_source_other_than_expected_fails(site, log):
    natted = site["natted"]
    assert tessaline.E2ETest().verify_internet_traffic_source_ip(
        natted, site["target"], natted.private_ip) is False
    assert messages(log, logging.ERROR) == [f"source ip is not {natted.private_ip}!"]


@pytest.mark.parametrize("sender, expected, result", [
    ("natted", "snat_ip", True),
    ("peered", "snat_ip", False),
])
def test_traffic_source_on_the_private_address(site, log, sender, expected, result):
    target = site["target"]
    assert tessaline.E2ETest().verify_traffic_source_ip(
        site[sender], target, target.private_ip, site[expected], interface="eth0") is result
    if not result:
        assert messages(log, logging.ERROR) == [f"source ip is not {site[expected]}!"]
        request = f"IP {site[sender].private_ip} > {target.private_ip}: ICMP echo request"
        assert any(request in line for line in capture_lines(log))


@pytest.mark.parametrize("sender, expected, result", [
    ("peered", "private", True),
    ("peered", "eip", False),
    ("hidden", "private", True),    # a PrivateTestEC2 pings through its jump host
])
def test_destination_translated_to_the_private_address(site, log, sender, expected, result):
    target = site["target"]
    destination = target.private_ip if expected == "private" else site["eip"]
    assert tessaline.E2ETest().verify_traffic_destination_ip(
        site[sender], target, site["eip"], destination) is result
    if result:
        assert e2e_messages(log, logging.INFO)[-1] == (
            "private vm's internet packet sent with expect destination ip")
    else:
        assert messages(log, logging.ERROR) == [f"destination ip is not {destination}!"]


def test_firewall_check_counts_the_observed_source(site, log):
    counts = {site["snat_ip"]: 0, "192.0.2.1": 0}
    assert tessaline.E2ETest().verify_internet_firewall_traffic_source_ip(
        site["natted"], site["target"], ["192.0.2.1", site["snat_ip"]], counts) is True
    assert counts == {site["snat_ip"]: 1, "192.0.2.1": 0}
    (match,) = [m for m in messages(log) if m.startswith("match: ")]
    assert match.startswith("match: <re.Match object") and site["snat_ip"] in match
    assert site["target"].ssh.send_command("cat tcpdump_output_file") != []


def test_count_check_counts_a_source_that_is_not_expected(site, log):
    peered = site["peered"]
    counts = {site["snat_ip"]: 0}
    assert tessaline.E2ETest().verify_internet_traffic_source_ip_with_count(
        peered, site["target"], site["snat_ip"], counts) is False
    assert counts == {site["snat_ip"]: 0, peered.private_ip: 1}
    assert messages(log, logging.ERROR) == [f"source ip is not one of {site['snat_ip']}!"]
    assert not any(m.startswith("match: ") for m in messages(log))


def test_blocked_target_fails_before_any_capture(site, log):
    target, natted = site["target"], site["natted"]
    target.ssh.send_command("rm -f snat_single_ip1")
    with site["nat"].blocked(natted.private_ip, target.private_ip):
        assert tessaline.E2ETest().verify_internet_traffic_source_ip(
            natted, target, site["snat_ip"]) is False
    assert e2e_messages(log, logging.INFO) == []
    assert messages(log, logging.ERROR) == ["can not ping target ec2"]
    assert not site["target_host"].path("/home/ubuntu/snat_single_ip1").exists()


def test_capture_that_never_listens_fails(site, log, monkeypatch):
    pauses = record_waits(monkeypatch)
    target = site["target"]
    assert tessaline.E2ETest().verify_traffic_source_ip(
        site["natted"], target, target.private_ip, site["snat_ip"], "eth9") is False
    assert messages(log, logging.ERROR) == ["tcpdump is not listening on target ec2"]
    assert 0 < sum(pauses) <= 10
    assert not any(m.startswith("tcpdump output:") for m in messages(log))


@pytest.mark.parametrize("interface", ["eth0 icmp; reboot", "$(id)", "", "a" * 16, ".."])
def test_refused_interface_sends_nothing(site, log, interface):
    sender = Recorder()
    assert tessaline.E2ETest().verify_traffic_source_ip(
        sender, site["target"], "10.0.0.1", "10.0.0.2", interface) is False
    assert sender.calls == []
    assert len(messages(log, logging.ERROR)) == 1
    assert not any(m.startswith("send the command ") for m in messages(log))


class Recorder:
    """A sending machine that records its pings and answers from a script."""

    def __init__(self, *answers):
        self.calls = []
        self.answers = list(answers)

    def ping(self, target_ip, **settings):
        self.calls.append((target_ip, settings))
        return self.answers.pop(0)


def test_failing_traffic_ping_leaves_the_capture_unread(site, log):
    sender = Recorder(True, False)
    target = site["target"]
    assert tessaline.E2ETest().verify_internet_traffic_source_ip(
        sender, target, site["snat_ip"]) is False
    assert sender.calls == [
        (site["eip"], {"count": 5, "retry": 3, "loss_rate": 0}),
        (site["eip"], {"count": 2, "retry": 1, "loss_rate": 0}),
    ]
    assert e2e_messages(log) == ["setup tcpdump on target ec2", "can not ping target ec2"]
    capture = site["target_host"].path("/home/ubuntu/snat_single_ip1").read_text()
    assert "listening on eth0" in capture


# -- ping matrices on the same hosts ------------------------------------------

def table_of(caplog, heading):
    lines = messages(caplog, logging.INFO)
    start = lines.index(heading)
    return lines[start + 1:]


def test_matrix_with_a_blocked_pair(site, log):
    natted, peered, target = site["natted"], site["peered"], site["target"]
    with site["nat"].blocked(peered.private_ip, target.private_ip):
        assert tessaline.E2ETest().test_e2e_ping([natted, peered], [target, natted]) is False
    assert messages(log, logging.ERROR) == [
        f"ping from {peered.private_ip} to {target.private_ip} failed"]
    w = 15
    assert table_of(log, "E2E Ping Test Done!! Print final report:\n") == [
        " " * w + "|" + "target".ljust(w) + "|" + "natted".ljust(w),
        " " * w + "|" + target.private_ip.ljust(w) + "|" + natted.private_ip.ljust(w),
        "=" * 48,
        "natted".ljust(w) + "|" + "pass".ljust(w) + "|" + "NA".ljust(w),
        peered.private_ip.ljust(w) + "|" + "fail".ljust(w) + "|" + "pass".ljust(w),
        "",
        "E2E Ping Test Done. Test results: FAIL",
    ]


def test_address_list_all_blocked_as_expected(site, log):
    peered, target = site["peered"], site["target"]
    with site["nat"].blocked(peered.private_ip, target.private_ip):
        assert tessaline.E2ETest().test_ec2_ping_ip_list(
            [peered], [site["eip"]], ping_block_expected=True) is True
    assert messages(log, logging.ERROR) == [f"ping from {peered.private_ip} to {site['eip']} failed"]
    assert messages(log, logging.INFO)[-1] == "Overall Result: ** PASS\n"


def test_full_mesh_passes_through_the_router(site, log):
    assert tessaline.E2ETest().full_mesh_e2e_ping(
        [site["natted"], site["peered"], site["target"]]) is True
    assert not messages(log, logging.ERROR)
    assert messages(log, logging.INFO)[-1] == "E2E Ping Test Done. Test results: PASS"
