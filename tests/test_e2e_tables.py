"""E2ETest's result tables, verdicts and capture reading, with stand-in machines.

The machines here are small objects with `ping`, `descr`, `public_ip` and
`private_ip` whose pings answer from a table, and a capturing machine whose
SSH client serves a given capture text; the same methods run on real hosts in
test_e2e_capture.py and test_e2e_gateway.py.
"""

import collections
import inspect
import io
import logging
import subprocess
import sys

import pytest

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

LOGGER = "quenmark_testlibs.test_utils.tessaline"


class Machine:
    """A sending machine whose pings pass unless the target is in `fails`."""

    def __init__(self, descr, private_ip, public_ip=None, fails=()):
        self.descr = descr
        self.private_ip = private_ip
        self.public_ip = public_ip
        self.fails = list(fails)
        self.pings = []

    def ping(self, target_ip, **settings):
        self.pings.append((target_ip, settings))
        if target_ip in self.fails:
            self.fails.remove(target_ip)
            return False
        return True


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def table_after(caplog, heading):
    lines = messages(caplog, logging.INFO)
    return lines[lines.index(heading) + 1:]


E2E_HEADING = "E2E Ping Test Done!! Print final report:\n"
EC2_HEADING = "EC2 Ping Test Done!! Print final report:\n"


def cells(*texts, first=15, width=15):
    """A table line: the label cell, then one cell per column."""
    return texts[0].ljust(first) + "".join("|" + t.ljust(width) for t in texts[1:])


# -- test_e2e_ping -------------------------------------------------------------

def test_e2e_ping_worked_layout(log):
    a = Machine("app-a", "10.0.1.10")
    b = Machine(None, "10.0.1.11", fails=["10.0.2.20"])
    c, d = Machine("app-b", "10.0.2.20"), Machine("app-c", "10.0.2.21")
    assert tessaline.E2ETest().test_e2e_ping([a, b], [c, d]) is False
    assert table_after(log, E2E_HEADING) == [
        "               |app-b          |app-c          ",
        "               |10.0.2.20      |10.0.2.21      ",
        "================================================",
        "app-a          |pass           |pass           ",
        "10.0.1.11      |fail           |pass           ",
        "",
        "E2E Ping Test Done. Test results: FAIL",
    ]
    assert messages(log, logging.ERROR) == ["ping from 10.0.1.11 to 10.0.2.20 failed"]
    assert a.pings == [(ip, {"count": 5, "retry": 2, "size": 512, "loss_rate": 41})
                       for ip in ("10.0.2.20", "10.0.2.21")]


def test_e2e_ping_logs_each_pair_before_its_verdict(log):
    a = Machine("app-a", "10.0.1.10", public_ip="198.51.100.7")
    c = Machine(None, "10.0.2.20")
    assert tessaline.E2ETest().test_e2e_ping([a], [c]) is True
    assert messages(log)[:3] == [
        "src ec2: app-a(198.51.100.7, 10.0.1.10)",
        "dst ec2: None(None, 10.0.2.20)",
        "ping from 10.0.1.10 to 10.0.2.20 passed",
    ]
    assert messages(log)[-1] == "E2E Ping Test Done. Test results: PASS"


@pytest.mark.parametrize("report_method, expected", [
    ("descr", [cells("", "None", "x" * 18), cells("", "10.0.2.20", "10.0.2.21"), "=" * 48,
               cells("10.0.1.10", "pass", "pass"), cells("a-long-description-x", "pass", "pass")]),
    ("ip", [cells("", "10.0.2.20", "10.0.2.21"), "=" * 48,
            cells("10.0.1.10", "pass", "pass"), cells("10.0.1.11", "pass", "pass")]),
])
def test_e2e_ping_labels_and_descriptions(log, report_method, expected):
    sources = [Machine("", "10.0.1.10"), Machine("a-long-description-x", "10.0.1.11")]
    destinations = [Machine(None, "10.0.2.20"), Machine("x" * 18, "10.0.2.21")]
    assert tessaline.E2ETest().test_e2e_ping(sources, destinations, report_method) is True
    assert table_after(log, E2E_HEADING)[:-2] == expected


