"""ControllerSSH on a real controller host: the session, the gateway command
channel with its access commands, key choice, tries and waits, and the blocking
of addresses with the gateway's real iptables."""

import subprocess

import pytest

from testbed import unavailable_reason
from testbed.controller import ssh_from

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

ACCESS = "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --{} {}"


def relay(lab, command, name="spoke1", key=".pem", host=None):
    address = (host or lab.primary).ip
    return (f"sudo ssh -o StrictHostKeyChecking=accept-new -i /var/vexlan/{name}{key} "
            f"ubuntu@{address} {command} 2>&1")


def without_ssh_notes(answer):
    return [line for line in answer if not line.startswith("Warning: Permanently added")]


def test_construction_logs_in_as_ubuntu(gateway_lab):
    handle = tessaline.ControllerSSH(gateway_lab.controller_host.ip, str(gateway_lab.tb.key_path))
    try:
        assert vars(handle).keys() == {"logger", "public_ip", "key_file", "controller"}
        assert handle.logger.name == "quenmark_testlibs.test_utils.tessaline"
        assert isinstance(handle.controller, tessaline.SSHCmd)
        assert handle.controller.send_command("whoami") == ["ubuntu\n"]
    finally:
        handle.ssh_disconnect()


def test_failed_login_is_logged_and_reconnect_still_answers_true(gateway_lab, tmp_path, records):
    stranger = tmp_path / "stranger"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(stranger)], check=True)
    handle = tessaline.ControllerSSH(gateway_lab.controller_host.ip, str(stranger))
    assert handle.reconnect() is True
    errors = [m for lvl, m in records() if lvl == "ERROR"]
    assert len(errors) == 2 and all(m.startswith("Couldn't SSH into ") for m in errors)
    handle.ssh_disconnect()
    assert ("INFO", "Disconnect SSH Client") not in records()


def test_reconnect_and_disconnect(gateway_lab, records):
    handle = tessaline.ControllerSSH(gateway_lab.controller_host.ip, str(gateway_lab.tb.key_path))
    first = handle.controller.ssh_client
    assert handle.reconnect() is True
    assert handle.controller.ssh_client is not first
    assert handle.controller.send_command("echo again") == ["again\n"]
    handle.ssh_disconnect()
    handle.ssh_disconnect()
    assert [m for _, m in records() if m == "Disconnect SSH Client"] == ["Disconnect SSH Client"]


def test_gateway_command_with_pem_key(gateway_lab, records, sent, own, no_sleep):
    lab = gateway_lab
    answer = lab.handle.send_ssh_gateway_command("spoke1", lab.primary.ip, "ip route")
    # ssh's own messages (a host key met for the first time) join the output.
    assert without_ssh_notes(answer) == lab.routes.ip("route").splitlines(keepends=True)
    assert sent() == [
        ACCESS.format("enable", "spoke1"),
        "ls /var/vexlan/spoke1.pem",
        relay(lab, "'ip route'"),
        ACCESS.format("disable", "spoke1"),
    ]
    assert no_sleep == [5]
    assert own() == [
        "output from controller: \n/var/vexlan/spoke1.pem\n",
        "1 time we try to issue command for gateway",
        "on gateway: spoke1, we need to issue command: ip route",
        " output of the command from gateway: \n" + "".join(answer),
    ]
    assert not lab.controller.access_open("spoke1")


def test_gateway_command_with_key_file_waits_longer(gateway_lab, sent, no_sleep):
    lab = gateway_lab
    answer = lab.handle.send_ssh_gateway_command("azgw", lab.primary.ip, "hostname")
    assert without_ssh_notes(answer) == ["rt-gw\n"]
    assert sent()[2] == relay(lab, "hostname", name="azgw", key=".key")
    assert no_sleep == [20]


def test_whole_command_runs_on_the_gateway(gateway_lab, no_sleep):
    lab = gateway_lab
    answer = lab.handle.send_ssh_gateway_command("spoke1", lab.primary.ip,
                                                 "hostname; hostname | tr a-z A-Z")
    assert without_ssh_notes(answer) == ["rt-gw\n", "RT-GW\n"]


@pytest.fixture
def gateway_key_known(gateway_lab):
    """The controller host has met the gateway's host key before, so that ssh adds no
    note of a first meeting to the output of a silent command."""
    lab = gateway_lab
    lab.controller.tool("gateway_ssh_access", "--enable", "spoke1")
    try:
        met = ssh_from(lab.controller_host, f"ubuntu@{lab.primary.ip}", "true",
                       key="/var/vexlan/spoke1.pem")
        assert met.returncode == 0, met.stderr
    finally:
        lab.controller.tool("gateway_ssh_access", "--disable", "spoke1")


