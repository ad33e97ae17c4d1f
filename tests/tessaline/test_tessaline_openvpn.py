"""OpenVPN client control against a real OpenVPN server host.

The client host has its own PID namespace, so killall and pgrep there see only its
own processes; the server's OpenVPN process lives on another host.
"""

import subprocess
import time

import pytest

from quenmark_testlibs.test_utils.tessaline import SSHCmd
from testbed import unavailable_reason

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

LOG = "/var/log/openvpn.log"
DONE = "Initialization Sequence Completed"


def self_signed(tmp_path, name):
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", f"/CN={name}",
                    "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  str(crt)], check=True, capture_output=True, text=True)
    return key.read_text(), crt.read_text(), fingerprint.stdout.strip().split("=", 1)[1]


@pytest.fixture(scope="module")
def vpn(lab, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("vpn")
    server_key, server_crt, server_fp = self_signed(tmp, "server")
    client_key, client_crt, client_fp = self_signed(tmp, "client")
    server_ip = lab.vpns.address_towards(lab.vpnc)
    tunnel = lab.tb.subnet()
    lab.vpns.write_file("/etc/openvpn/server.key", server_key, 0o600)
    lab.vpns.write_file("/etc/openvpn/server.crt", server_crt)
    lab.vpns.write_file("/etc/openvpn/server.conf", "\n".join([
        "dev tun", "proto udp", f"local {server_ip}", "port 1194", "topology subnet",
        f"server {tunnel.network_address} {tunnel.netmask}", "dh none",
        "cert /etc/openvpn/server.crt", "key /etc/openvpn/server.key",
        "<peer-fingerprint>", client_fp, "</peer-fingerprint>", "verb 3", ""]))
    lab.vpnc.write_file("/etc/openvpn/client.key", client_key, 0o600)
    lab.vpnc.write_file("/etc/openvpn/client.crt", client_crt)
    for name, port in (("client", 1194), ("dead", 1195)):
        lab.vpnc.write_file(f"/etc/openvpn/{name}.conf", "\n".join([
            "client", "dev tun0", "proto udp", f"remote {server_ip} {port}", "nobind",
            "cert /etc/openvpn/client.crt", "key /etc/openvpn/client.key",
            f"peer-fingerprint {server_fp}", "connect-retry 1", "verb 3", ""]))
    server = lab.vpns.popen(["openvpn", "--config", "/etc/openvpn/server.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.vpnc.ip, user="ubuntu", kf=str(lab.tb.key_path))
    yield ssh, server, str(tunnel[1])
    ssh.ssh_disconnect()
    server.terminate()
    server.wait(timeout=10)


@pytest.fixture
def short_sleep(monkeypatch):
    """Waits of the module last at most half a second (killall needs only that)."""
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: real_sleep(min(s, 0.5)))


def wait_for_log(ssh, message, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ssh.verify_by_log(LOG, message):
            return True
        time.sleep(0.5)
    return False


def openvpn_processes(lab):
    return lab.vpnc.run(["pgrep", "-a", "openvpn"], check=False).stdout.splitlines()


def test_client_connects_and_terminates(lab, vpn, records, short_sleep):
    ssh, server, server_tunnel_ip = vpn
    assert ssh.run_openvpn("/etc/openvpn/client.conf") is True
    sent = [t for _, t in records() if t.startswith("send the command ")]
    assert sent == [
        "send the command sudo truncate -s 0 /var/log/openvpn.log to execute via SSH",
        "send the command sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n"
        "sudo openvpn --config /etc/openvpn/client.conf --log /var/log/openvpn.log --daemon &\n"
        " to execute via SSH",
    ]
    assert wait_for_log(ssh, DONE)
    assert ("INFO", f"Found {DONE} in {LOG}") in records()
    assert len(openvpn_processes(lab)) == 1
    assert ssh.ping(server_tunnel_ip, count=2, interval=0.2) is True

    assert ssh.terminate_openvpn() is True
    assert records()[-1] == ("INFO", "All openvpn processes are terminated")
    assert openvpn_processes(lab) == []
    assert server.poll() is None  # the server on its own host kept running


def test_restart_empties_a_stale_log(lab, vpn, short_sleep):
    ssh, _, _ = vpn
    lab.vpnc.write_file(LOG, f"old run: {DONE}\n", 0o600)  # root's file, as openvpn leaves it
    assert ssh.run_openvpn("/etc/openvpn/dead.conf", "") is True
    assert wait_for_log(ssh, "UDPv4 link remote")
    assert ssh.verify_by_log(LOG, DONE) is False
    assert ssh.terminate_openvpn() is True


def test_verify_by_log_of_missing_file(vpn, records):
    ssh, _, _ = vpn
    assert ssh.verify_by_log("/var/log/no-such.log", DONE) is False
    assert records()[-1] == ("INFO", "Failed to find the log")
    assert ("INFO", "send the command sudo cat /var/log/no-such.log to execute via SSH") in records()


@pytest.mark.parametrize("name", ["vpn-notes.log", "vpn notes.log"])
def test_verify_by_log_in_the_home_folder(lab, vpn, records, name):
    """A path that begins with ~/ is read in the login user's home folder."""
    ssh, _, _ = vpn
    home_file = f"/home/ubuntu/{name}"
    lab.vpnc.write_file(home_file, f"old line\n{DONE}\n", 0o600, owner="ubuntu")
    try:
        assert ssh.verify_by_log(f"~/{name}", DONE) is True
        assert records()[-1] == ("INFO", f"Found {DONE} in ~/{name}")
        assert ssh.verify_by_log(f"~/{name}", "not written") is False
    finally:
        lab.vpnc.run(["rm", "-f", home_file])


def test_client_started_from_a_config_in_the_home_folder(lab, vpn, short_sleep):
    ssh, _, server_tunnel_ip = vpn
    config = "/home/ubuntu/client.ovpn"
    lab.vpnc.write_file(config, lab.vpnc.read_file("/etc/openvpn/client.conf"), 0o600,
                        owner="ubuntu")
    try:
        assert ssh.run_openvpn("~/client.ovpn") is True
        assert wait_for_log(ssh, DONE)
        assert ssh.ping(server_tunnel_ip, count=2, interval=0.2) is True
    finally:
        ssh.terminate_openvpn()
        lab.vpnc.run(["rm", "-f", config])
    assert openvpn_processes(lab) == []


def test_terminate_with_nothing_running(lab, vpn, short_sleep):
    ssh, _, _ = vpn
    assert openvpn_processes(lab) == []
    assert ssh.terminate_openvpn() is True


def test_dropped_session(lab, records, short_sleep):
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.vpnc.ip, user="ubuntu", kf=str(lab.tb.key_path))
    ssh.ssh_client.get_transport().close()
    assert ssh.run_openvpn("/etc/openvpn/client.conf") is False
    assert ssh.verify_by_log(LOG, DONE) is None
    assert ssh.terminate_openvpn() is False
    failures = [t for level, t in records() if level == "ERROR"]
    assert len(failures) == 5 and all(t.startswith("Failed to execute the command: SSHException")
                                      for t in failures)
    assert openvpn_processes(lab) == []
