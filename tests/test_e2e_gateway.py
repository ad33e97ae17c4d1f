"""E2ETest.verify_traffic_source_ip_from_qmk_gw on real hosts: a capture on a
gateway, reached through the controller host.

The site: the gateway forwards a private sender's pings to a test address on
its eth0 side and translates their source to its eth0 address. The controller
host reaches the gateway at that address, with the gateway's key file, once
its tool has opened the gateway's SSH access.
"""

import logging

import pytest

from testbed import unavailable_reason
from testbed.controller import Controller, ssh_from
from testbed.nat import NatRouter, link_subnet
from testbed.waits import record_waits

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

LOGGER = "quenmark_testlibs.test_utils.tessaline"


@pytest.fixture(scope="module")
def site(testbed):
    controller_host = testbed.add_host("e2e-ctrl")
    gateway = testbed.add_router("e2e-gw")
    outside = testbed.add_host("e2e-outside", mgmt=False)
    private = testbed.add_host("e2e-private")
    testbed.link(gateway, outside)  # the gateway's eth0
    testbed.link(gateway, private)
    testbed.link(controller_host, gateway)
    testbed.route_through(gateway)
    gateway_ip = gateway.address_towards(outside)
    NatRouter(gateway).translate_sources(link_subnet(private, gateway), gateway_ip, "eth0")

    controller = Controller(controller_host)
    controller.add_gateway(gateway, "gw-east")
    controller.add_gateway(gateway, "gw-west", cloud="azure")
    key = str(testbed.key_path)
    machines = {
        "contr": tessaline.TestEC2(controller_host.ip, controller_host.address_towards(gateway),
                                   kf=key, descr="controller"),
        "private": tessaline.TestEC2(private.ip, private.address_towards(gateway), kf=key),
    }
    yield {
        "controller": controller,
        "gateway_host": gateway,
        "gateway_ip": gateway_ip,
        "test_ip": outside.address_towards(gateway),
        **machines,
    }
    for machine in machines.values():
        machine.close_ssh_connect()