@pytest.mark.parametrize("sources, destinations, expected", [
    (0, 2, [cells("", "d0", "d1"), cells("", "10.0.2.0", "10.0.2.1"), "=" * 48]),
    (2, 0, [" " * 15, " " * 15, "=" * 16, "s0".ljust(15), "s1".ljust(15)]),
    (0, 0, [" " * 15, " " * 15, "=" * 16]),
])
def test_e2e_ping_empty_sides(log, sources, destinations, expected):
    src = [Machine(f"s{i}", f"10.0.1.{i}") for i in range(sources)]
    dst = [Machine(f"d{i}", f"10.0.2.{i}") for i in range(destinations)]
    assert tessaline.E2ETest().test_e2e_ping(src, dst) is True
    assert table_after(log, E2E_HEADING) == expected + [
        "", "E2E Ping Test Done. Test results: PASS"]
    assert all(not m.pings for m in src)


def test_e2e_ping_machine_in_both_lists_is_probed_but_shown_na(log):
    both = Machine("both", "10.0.1.10", fails=["10.0.1.10"])
    other = Machine("other", "10.0.2.20")
    assert tessaline.E2ETest().test_e2e_ping([both], [both, other]) is False
    assert [t for t, _ in both.pings] == ["10.0.1.10", "10.0.2.20"]
    assert table_after(log, E2E_HEADING)[3] == cells("both", "NA", "pass")


# -- full_mesh_e2e_ping --------------------------------------------------------

@pytest.mark.parametrize("count, separator", [(0, 21), (1, 42), (3, 84)])
def test_full_mesh_sizes(log, count, separator):
    machines = [Machine(f"m{i}", f"10.0.0.{i}") for i in range(count)]
    assert tessaline.E2ETest().full_mesh_e2e_ping(machines) is True
    lines = table_after(log, E2E_HEADING)
    assert lines[2] == "=" * separator
    assert lines[3:3 + count] == [
        cells(f"m{i}", *["NA" if j == i else "pass" for j in range(count)], first=20, width=20)
        for i in range(count)]
    assert sum(len(m.pings) for m in machines) == count * (count - 1)
    if count == 0:
        assert lines[:2] == [" " * 20, " " * 20]


def test_full_mesh_probes_both_directions_fast(log):
    a, b = Machine("a", "10.0.0.1"), Machine("b", "10.0.0.2", fails=["10.0.0.1"])
    assert tessaline.E2ETest().full_mesh_e2e_ping([a, b], report_method="ip") is False
    settings = {"count": 5, "retry": 2, "size": 512, "loss_rate": 41, "interval": 0.1}
    assert a.pings == [("10.0.0.2", settings)] and b.pings == [("10.0.0.1", settings)]
    assert table_after(log, E2E_HEADING)[:4] == [
        cells("", "10.0.0.1", "10.0.0.2", first=20, width=20), "=" * 63,
        cells("10.0.0.1", "NA", "pass", first=20, width=20),
        cells("10.0.0.2", "fail", "NA", first=20, width=20)]


def test_full_mesh_machine_listed_twice_pings_itself(log):
    twice = Machine("twice", "10.0.0.1", fails=["10.0.0.1"])
    assert tessaline.E2ETest().full_mesh_e2e_ping([twice, twice]) is False
    assert len(twice.pings) == 2
    assert table_after(log, E2E_HEADING)[3:5] == [cells("twice", "NA", "NA", first=20, width=20)] * 2


# -- test_ec2_ping_ip_list -----------------------------------------------------

@pytest.mark.parametrize("block_expected, fails, result", [
    (False, [], True),
    (False, ["10.0.9.2"], False),
    (True, ["10.0.9.1", "10.0.9.2"], True),
    (True, ["10.0.9.1"], False),
])
def test_ip_list_verdicts(log, block_expected, fails, result):
    src = Machine("src", "10.0.1.1", fails=fails)
    e2e = tessaline.E2ETest()
    assert e2e.test_ec2_ping_ip_list([src], ["10.0.9.1", "10.0.9.2"], block_expected) is result
    retry = 2 if block_expected else 5
    assert src.pings == [(ip, {"count": 5, "retry": retry, "size": 512, "loss_rate": 41})
                         for ip in ("10.0.9.1", "10.0.9.2")]
    expectation = ("EC2 Ping Test Done. Traffic expected to be all blocked" if block_expected
                   else "EC2 Ping Test Done. Traffic expected to all pass")
    verdicts = ["fail" if ip in fails else "pass" for ip in ("10.0.9.1", "10.0.9.2")]
    assert table_after(log, EC2_HEADING) == [
        cells("", "10.0.9.1", "10.0.9.2", first=20), "=" * 48,
        cells("src", *verdicts, first=20), "=" * 48,
        expectation, "Overall Result: ** %s\n" % ("PASS" if result else "FAIL")]
    assert len(messages(log, logging.ERROR)) == len(fails)