def test_silent_command_is_tried_three_times(gateway_lab, gateway_key_known, records, sent,
                                             no_sleep):
    lab = gateway_lab
    assert lab.handle.send_ssh_gateway_command("spoke1", lab.primary.ip, "true") == []
    assert sent().count(relay(lab, "true")) == 3
    assert sent()[-1] == ACCESS.format("disable", "spoke1")
    assert no_sleep == [5, 5, 5, 5]
    tries = [m for _, m in records() if m.endswith("time we try to issue command for gateway")]
    assert tries == [f"{n} time we try to issue command for gateway" for n in (1, 2, 3)]
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        "we are still not able to access gateway after 3 tries"]
    assert not lab.controller.access_open("spoke1")


def test_ssh_client_error_is_an_answer(gateway_lab, sent, no_sleep):
    """The controller's tool knows no gateway "stranger": its access stays shut, and the
    ssh client's message comes back at the first try."""
    lab = gateway_lab
    answer = lab.handle.send_ssh_gateway_command("stranger", lab.primary.ip, "hostname")
    assert len(answer) >= 1 and "rt-gw" not in "".join(answer)
    assert no_sleep == [20]
    assert len([c for c in sent() if c.startswith("sudo ssh ")]) == 1


def test_counting_variant_leaves_access_alone(gateway_lab, sent, no_sleep):
    lab = gateway_lab
    lab.controller.tool("gateway_ssh_access", "--enable", "spoke1")
    try:
        calls = len(lab.controller.tool_calls())
        answer = lab.handle.send_ssh_gateway_command_with_wc("spoke1", lab.primary.ip, "ip route")
        assert answer == [f"{len(lab.routes.ip('route').splitlines())}\n"]
        assert sent() == ["ls /var/vexlan/spoke1.pem", relay(lab, "'ip route'"),
                          relay(lab, "'ip route' | wc -l")]
        assert len(lab.controller.tool_calls()) == calls
    finally:
        lab.controller.tool("gateway_ssh_access", "--disable", "spoke1")


def test_counting_variant_after_three_silent_tries(gateway_lab, gateway_key_known, records,
                                                  no_sleep):
    lab = gateway_lab
    lab.controller.tool("gateway_ssh_access", "--enable", "spoke1")
    try:
        assert lab.handle.send_ssh_gateway_command_with_wc("spoke1", lab.primary.ip, "true") == []
    finally:
        lab.controller.tool("gateway_ssh_access", "--disable", "spoke1")
    assert ("ERROR", "we are still not able to access gateway after 3 tries") in records()
    assert no_sleep == [5, 5, 5, 5]


def test_counting_variant_counts_an_ssh_message_as_output(gateway_lab, no_sleep):
    """Access closed: the refusal is the first answer, and ssh prints nothing to count."""
    lab = gateway_lab
    answer = lab.handle.send_ssh_gateway_command_with_wc("spoke1", lab.primary.ip, "hostname")
    assert answer == ["0\n"]


def test_access_is_closed_when_an_error_ends_the_command(gateway_lab, monkeypatch, no_sleep):
    lab = gateway_lab
    session = lab.handle.controller
    real_send = session.send_command

    def failing(scmd, timeout=60):
        if scmd.startswith("sudo ssh "):
            raise OSError("connection lost")
        return real_send(scmd)

    monkeypatch.setattr(session, "send_command", failing)
    with pytest.raises(OSError, match="connection lost"):
        lab.handle.send_ssh_gateway_command("spoke1", lab.primary.ip, "hostname")
    assert lab.controller.tool_calls()[-1] == "gateway_ssh_access --disable spoke1"


@pytest.mark.parametrize("name, address, refused", [
    ("spoke1;id", None, "  **Error** refused gateway name 'spoke1;id': not a gateway name"),
    ("../spoke1", None, "  **Error** refused gateway name '../spoke1': not a gateway name"),
    ("-spoke1", None, "  **Error** refused gateway name '-spoke1': not a gateway name"),
    (7, None, "  **Error** refused gateway name 7: not a gateway name"),
    ("spoke1", "$(id)", "  **Error** refused gateway address '$(id)': not an IP address"),
    ("spoke1", "10.0.0.1 -o ProxyCommand=x", "  **Error** refused gateway address "
                                              "'10.0.0.1 -o ProxyCommand=x': not an IP address"),
    ("spoke1", "10.0.0.1\0$(reboot)",
     "  **Error** refused gateway address '10.0.0.1\\x00$(reboot)': not an IP address"),
])
def test_refused_gateway_values(gateway_lab, records, sent, name, address, refused):
    lab = gateway_lab
    address = address or lab.primary.ip
    assert lab.handle.send_ssh_gateway_command(name, address, "hostname") is None
    assert lab.handle.send_ssh_gateway_command_with_wc(name, address, "hostname") is None
    assert [m for lvl, m in records() if lvl == "ERROR"] == [refused, refused]
    assert sent() == []


