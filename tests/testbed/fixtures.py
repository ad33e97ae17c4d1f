"""pytest fixtures for namespace test hosts (loaded by tests/conftest.py)."""

import pytest

from .core import Testbed, TestbedUnavailable, sweep_stale, unavailable_reason


@pytest.fixture(scope="session")
def testbed():
    """One test bed per test session; modules add the hosts they need.

    Skips (with the reason) where namespaces, root or the tools are missing.
    """
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    sweep_stale()
    try:
        tb = Testbed()
    except TestbedUnavailable as exc:
        pytest.skip(str(exc))
    with tb:
        yield tb
