"""Test hosts for the tessaline tests, and helpers to read its log records."""

import logging
from types import SimpleNamespace

import pytest

LOGGER = "quenmark_testlibs.test_utils.tessaline"


@pytest.fixture(scope="session")
def lab(testbed):
    """jump and far (via router) reach each other; private is reachable only from jump;
    closed refuses SSH connections; vpns/vpnc are an OpenVPN server and client."""
    jump = testbed.add_host("ts-jump")
    router = testbed.add_router("ts-router")
    far = testbed.add_host("ts-far")
    private = testbed.add_host("ts-private", mgmt=False)
    closed = testbed.add_host("ts-closed")
    vpns = testbed.add_host("ts-vpns")
    vpnc = testbed.add_host("ts-vpnc", pid_namespace=True)
    testbed.link(jump, router)
    testbed.link(far, router)
    testbed.link(jump, private)
    testbed.link(vpnc, vpns)
    testbed.route_through(router)
    closed.iptables("-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "REJECT",
                    "--reject-with", "tcp-reset")
    return SimpleNamespace(tb=testbed, jump=jump, router=router, far=far, private=private,
                           closed=closed, vpns=vpns, vpnc=vpnc)


@pytest.fixture
def records(caplog):
    """The module's log records, captured from DEBUG up, as (level name, message)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def read():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return read


@pytest.fixture
def no_sleep(monkeypatch):
    """The waits that the code under test asks for, which return at once; the test
    bed's own waits (subprocess polling, paramiko's threads) are neither kept nor cut."""
    from testbed.waits import record_waits

    return record_waits(monkeypatch)


@pytest.fixture(scope="session")
def gateway_lab(testbed):
    """A controller host with its tool, and the gateways it knows: "spoke1" (key
    spoke1.pem) and its HA peer "spoke1-hagw", each on a host of its own with
    programmable routes, and "azgw" (key azgw.key) on the host of spoke1.
    `handle` is a ControllerSSH logged in to the controller host."""
    from quenmark_testlibs.test_utils import tessaline
    from testbed.controller import Controller
    from testbed.gateway_routes import GatewayRoutes

    controller_host = testbed.add_host("rt-ctrl")
    primary = testbed.add_host("rt-gw")
    peer = testbed.add_host("rt-gw-hagw")
    controller = Controller(controller_host)
    controller.add_gateway(primary, "spoke1")
    controller.add_gateway(peer, "spoke1-hagw")
    controller.add_gateway(primary, "azgw", cloud="azure")
    lab = SimpleNamespace(
        tb=testbed,
        controller=controller,
        controller_host=controller_host,
        primary=primary,
        peer=peer,
        routes=GatewayRoutes(primary),
        peer_routes=GatewayRoutes(peer),
        handle=tessaline.ControllerSSH(controller_host.ip, str(testbed.key_path)),
    )
    yield lab
    lab.handle.ssh_disconnect()


@pytest.fixture
def sent(records):
    """The commands that SSHCmd.send_command ran so far, in order."""
    prefix, suffix = "send the command ", " to execute via SSH"

    def read():
        return [m[len(prefix):-len(suffix)] for _, m in records() if m.startswith(prefix)]

    return read


@pytest.fixture
def own(records):
    """The log lines other than those of SSHCmd.send_command, optionally of one level."""

    def read(level=None):
        return [m for lvl, m in records()
                if (level is None or lvl == level)
                and not m.startswith(("send the command ", "stdout.readlines: "))]

    return read