# -- address blocking ------------------------------------------------------

BLOCKED = "198.51.100.7"


@pytest.fixture
def gateway_input(gateway_lab):
    """The gateway's INPUT rules for BLOCKED, removed again after the test."""
    host = gateway_lab.primary

    def rules():
        return [r for r in host.iptables("-S", "INPUT").stdout.splitlines() if BLOCKED in r]

    yield rules
    for rule in rules():
        host.iptables(*rule.replace("-A INPUT", "-D INPUT", 1).split())


def test_block_and_unblock(gateway_lab, records, gateway_input, no_sleep):
    lab = gateway_lab
    handle = lab.handle
    assert handle.gateway_block_an_address("spoke1", lab.primary.ip, BLOCKED) is True
    assert gateway_input() == [f"-A INPUT -s {BLOCKED}/32 -j DROP"]
    assert ("INFO", f"spoke1 successfully add iptables rule to block {BLOCKED} on this gateway") \
        in records()

    assert handle.gateway_block_an_address("spoke1", lab.primary.ip, BLOCKED) is False
    assert ("WARNING", f"the rule is already there to block {BLOCKED}") in records()
    assert len(gateway_input()) == 1

    assert handle.gateway_delete_block_an_address("spoke1", lab.primary.ip, BLOCKED) is True
    assert gateway_input() == []
    assert ("INFO", f"spoke1 successfully removed the iptables rule to block {BLOCKED}") \
        in records()

    assert handle.gateway_delete_block_an_address("spoke1", lab.primary.ip, BLOCKED) is False
    assert ("WARNING", "can not find rule, nothing to delete") in records()
    assert not [r for r in records() if r[0] == "ERROR"]


def test_unblock_with_a_second_rule_moving_up(gateway_lab, records, gateway_input, no_sleep):
    lab = gateway_lab
    for _ in range(2):
        lab.primary.iptables("-A", "INPUT", "-s", BLOCKED, "-j", "DROP")
    assert lab.handle.gateway_delete_block_an_address("spoke1", lab.primary.ip, BLOCKED) is False
    assert len(gateway_input()) == 1
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        f"spoke1 iptables rule to block {BLOCKED} is not deleted"]


def test_rule_for_one_protocol_is_not_a_block(gateway_lab, gateway_input, no_sleep):
    lab = gateway_lab
    lab.primary.iptables("-A", "INPUT", "-s", BLOCKED, "-p", "tcp", "-j", "DROP")
    assert lab.handle.gateway_delete_block_an_address("spoke1", lab.primary.ip, BLOCKED) is False
    assert lab.handle.gateway_block_an_address("spoke1", lab.primary.ip, BLOCKED) is True
    assert len(gateway_input()) == 2


def test_block_that_does_not_show_is_reported_at_info(gateway_lab, records, monkeypatch,
                                                      no_sleep):
    """A gateway whose add fails: the listing decides, and the failure is not an ERROR."""
    lab = gateway_lab
    session = lab.handle.controller
    real_send = session.send_command

    def refusing_add(scmd, timeout=60):
        return real_send(scmd.replace("iptables -A INPUT", "iptables -A NO_SUCH_CHAIN"))

    monkeypatch.setattr(session, "send_command", refusing_add)
    assert lab.handle.gateway_block_an_address("spoke1", lab.primary.ip, BLOCKED) is False
    assert ("INFO", "iptables rule is not added on spoke1") in records()
    assert not [r for r in records() if r[0] == "ERROR"]


@pytest.mark.parametrize("block_ip", ["10.0.0.1 -j ACCEPT", "10.0.0.0/8", "::1", None])
def test_refused_block_address(gateway_lab, records, sent, block_ip):
    lab = gateway_lab
    for method in (lab.handle.gateway_block_an_address,
                   lab.handle.gateway_delete_block_an_address):
        assert method("spoke1", lab.primary.ip, block_ip) is False
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        f"  **Error** refused address to block {block_ip!r}: not an IPv4 address"] * 2
    assert sent() == []