def test_ip_list_address_twice_keeps_an_earlier_failure(log):
    src = Machine("src", "10.0.1.1", fails=["10.0.9.1"])
    assert tessaline.E2ETest().test_ec2_ping_ip_list([src], ["10.0.9.1", "10.0.9.1"]) is False
    assert table_after(log, EC2_HEADING)[2] == cells("src", "pass", "pass", first=20)
    assert messages(log, logging.INFO)[-1] == "Overall Result: ** FAIL\n"


@pytest.mark.parametrize("sources, addresses, expected", [
    (0, 3, ["=" * 64, "=" * 64]),
    (1, 0, ["=" * 16, cells("10.0.1.0", first=20), "=" * 16]),
])
def test_ip_list_without_descriptions_and_empty_sides(log, sources, addresses, expected):
    src = [Machine(f"s{i}", f"10.0.1.{i}") for i in range(sources)]
    ips = [f"10.0.9.{i}" for i in range(addresses)]
    assert tessaline.E2ETest().test_ec2_ping_ip_list(src, ips, True, report_method="ip") is True
    assert table_after(log, EC2_HEADING)[:-2] == expected


# -- behaviour shared by the matrices -------------------------------------------

def test_probe_error_reaches_the_caller_without_a_table(log):
    class Broken(Machine):
        def ping(self, target_ip, **settings):
            raise OSError("session lost")

    with pytest.raises(OSError, match="session lost"):
        tessaline.E2ETest().test_e2e_ping([Broken("b", "10.0.0.1")], [Machine("c", "10.0.0.2")])
    assert E2E_HEADING not in messages(log)


def test_failing_pairs_mark_the_run_failed(tmp_path):
    code = """
import sys
from quenmark_testlibs.bin.core.Tallyboard import Tallyboard
from quenmark_testlibs.bin.lib.keelstone import Common
from quenmark_testlibs.test_utils.tessaline import E2ETest
Common.initLogLocation(sys.argv[1])
class M:
    descr, public_ip = "m", None
    def __init__(self, ip, ok): self.private_ip, self.ok = ip, ok
    def ping(self, target, **kw): return self.ok
E2ETest().test_e2e_ping([M("10.0.0.1", True)], [M("10.0.0.2", True)])
sys.stderr.write("%d " % Tallyboard().getStatus())
E2ETest().test_e2e_ping([M("10.0.0.1", False)], [M("10.0.0.2", True)])
sys.stderr.write("%d" % Tallyboard().getStatus())
"""
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                          text=True, check=True, cwd=tmp_path)
    assert done.stderr.split() == ["0", "40"]


# -- class shape ---------------------------------------------------------------

METHODS = [
    ("__init__", "(self)"),
    ("test_e2e_ping", "(self, src_vpc, dst_vpc, report_method='descr')"),
    ("test_ec2_ping_ip_list",
     "(self, src_vpc, dst_ip_list, ping_block_expected=False, report_method='descr')"),
    ("full_mesh_e2e_ping", "(self, test_ec2_list, report_method='descr')"),
    ("verify_internet_traffic_source_ip", "(self, private_ec2, target_ec2, expect_source_ip)"),
    ("verify_internet_firewall_traffic_source_ip",
     "(self, private_ec2, target_ec2, expect_source_ip, src_ip_count=None)"),
    ("verify_traffic_source_ip_from_qmk_gw",
     "(self, private_ec2, contr_ec2, gw_name, gw_public_ip, test_ip, expect_source_ip, "
     "eth_number='eth0', cloud_type='aws')"),
    ("verify_traffic_destination_ip",
     "(self, private_ec2, target_ec2, target_ip, expect_destination_ip)"),
    ("verify_traffic_source_ip",
     "(self, private_ec2, target_ec2, target_ip, expect_source_ip, interface='eth0')"),
    ("verify_internet_traffic_source_ip_with_count",
     "(self, private_ec2, target_ec2, expect_source_ip, src_ip_count=None)"),
]


