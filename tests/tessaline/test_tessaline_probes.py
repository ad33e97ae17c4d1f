"""Ping and nping probes between namespace hosts, with loss made by iptables on the target."""

import contextlib
import io

import pytest

from quenmark_testlibs.test_utils import tessaline
from quenmark_testlibs.test_utils.tessaline import SSHCmd
from testbed import unavailable_reason

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

Handle = tessaline.TestEC2


@pytest.fixture(scope="module")
def jump(lab):
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=str(lab.tb.key_path))
    yield ssh
    ssh.ssh_disconnect()


@pytest.fixture(scope="module")
def far_ip(lab):
    return lab.far.link_addresses()[0]


@contextlib.contextmanager
def rule(host, *spec):
    """An iptables INPUT rule on `host` for the duration of the block."""
    host.iptables("-I", "INPUT", *spec)
    try:
        yield
    finally:
        host.iptables("-D", "INPUT", *spec)


ICMP_ECHO = ("-p", "icmp", "--icmp-type", "echo-request")
REJECT_ICMP = (*ICMP_ECHO, "-j", "REJECT")
# Every third echo request is dropped: 3 packets lose exactly one (33.3333%).
DROP_EVERY_THIRD = (*ICMP_ECHO, "-m", "statistic", "--mode", "nth", "--every", "3", "--packet",
                    "0", "-j", "DROP")


def test_ping_across_the_router(jump, far_ip, records):
    assert jump.ping(far_ip, count=3, interval=0.2) is True
    lines = records()
    assert lines[0] == ("DEBUG", f"exec ping cmd for 1 time: ping {far_ip} -s 56 -c 3 -i 0.2")
    assert lines[1][1].startswith("ping output is:\nPING ")
    assert len(lines) == 2


def test_fast_ping_runs_with_sudo(jump, far_ip):
    assert jump.ping(far_ip, count=5, interval=0.01, wait=1, DF=0, size=1200) is True


def test_ping_rejected_fails_every_attempt(lab, jump, far_ip, records):
    with rule(lab.far, *REJECT_ICMP):
        assert jump.ping(far_ip, count=2, interval=0.2, wait=1, retry=2) is False
    attempts = [t for _, t in records() if t.startswith("exec ping cmd for ")]
    assert [t.split(" time:")[0] for t in attempts] == ["exec ping cmd for 1",
                                                       "exec ping cmd for 2"]


@pytest.mark.parametrize("loss_rate, passes", [(0, False), (33, False), (34, True)])
def test_partial_loss_is_read_whole(lab, jump, far_ip, loss_rate, passes):
    # ping prints "33.3333% packet loss": the figure is 33.3333, not 3333.
    with rule(lab.far, *DROP_EVERY_THIRD):
        assert jump.ping(far_ip, count=3, interval=0.2, wait=1, retry=1,
                         loss_rate=loss_rate) is passes


class FakeStream:
    def __init__(self, text):
        self._text = text

    def readlines(self):
        return io.StringIO(self._text).readlines()


class FakeClient:
    """Stands in for the SSH client where a real ping never prints such output."""

    def __init__(self, *outputs):
        self.outputs = list(outputs)
        self.commands = []

    def exec_command(self, cmd):
        self.commands.append(cmd)
        return None, FakeStream(self.outputs.pop(0)), None


@pytest.mark.parametrize(
    "outputs, kwargs, expected, runs",
    [
        (["10% packet loss\n0% packet loss\n"], {"retry": 1}, False, 1),
        (["no figure\n", "x 0% y\n"], {"retry": 2}, True, 2),
        (["40% loss\n"], {"loss_rate": 41, "retry": 1}, True, 1),
        (["41% loss\n"], {"loss_rate": 41, "retry": 1}, False, 1),
        (["0% loss\n"], {"loss_rate": -5, "retry": 1}, True, 1),
        (["6.5% loss\n"], {"loss_rate": 6.6, "retry": 1}, True, 1),
        (["6.5% loss\n"], {"loss_rate": 6, "retry": 1}, False, 1),
        ([], {"retry": 0}, False, 0),
    ],
)
def test_ping_verdict_table(outputs, kwargs, expected, runs):
    ssh = SSHCmd()
    ssh.ssh_client = FakeClient(*outputs)
    assert ssh.ping("10.0.0.5", **kwargs) is expected
    assert ssh.ssh_client.commands == ["ping 10.0.0.5 -s 56 -c 10 -i 1\n"] * runs