@pytest.fixture
def log(caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.pauses = record_waits(monkeypatch)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def sent_commands(caplog):
    prefix, suffix = "send the command ", " to execute via SSH"
    return [m[len(prefix):-len(suffix)] for m in messages(caplog) if m.startswith(prefix)]


def check(site, expected=None, **overrides):
    arguments = {
        "private_ec2": site["private"],
        "contr_ec2": site["contr"],
        "gw_name": "gw-east",
        "gw_public_ip": site["gateway_ip"],
        "test_ip": site["test_ip"],
        "expect_source_ip": expected or site["gateway_ip"],
        **overrides,
    }
    return tessaline.E2ETest().verify_traffic_source_ip_from_qmk_gw(**arguments)


def access_calls(site, since):
    return site["controller"].tool_calls()[since:]


def test_translated_source_seen_on_the_gateway(site, log, monkeypatch):
    calls = len(site["controller"].tool_calls())
    client = site["contr"].ssh.ssh_client
    executed = []

    def exec_command(command, *args, **kwargs):
        executed.append((command, args, kwargs, list(log.pauses)))
        return real_exec(command, *args, **kwargs)

    real_exec = client.exec_command
    monkeypatch.setattr(client, "exec_command", exec_command)
    assert check(site) is True
    relay = ("sudo ssh -o StrictHostKeyChecking=accept-new -i /var/vexlan/gw-east.pem ubuntu@"
             + site["gateway_ip"] + " ")
    # The read-back: the line feed ends the remote command before " 2>&1", no time limit,
    # and the pause of 3 s comes after it.
    read_back = [(args, kwargs, pauses) for command, args, kwargs, pauses in executed
                 if command == relay + "cat snat_single_ip1\n 2>&1"]
    assert len(read_back) == 1 and read_back[0][:2] == ((), {})
    assert 3 not in read_back[0][2] and log.pauses[-1] == 3

    gw_ip = site["gateway_ip"]
    assert sent_commands(log) == [
        "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --enable gw-east",
        "sudo ssh -o StrictHostKeyChecking=accept-new -i /var/vexlan/gw-east.pem ubuntu@"
        + gw_ip + ' "sudo tcpdump -c 3 -ni eth0 icmp &> snat_single_ip1 &" 2>&1',
        "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --disable gw-east",
    ]
    infos = [m for m in messages(log, logging.INFO)
             if not m.startswith(("send the command ", "stdout.readlines: "))]
    assert infos[0] == "setup tcpdump on target ec2"
    assert infos[1] == "verify from target that ping packet source ip should be: " + gw_ip
    assert infos[2].startswith("tcpdump output:\n")
    assert f"IP {gw_ip} > {site['test_ip']}: ICMP echo request" in infos[2]
    assert infos[3:] == ["private vm's internet packet sent with expect source ip"]
    assert not messages(log, logging.ERROR)
    assert 3 in log.pauses
    assert access_calls(site, calls) == [
        "gateway_ssh_access --enable gw-east", "gateway_ssh_access --disable gw-east"]
    assert not site["controller"].access_open("gw-east")


def test_untranslated_source_expected_fails(site, log):
    private_ip = site["private"].private_ip
    assert check(site, expected=private_ip) is False
    assert messages(log, logging.ERROR) == [
        f"source ip is not {private_ip}!",
        f"destination ip is not {site['test_ip']}!",
    ]
    assert sent_commands(log)[-1] == "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --disable gw-east"
    assert not site["controller"].access_open("gw-east")


@pytest.mark.parametrize("name, cloud_type, result", [
    ("gw-west", "azure", True),
    ("gw-west", "Azure", False),  # looks for gw-west.pem, which the controller lacks
    ("gw-west", "aws", False),
])
def test_key_file_suffix_follows_the_cloud(site, log, name, cloud_type, result):
    assert check(site, gw_name=name, cloud_type=cloud_type) is result
    suffix = ".key" if cloud_type == "azure" else ".pem"
    assert f"-i /var/vexlan/{name}{suffix} " in sent_commands(log)[1]
    if not result:
        assert messages(log, logging.ERROR) == [f"tcpdump is not listening on gateway {name}"]


@pytest.mark.parametrize("name, eth_number", [
    ("gw-east", "eth9"),       # no such interface on the gateway
    ("gw-north", "eth0"),      # a gateway that the controller does not know
])
def test_capture_that_never_listens_closes_access(site, log, name, eth_number):
    calls = len(site["controller"].tool_calls())
    assert check(site, gw_name=name, eth_number=eth_number) is False
    assert messages(log, logging.ERROR) == [f"tcpdump is not listening on gateway {name}"]
    assert 0 < sum(log.pauses) <= 10
    assert access_calls(site, calls) == [
        f"gateway_ssh_access --enable {name}", f"gateway_ssh_access --disable {name}"]
    assert not site["controller"].access_open("gw-east")


class Sender:
    """A sending machine whose ping fails, or raises."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def ping(self, target_ip, **settings):
        self.calls.append((target_ip, settings))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_failing_ping_closes_access_without_reading_back(site, log):
    sender = Sender(False)
    calls = len(site["controller"].tool_calls())
    assert check(site, private_ec2=sender) is False
    assert sender.calls == [(site["test_ip"], {"count": 15, "retry": 2, "loss_rate": 0})]
    assert messages(log, logging.ERROR) == ["can not ping target ec2"]
    assert not any(m.startswith(("verify from target", "tcpdump output:")) for m in messages(log))
    assert access_calls(site, calls) == [
        "gateway_ssh_access --enable gw-east", "gateway_ssh_access --disable gw-east"]


def test_error_during_the_check_still_closes_access(site, log):
    calls = len(site["controller"].tool_calls())
    with pytest.raises(RuntimeError, match="sender gone"):
        check(site, private_ec2=Sender(RuntimeError("sender gone")))
    assert access_calls(site, calls)[-1] == "gateway_ssh_access --disable gw-east"
    assert not site["controller"].access_open("gw-east")


@pytest.mark.parametrize("field, value", [
    ("gw_name", "../../etc/passwd"),
    ("gw_name", "gw;reboot"),
    ("gw_name", "gw..east"),
    ("gw_name", ""),
    ("gw_public_ip", "10.0.0.1 -o ProxyCommand=x"),
    ("test_ip", "example.com"),
    ("expect_source_ip", "10.0.0.*"),
    ("eth_number", "eth0 icmp; reboot"),
])
def test_refused_values_send_nothing(site, log, field, value):
    sender = Sender(True)
    calls = len(site["controller"].tool_calls())
    assert check(site, private_ec2=sender, **{field: value}) is False
    assert len(messages(log, logging.ERROR)) == 1
    assert value in messages(log, logging.ERROR)[0] or value == ""
    assert sent_commands(log) == [] and sender.calls == []
    assert access_calls(site, calls) == []


# -- the controller and gateway hosts themselves ----------------------------

def test_controller_tool_opens_and_closes_gateway_access(site):
    controller, gateway_ip = site["controller"], site["gateway_ip"]
    host = controller.host
    login = ["ubuntu@" + gateway_ip, "hostname"]
    assert ssh_from(host, *login, key="/var/vexlan/gw-east.pem").returncode != 0
    assert controller.tool("gateway_ssh_access", "--enable", "gw-east").returncode == 0
    try:
        opened = ssh_from(host, *login, key="/var/vexlan/gw-east.pem")
        assert (opened.returncode, opened.stdout) == (0, "e2e-gw\n")
        # Root on the controller has no key of its own: only the gateway key logs in.
        assert ssh_from(host, *login).returncode != 0
    finally:
        assert controller.tool("gateway_ssh_access", "--disable", "gw-east").returncode == 0
    assert ssh_from(host, *login, key="/var/vexlan/gw-east.pem").returncode != 0


@pytest.mark.parametrize("args", [
    ("gateway_ssh_access", "--enable", "gw-north"),
    ("gateway_ssh_access", "--enable", "../gw-east"),
    ("gateway_ssh_access", "--open", "gw-east"),
    ("gateway_ssh_access",),
])
def test_controller_tool_refuses_unknown_calls(site, args):
    controller = site["controller"]
    result = controller.tool(*args)
    assert result.returncode != 0 and result.stderr
    assert controller.tool_calls()[-1] == " ".join(args)
    assert not controller.access_open("gw-east")


def test_controller_files(site):
    host = site["controller"].host
    listing = host.run("stat -c '%a %U %n' /var/vexlan/*; ls /etc/localgateway").stdout.split("\n")
    assert listing[:2] == ["600 root /var/vexlan/gw-east.pem", "600 root /var/vexlan/gw-west.key"]
    assert listing[2:4] == ["gw-east-vpc_name_region.txt", "gw-west-vpc_name_region.txt"]
    as_ubuntu = host.run(["su", "ubuntu", "-c", "ls /var/vexlan/gw-east.pem; cat /var/vexlan/gw-east.pem"],
                         check=False)
    assert as_ubuntu.stdout == "/var/vexlan/gw-east.pem\n" and "Permission denied" in as_ubuntu.stderr
