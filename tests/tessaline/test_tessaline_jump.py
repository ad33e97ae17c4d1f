"""Commands and probes on a private host reached only through a jump host."""

import pytest

from quenmark_testlibs.test_utils import tessaline
from quenmark_testlibs.test_utils.tessaline import PrivateTestEC2
from testbed import unavailable_reason

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

Handle = tessaline.TestEC2
REJECT_ICMP = ("-p", "icmp", "--icmp-type", "echo-request", "-j", "REJECT")


@pytest.fixture(scope="module")
def private_ip(lab):
    return lab.private.address_towards(lab.jump)


@pytest.fixture(scope="module")
def jump_handle(lab, private_ip):
    handle = Handle(lab.jump.ip, lab.jump.address_towards(lab.private), kf=str(lab.tb.key_path))
    # First contact: the jump host's ssh accepts and remembers the private host's key.
    first = handle.ssh.send_ssh_cmd_to_private_vm(private_ip, "hostname")
    assert first[0].startswith(f"Warning: Permanently added '{private_ip}' (ED25519)")
    assert first[1:] == ["ts-private\n"]
    yield handle
    handle.close_ssh_connect()


def test_changed_key_of_private_host_is_refused(lab, jump_handle, private_ip):
    lab.private.rekey()
    out = jump_handle.ssh.send_ssh_cmd_to_private_vm(private_ip, "hostname")
    assert "ts-private\n" not in out
    assert any("REMOTE HOST IDENTIFICATION HAS CHANGED" in line for line in out)
    lab.jump.run(["runuser", "-u", "ubuntu", "--", "ssh-keygen", "-R", private_ip])
    again = jump_handle.ssh.send_ssh_cmd_to_private_vm(private_ip, "hostname")
    assert again[-1] == "ts-private\n"


def test_private_host_is_not_reachable_directly(lab, private_ip):
    assert lab.jump.run(["ping", "-c", "1", "-W", "1", private_ip], check=False).returncode == 0
    assert lab.far.run(["ping", "-c", "1", "-W", "1", private_ip], check=False).returncode != 0


@pytest.mark.parametrize(
    "cmd, expected",
    [
        ("hostname", ["ts-private\n"]),
        ("hostname | tr a-z A-Z", ["TS-PRIVATE\n"]),
        ("hostname; whoami", ["ts-private\n", "ubuntu\n"]),
        ("echo \"it's $(hostname)\" 2>/dev/null", ["it's ts-private\n"]),
        ("ls /no-such-file", ["ls: cannot access '/no-such-file': No such file or directory\n"]),
    ],
)
def test_command_runs_whole_on_the_private_host(jump_handle, private_ip, records, cmd, expected):
    assert jump_handle.ssh.send_ssh_cmd_to_private_vm(private_ip, cmd) == expected
    sent = records()[0][1]
    assert sent.startswith(f"send the command ssh -o StrictHostKeyChecking=accept-new "
                           f"ubuntu@{private_ip} ")
    assert sent.endswith(" 2>&1 to execute via SSH")
    assert records()[-1] == ("INFO", " output of the command from private vm:\n"
                                     + "".join(expected))


def test_redirection_lands_on_the_private_host(lab, jump_handle, private_ip):
    jump_handle.ssh.send_ssh_cmd_to_private_vm(private_ip, "hostname > /tmp/where")
    assert lab.private.path("/tmp/where").read_text() == "ts-private\n"
    assert not lab.jump.path("/tmp/where").exists()


def test_unreachable_private_host(jump_handle):
    out = jump_handle.ssh.send_ssh_cmd_to_private_vm("192.0.2.123", "hostname")
    assert len(out) == 1 and "192.0.2.123" in out[0]


def test_private_handle(lab, jump_handle, private_ip, records):
    private = PrivateTestEC2(jump_handle, private_ip, user="tester", descr="db")
    assert private.public_ip is None
    assert repr(private) == f"PrivateTestEC2({jump_handle!r}, {private_ip}, db)"
    assert private.send_command("whoami") == "['tester\\n']"
    target = lab.jump.address_towards(lab.private)
    assert private.ping(target, count=2, interval=0.2) is True
    debug = [t for level, t in records() if level == "DEBUG"]
    assert debug[0] == f"ping target {target} 1 time"
    assert debug[1] == (f"exec ping cmd for private instance {private_ip}: "
                        f"ping {target} -s 56 -c 2 -i 0.2")
    with_user = [t for _, t in records() if t.startswith("send the command ssh ")]
    assert all(f" tester@{private_ip} " in t for t in with_user)


def test_private_ping_retries_then_fails(lab, jump_handle, private_ip, records):
    private = PrivateTestEC2(jump_handle, private_ip)
    target = lab.jump.address_towards(lab.private)
    lab.jump.iptables("-I", "INPUT", *REJECT_ICMP)
    try:
        assert private.ping(target, count=2, interval=0.2, wait=1, retry=2) is False
    finally:
        lab.jump.iptables("-D", "INPUT", *REJECT_ICMP)
    attempts = [t for level, t in records() if t.startswith("ping target ")]
    assert attempts == [f"ping target {target} 1 time", f"ping target {target} 2 time"]


@pytest.mark.parametrize("user", ["ubuntu", "tester"])
def test_nping_from_private_host(lab, jump_handle, private_ip, records, user):
    target = lab.jump.address_towards(lab.private)
    ssh = jump_handle.ssh
    if user == "ubuntu":
        assert ssh.help_test_nping_from_private_vm(private_ip, target, "tcp", 22, count=2) is True
    else:  # tester has no sudo: nping does not run, and the probe fails
        assert ssh.help_test_nping_from_private_vm(private_ip, target, "tcp", 22, count=2,
                                                   user=user) is False
    assert (f"exec nping cmd for private instance {private_ip}: sudo nping -c 2 --tcp -p 22 "
            f"{target}") in [t for _, t in records()]
    assert f" {user}@{private_ip} " in records()[1][1]


def test_jump_probes_fail_on_short_output(jump_handle):
    ssh = jump_handle.ssh
    assert ssh.help_test_ping_from_private_vm("192.0.2.123", "10.0.0.1", wait=1) is False


def test_interface_address(lab, jump_handle, records):
    out = jump_handle.ssh.get_vm_private_ip("eth0")
    assert len(out) == 1 and out[0].startswith(lab.jump.address_towards(lab.router))
    assert not out[0].endswith("\n")
    assert records()[-1] == ("INFO", "Output of the command from VM:\n" + out[0])
    assert jump_handle.ssh.get_vm_private_ip("nosuch0") == []
    assert jump_handle.ssh.get_vm_private_ip("eth0; touch /tmp/hit") == []
    assert not lab.jump.path("/tmp/hit").exists()
