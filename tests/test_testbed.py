"""The namespace test hosts themselves: logins, links, routing, isolation, teardown."""

import subprocess
from pathlib import Path

import paramiko
import pytest

from testbed import Testbed, unavailable_reason

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))


@pytest.fixture(scope="module")
def net(testbed):
    alpha = testbed.add_host("tb-alpha")
    router = testbed.add_router("tb-router")
    beta = testbed.add_host("tb-beta")
    hidden = testbed.add_host("tb-hidden", mgmt=False)
    loner = testbed.add_host("tb-loner", pid_namespace=True)
    testbed.link(alpha, router)
    testbed.link(beta, router)
    testbed.link(alpha, hidden)
    testbed.route_through(router)
    return {"alpha": alpha, "router": router, "beta": beta, "hidden": hidden, "loner": loner}


def _client(host, user, **creds):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect(host.ip, username=user, timeout=10, allow_agent=False, look_for_keys=False,
                   **creds)
    return client


def _exec(client, cmd):
    _, out, err = client.exec_command(cmd, timeout=30)
    status = out.channel.recv_exit_status()
    return status, out.read().decode(), err.read().decode()


@pytest.mark.parametrize(
    "user, way, sudo_ok",
    [("ubuntu", "key", True), ("ubuntu", "password", True), ("tester", "key", False),
     ("tester", "password", False)],
)
def test_login_and_sudo(testbed, net, user, way, sudo_ok):
    creds = ({"key_filename": str(testbed.key_path)} if way == "key"
             else {"password": testbed.password})
    with _client(net["alpha"], user, **creds) as client:
        status, out, _ = _exec(client, "whoami; echo $SHELL; hostname; sudo -n true")
        assert out.split()[:3] == [user, "/bin/bash", "tb-alpha"]
        assert (status == 0) is sudo_ok


def test_wrong_password_is_refused(testbed, net):
    with pytest.raises(paramiko.AuthenticationException):
        _client(net["beta"], "ubuntu", password=testbed.password + "x")


def test_router_forwards_between_subnets(net):
    target = net["beta"].link_addresses()[0]
    out = net["alpha"].run(["ping", "-c", "2", "-i", "0.2", "-W", "2", target]).stdout
    assert " 0% packet loss" in out


def test_hidden_host_only_through_its_neighbour(testbed, net):
    hidden_ip = net["hidden"].address_towards(net["alpha"])
    with pytest.raises(AttributeError):
        net["hidden"].ip
    with _client(net["alpha"], "ubuntu", key_filename=str(testbed.key_path)) as client:
        status, out, err = _exec(
            client, f"ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes {hidden_ip} hostname"
        )
        assert (status, out.strip()) == (0, "tb-hidden"), err
    reach = subprocess.run(["ping", "-c", "1", "-W", "1", hidden_ip], capture_output=True)
    assert reach.returncode != 0


def test_files_are_per_host(net):
    net["alpha"].write_file("/etc/qmk-marker", "alpha\n")
    assert not Path("/etc/qmk-marker").exists()
    assert net["beta"].run(["test", "-e", "/etc/qmk-marker"], check=False).returncode == 1
    net["alpha"].write_file("/home/ubuntu/note", "hi", owner="ubuntu")
    assert net["alpha"].path("/home/ubuntu/note").read_text() == "hi"
    assert net["alpha"].run(["stat", "-c", "%U", "/home/ubuntu/note"]).stdout.strip() == "ubuntu"


def test_pid_namespace_sees_only_its_own_processes(net):
    seen = net["loner"].run(["pgrep", "-a", "."]).stdout.splitlines()
    assert all("sshd" in line or "pgrep" in line for line in seen), seen
    assert any(line.startswith("1 ") for line in seen)


def test_teardown_leaves_nothing():
    with Testbed() as tb:
        a = tb.add_host("a", pid_namespace=True)
        b = tb.add_host("b")
        tb.link(a, b)
        sleeper = b.popen(["sleep", "600"])
        a.run("sleep 600 >/dev/null 2>&1 &")
        pids = a.pids() + b.pids()
        names = [h.netns for h in (a, b)]
        devs = list(tb._root_devs)
        workdir = tb.workdir
    sleeper.wait(timeout=5)
    assert len(pids) >= 4
    assert not [p for p in pids if Path(f"/proc/{p}").exists()]
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert not [n for n in names if n in netns]
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    assert not [d for d in devs if f" {d}:" in links or f" {d}@" in links]
    assert not workdir.exists()
