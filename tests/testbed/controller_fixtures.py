"""pytest fixtures for the controller REST API stand-in (loaded by tests/conftest.py).

Every session has its own certificate authority; the fixtures point
``REQUESTS_CA_BUNDLE`` at it, so clients verify the stand-in's certificate
exactly as they would the controller's.
"""

import pytest

from .cert_authority import CertAuthority
from .controller_api import ControllerProcess, ControllerStandIn, ControllerState


@pytest.fixture(scope="session")
def controller_credentials(tmp_path_factory):
    """Server certificate for 127.0.0.1 from the session's test authority."""
    return CertAuthority(tmp_path_factory.mktemp("controller-ca")).issue_server()


@pytest.fixture(scope="session")
def untrusted_credentials(tmp_path_factory):
    """Server certificate for 127.0.0.1 from an authority no client trusts."""
    authority = CertAuthority(tmp_path_factory.mktemp("untrusted-ca"), name="untrusted authority")
    return authority.issue_server()


@pytest.fixture
def trust_controller(monkeypatch, controller_credentials):
    """Makes requests (in this process and in processes it starts) trust the
    session's test authority alone."""
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(controller_credentials.ca_file))
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    return controller_credentials.ca_file


@pytest.fixture
def controller(trust_controller, controller_credentials):
    """A fresh stand-in in this process; script it and read its requests."""
    with ControllerStandIn(controller_credentials) as stand_in:
        yield stand_in


@pytest.fixture
def controller_process(trust_controller, controller_credentials, tmp_path):
    """Starts the stand-in as a separate process with the given state (default:
    a fresh one); every process started is stopped at the end of the test."""
    started = []

    def start(state=None):
        folder = tmp_path / f"controller-{len(started)}"
        process = ControllerProcess(controller_credentials, folder, state or ControllerState())
        started.append(process)
        return process

    yield start
    for process in started:
        process.stop()