def test_sweep_ping_finds_the_sizes_that_fail(lab, jump, far_ip, records):
    sweep = dict(min=100, max=1500, step=600, count=3, retry=1)  # 100, 700, 1300
    assert jump.sweep_ping(far_ip, **sweep) == []
    assert [t for _, t in records() if "sudo ping" in t][0].endswith(
        f"sudo ping {far_ip} -s 100 -c 3 -i 0.01 -W 2 -M dont")
    too_big = ("-m", "length", "--length", "600:65535", *REJECT_ICMP)
    with rule(lab.far, *too_big):
        assert jump.sweep_ping(far_ip, **sweep) == [700]
        errors = [t for level, t in records() if level == "ERROR"]
        assert errors == ["ping failed for size 700"]
        assert jump.sweep_ping(far_ip, cont_when_fail=True, **sweep) == [700, 1300]
    errors = [t for level, t in records() if level == "ERROR"]
    assert errors[-3:] == ["ping failed for size 700", "ping failed for size 1300",
                           "ping failed sizes: [700, 1300]"]


def test_sweep_ping_without_sizes(jump):
    assert jump.sweep_ping("10.0.0.5", min=200, max=100) == []


def test_nping_tcp(lab, jump, far_ip, records):
    assert jump.nping(far_ip, "tcp", 22, count=2) is True
    assert records()[0] == ("DEBUG", f"exec nping cmd for 1 time: sudo nping -c 2 --tcp -p 22 "
                                     f"{far_ip}")
    with rule(lab.far, "-p", "tcp", "--dport", "22", "-j", "DROP"):
        assert jump.nping(far_ip, "tcp", 22, count=2, retry=1) is False
        assert jump.nping(far_ip, "tcp", 22, count=2, retry=1, loss_rate=101) is True


def test_nping_customized_through_a_handle(lab, far_ip, records):
    handle = Handle(lab.jump.ip, "10.0.0.4", kf=str(lab.tb.key_path))
    ssh = SSHCmd()
    try:
        assert ssh.nping_customized(handle, "udp", far_ip, 4000, 5000, count=2) is True
        assert ssh.nping_customized(handle, "tcp", far_ip, 4000, 22, count=2,
                                    loss_rate=1) is False
    finally:
        handle.close_ssh_connect()
    assert (f"exec nping cmd for 1 time: sudo nping --udp {far_ip} -g 4000 -p 5000 -c 2"
            in [t for _, t in records()])


class FakeHandle:
    def __init__(self, *texts):
        self.texts = list(texts)

    def send_command(self, scmd):
        return self.texts.pop(0)


def nping_text(lost_percent):
    return str(["Raw packets sent: 5 (200B) | Rcvd: 3 (120B) | Lost: 2 "
                f"({lost_percent}%)\n", "Nping done: 1 IP address pinged in 4.06 seconds\n"])


@pytest.mark.parametrize(
    "figure, low, high, passes",
    [("40.00", 40, 60, True), ("60.00", 40, 60, True), ("39.99", 40, 60, False),
     ("60.01", 40, 60, False), ("100.00", 0, 100, True), ("0.00", 1, 100, False)],
)
def test_nping_customized_band(figure, low, high, passes):
    ssh = SSHCmd()
    handle = FakeHandle(nping_text(figure))
    assert ssh.nping_customized(handle, "tcp", "10.0.0.5", 1, 2, loss_rate=low, high_rate=high,
                                retry=1) is passes


@pytest.mark.parametrize(
    "outputs, loss_rate, passes",
    [
        ([["Lost: 0 (0.00%)\n", "done\n"]], 0, True),
        ([["Lost: 1 (19.99%)\n", "done\n"]], 20, True),
        ([["Lost: 1 (20.00%)\n", "done\n"]], 20, False),
        ([None, ["only one line\n"], []], 0, False),
        ([["Lost: 1 (1%) x (2%)\n", "done\n"]], 100, False),
    ],
    ids=["zero", "below", "at-rate", "missing-or-short", "not-a-number"],
)
def test_nping_verdict_table(outputs, loss_rate, passes):
    ssh = SSHCmd()
    ssh.send_command = lambda scmd: outputs.pop(0)  # looked up on the object at call time
    assert ssh.nping("10.0.0.5", "tcp", 80, retry=len(outputs), loss_rate=loss_rate) is passes


def test_ping_private_ip_of_instance(lab, jump, far_ip, records, no_sleep):
    assert jump.ping_private_ip_of_instance(far_ip, retry=3) is True
    assert no_sleep == [5]
    assert records()[-1] == ("INFO", f"Pings to instance {far_ip} passed")
    with rule(lab.far, *REJECT_ICMP):
        assert jump.ping_private_ip_of_instance(far_ip, retry=1) is False
    assert no_sleep == [5, 5]
    assert records()[-1] == ("ERROR", f"Pings to instance {far_ip} failed")
    assert jump.ping_private_ip_of_instance(far_ip, retry=0) is False