def test_class_shape():
    cls = tessaline.E2ETest
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert (cls.__module__, cls.__qualname__) == (LOGGER, "E2ETest")
    own = [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]
    assert own == [name for name, _ in METHODS]
    for name, signature in METHODS:
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature
        assert method.__qualname__ == "E2ETest." + name
        assert method.__doc__, name
    e2e = cls()
    assert vars(e2e) == {"logger": logging.getLogger(LOGGER)}


def test_module_creates_e2etest_between_the_handles_and_ec2():
    names = [n for n, v in vars(tessaline).items() if isinstance(v, type)
             and v.__module__ == LOGGER]
    assert names.index("PrivateTestEC2") + 1 == names.index("E2ETest")
    assert names.index("E2ETest") + 1 == names.index("EC2")


def test_arguments_are_checked_before_any_probe():
    src = Machine("s", "10.0.0.1")
    with pytest.raises(TypeError, match="unexpected keyword argument 'dst'"):
        tessaline.E2ETest().test_e2e_ping([src], dst=[src])
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        tessaline.E2ETest().verify_traffic_source_ip(src, src, "10.0.0.1")
    assert src.pings == []


# -- reading a capture ----------------------------------------------------------

class CapturingMachine:
    """A capturing machine whose SSH client serves `capture` as the capture file."""

    def __init__(self, capture, private_ip="10.0.0.50", public_ip="198.51.100.50"):
        self.private_ip = private_ip
        self.public_ip = public_ip
        self.capture = capture
        self.ssh = self
        self.ssh_client = self
        self.commands = []

    def send_command(self, scmd, timeout=60):
        self.commands.append(scmd)
        return []

    def exec_command(self, command, timeout=None):
        self.commands.append(command)
        if command.startswith("cat "):
            data = self.capture
        elif "listening" in command:
            data = b"listening on eth0, link-type EN10MB (Ethernet), snapshot length 262144 bytes\n"
        else:
            data = b""
        return io.BytesIO(), io.BytesIO(data), io.BytesIO()


def tcpdump(*packets):
    """Capture text as tcpdump writes it, for (source, destination, kind) packets."""
    lines = ["", "tcpdump: verbose output suppressed, use -v[v]... for full protocol decode",
             "listening on eth0, link-type EN10MB (Ethernet), snapshot length 262144 bytes"]
    for n, (source, destination, kind) in enumerate(packets):
        lines.append(f"12:00:0{n}.000001 IP {source} > {destination}: ICMP echo {kind}, "
                     f"id 7, seq {n + 1}, length 64")
    return ("\n".join(lines) + f"\n{len(packets)} packets captured\n\n").encode()


REQUEST = ("10.0.0.12", "10.0.0.50", "request")
REPLY = ("10.0.0.50", "10.0.0.12", "reply")


@pytest.mark.parametrize("packets, expected, result", [
    ([REQUEST, REPLY], "10.0.0.12", True),
    ([REQUEST, REPLY], "10.0.0.1", False),    # only the leading part of the source
    ([REPLY], "10.0.0.12", False),            # no request
    ([], "10.0.0.12", False),
])
def test_exact_line_check(log, packets, expected, result):
    target = CapturingMachine(tcpdump(*packets))
    assert tessaline.E2ETest().verify_internet_traffic_source_ip(
        Machine("s", "10.0.1.1"), target, expected) is result
    errors = [] if result else [f"source ip is not {expected}!"]
    assert messages(log, logging.ERROR) == errors
    assert target.commands[-1] == "cat snat_single_ip1\n"


@pytest.mark.parametrize("expected, result", [
    ("10.0.0.12", True),
    ("10.0.0.123", False),          # one address is compared whole, not as a part
    (["10.0.0.1", "10.0.0.12"], True),
    (("10.0.0.12",), True),
    (["10.0.0.1"], False),
])
def test_source_extraction_membership(log, expected, result):
    target = CapturingMachine(tcpdump(REQUEST, REPLY))
    assert tessaline.E2ETest().verify_internet_traffic_source_ip_with_count(
        Machine("s", "10.0.1.1"), target, expected) is result


@pytest.mark.parametrize("counts, after", [
    (None, None),
    ({}, {}),
    ({"10.0.0.12": 2, "10.0.0.99": 0}, {"10.0.0.12": 3, "10.0.0.99": 0}),
    ({"10.0.0.99": 0}, {"10.0.0.99": 0, "10.0.0.12": 1}),
    (collections.Counter(x=1), collections.Counter(x=1, **{"10.0.0.12": 1})),
])
def test_source_count(log, counts, after):
    target = CapturingMachine(tcpdump(REQUEST))
    assert tessaline.E2ETest().verify_internet_firewall_traffic_source_ip(
        Machine("s", "10.0.1.1"), target, ["10.0.0.99"], counts) is False
    assert counts == after


