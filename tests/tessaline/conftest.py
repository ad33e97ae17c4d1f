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
    """time.sleep that returns at once, and the list of the waits asked for."""
    import time

    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits
