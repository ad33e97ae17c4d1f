"""The controller stand-in itself: the same answers in the test process and as a
separate process, so later tool tests can rely on either."""

import pytest
import requests

from testbed.controller_api import ControllerStandIn, ControllerState, Reply, gateway_record

HA_SPOKE = gateway_record(
    "spoke-a",
    "10.1.0.10",
    "203.0.113.10",
    "10.1.0.0/24",
    "subnet-a",
    hagw_details={"gw_name": "spoke-a-hagw", "private_ip": "10.1.1.10", "public_ip": "203.0.113.11"},
)
HS_SPOKE = gateway_record(
    "spoke-b",
    "10.2.0.10",
    "203.0.113.20",
    "10.2.0.0/24",
    "subnet-b",
    hagw_details=None,
    hagw_details_list=[
        gateway_record("spoke-b-1", "10.2.1.10", "203.0.113.21", "10.2.1.0/24", "subnet-b1")
    ],
)


@pytest.fixture(params=["in-process", "process"])
def stand_in(request, controller_credentials, trust_controller):
    state = ControllerState(gateways=[HA_SPOKE, HS_SPOKE])
    state.script("get_api_token", Reply.dropped())
    state.script("list_vpcs_summary", Reply(status=500, json={"return": False}), Reply.not_json())
    if request.param == "process":
        start = request.getfixturevalue("controller_process")
        yield start(state)
    else:
        with ControllerStandIn(controller_credentials, state) as in_process:
            yield in_process


def test_login_and_listing(stand_in):
    username, password = next(iter(stand_in.state.users.items()))
    url = stand_in.url()
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.get(url, data={"action": "get_api_token"})
    token = requests.get(url, data={"action": "get_api_token"}).json()["results"]["api_token"]
    assert token == stand_in.state.api_token

    def login(key, user, secret):
        form = {"action": "login", "username": user, "password": secret}
        return requests.post(url, headers={"X-Access-Key": key}, data=form).json()

    assert login(token, username, password)["CID"] == stand_in.state.cid
    assert "CID" not in login("Failed to acquire token", username, password)
    assert "CID" not in login(token, username, password + "x")

    listing = {"action": "list_vpcs_summary", "CID": stand_in.state.cid, "gateway_name": "spoke-a"}
    v1 = stand_in.url("/v1/api")
    assert requests.get(v1, params=listing).status_code == 500
    assert requests.get(v1, params=listing).text.startswith("<html>")
    assert requests.get(v1, params=listing).json() == {
        "return": True,
        "results": [HA_SPOKE, HS_SPOKE],
    }
    assert requests.get(v1, params=dict(listing, CID="stale")).json() == {
        "return": False,
        "reason": "CID is invalid or expired.",
    }
    assert requests.get(stand_in.url("/v3/api"), params=listing).status_code == 404

    recorded = stand_in.requests
    assert [(r.method, r.path, r.action) for r in recorded[:4]] == [
        ("GET", "/v2/api", "get_api_token"),
        ("GET", "/v2/api", "get_api_token"),
        ("POST", "/v2/api", "login"),
        ("POST", "/v2/api", "login"),
    ]
    assert recorded[2].header("x-access-key") == token
    assert recorded[5].query == [
        ("action", "list_vpcs_summary"),
        ("CID", stand_in.state.cid),
        ("gateway_name", "spoke-a"),
    ]
    assert len(recorded) == 10