def test_first_request_decides_and_is_shown(log):
    target = CapturingMachine(tcpdump(("10.0.0.7", "10.0.0.50", "request"), REQUEST))
    assert tessaline.E2ETest().verify_internet_firewall_traffic_source_ip(
        Machine("s", "10.0.1.1"), target, "10.0.0.12") is False
    (match,) = [m for m in messages(log) if m.startswith("match: ")]
    assert "10.0.0.7 > 10.0.0.50" in match
    assert target.commands[-1] == "cat tcpdump_output_file\n"


def test_empty_capture_shows_no_match(log):
    counts = {"10.0.0.12": 0}
    target = CapturingMachine(b"\n\n")
    assert tessaline.E2ETest().verify_internet_firewall_traffic_source_ip(
        Machine("s", "10.0.1.1"), target, "10.0.0.12", counts) is False
    assert "match: None" in messages(log) and counts == {"10.0.0.12": 0}
    assert "tcpdump output:\n" in messages(log)
    assert messages(log, logging.ERROR) == ["source ip is not one of 10.0.0.12!"]


def test_capture_text_keeps_inner_lines(log):
    target = CapturingMachine(tcpdump(REQUEST, REPLY))
    tessaline.E2ETest().verify_internet_traffic_source_ip(Machine("s", "10.0.1.1"), target,
                                                          "10.0.0.12")
    (shown,) = [m for m in messages(log) if m.startswith("tcpdump output:")]
    assert shown == "tcpdump output:\n" + tcpdump(REQUEST, REPLY).decode().strip("\n")


def test_capture_outside_ascii_reaches_the_caller(log):
    target = CapturingMachine(tcpdump(REQUEST) + "é".encode())
    with pytest.raises(UnicodeDecodeError):
        tessaline.E2ETest().verify_internet_traffic_source_ip(Machine("s", "10.0.1.1"), target,
                                                              "10.0.0.12")


def test_failing_precheck_sends_nothing_to_the_target(log):
    target = CapturingMachine(tcpdump(REQUEST))
    sender = Machine("s", "10.0.1.1", fails=["10.0.0.50"])
    assert tessaline.E2ETest().verify_traffic_source_ip(
        sender, target, "10.0.0.50", "10.0.0.12") is False
    assert messages(log) == ["can not ping target ec2"]
    assert target.commands == []
    assert sender.pings == [("10.0.0.50", {"count": 5, "retry": 5, "loss_rate": 0})]


@pytest.mark.parametrize("method, args, pinged, retry, capture_command", [
    ("verify_internet_traffic_source_ip", ["10.0.0.12"], "198.51.100.50", 3,
     "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"),
    ("verify_internet_firewall_traffic_source_ip", ["10.0.0.12"], "198.51.100.50", 4,
     "sudo tcpdump -c 2 -ni eth0 icmp &> tcpdump_output_file &"),
    ("verify_traffic_destination_ip", ["10.0.0.9", "10.0.0.50"], "10.0.0.9", 5,
     "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"),
    ("verify_traffic_source_ip", ["10.0.0.9", "10.0.0.12", "ens5"], "10.0.0.9", 5,
     "sudo tcpdump -c 2 -ni ens5 icmp &> snat_single_ip1 &"),
    ("verify_internet_traffic_source_ip_with_count", ["10.0.0.12"], "198.51.100.50", 4,
     "sudo tcpdump -c 2 -ni eth0 icmp &> snat_single_ip1 &"),
])
def test_pings_and_capture_command_per_method(log, method, args, pinged, retry, capture_command):
    sender = Machine("s", "10.0.0.12")
    target = CapturingMachine(tcpdump(REQUEST))
    assert getattr(tessaline.E2ETest(), method)(sender, target, *args) is True
    assert sender.pings == [(pinged, {"count": 5, "retry": retry, "loss_rate": 0}),
                            (pinged, {"count": 2, "retry": 1, "loss_rate": 0})]
    assert [c for c in target.commands if c.startswith("sudo tcpdump")] == [capture_command]
