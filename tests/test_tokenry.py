"""The cached controller login against the HTTPS controller stand-in.

The caches live for the process, so every case runs its calls in a fresh
interpreter (the stand-in stays in the test process and records the requests).
"""

import inspect
import json
import subprocess
import sys
import textwrap

import pytest

from quenmark_testlibs.bin.lib import tokenry
from testbed.controller_api import ControllerStandIn, Reply, refused_address

LOGGER = "quenmark_testlibs.bin.lib.tokenry"

DRIVER = """
import json, logging, sys

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])

logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)

from quenmark_testlibs.bin.lib import tokenry

IP, USER, PASSWORD = json.loads(sys.argv[1])
outcomes = []

def call(name, *args, **kwargs):
    try:
        outcomes.append({"value": getattr(tokenry, name)(*args, **kwargs)})
    except Exception as error:
        outcomes.append({"error": type(error).__name__, "text": str(error)})

def age(seconds):
    for function in (tokenry.get_quenmark_token, tokenry.get_quenmark_cid):
        function.cache.expire(function.cache.timer() + seconds)

"""


def run_fresh(steps, controller_ip, username, password):
    """Runs the steps in a fresh interpreter; gives the outcome of every call
    and the records logged by the package, and checks that no secret shows."""
    script = DRIVER + textwrap.dedent(steps) + "\nprint(json.dumps([outcomes, records]))\n"
    done = subprocess.run(
        [sys.executable, "-c", script, json.dumps([controller_ip, username, password])],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    outcomes, records = json.loads(done.stdout)
    logged = [(level, message) for name, level, message in records if name.startswith(LOGGER)]
    return outcomes, logged, done.stderr


def assert_no_secret(controller, password, *texts):
    for secret in [*controller.state.secret_values, password]:
        for text in texts:
            assert secret not in text


@pytest.fixture
def user(controller):
    return next(iter(controller.state.users.items()))


@pytest.fixture
def login(controller, user):
    """Runs steps against the stand-in with its real user and password, and
    checks that no secret went into a log line, an error text or stderr."""

    def run(steps, password=None, address=None):
        password = user[1] if password is None else password
        address = address or controller.address
        outcomes, logged, stderr = run_fresh(steps, address, user[0], password)
        errors = [o["text"] for o in outcomes if "error" in o]
        assert_no_secret(controller, password, stderr, *errors, *(m for _, m in logged))
        return outcomes, logged

    return run


def token_request(request):
    return (request.method, request.path, request.query, request.form)


def test_shape_of_the_functions():
    for name in ("get_quenmark_token", "get_quenmark_cid"):
        function = getattr(tokenry, name)
        assert (function.__name__, function.__qualname__, function.__module__) == (
            name,
            name,
            LOGGER,
        )
        assert list(inspect.signature(function).parameters) == [
            "controller_ip",
            "username",
            "password",
        ]
        assert (function.cache.maxsize, function.cache.ttl) == (1, 1200)
    assert tokenry.get_quenmark_token.cache is not tokenry.get_quenmark_cid.cache


def test_login_sends_one_request_pair_for_repeated_calls(controller, user, login):
    outcomes, logged = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_token", IP, USER, PASSWORD)
        """
    )
    assert outcomes == [{"value": controller.state.cid}] * 2 + [
        {"value": controller.state.api_token}
    ]
    assert logged == []
    token, sign_in = controller.requests
    assert token_request(token) == ("GET", "/v2/api", [], [("action", "get_api_token")])
    assert (sign_in.method, sign_in.path, sign_in.query) == ("POST", "/v2/api", [])
    assert sign_in.form == [("action", "login"), ("username", user[0]), ("password", user[1])]
    assert sign_in.header("X-Access-Key") == controller.state.api_token


def test_positional_and_keyword_calls_are_different_keys(controller, login):
    outcomes, _ = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", controller_ip=IP, username=USER, password=PASSWORD)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_token", controller_ip=IP, username=USER, password=PASSWORD)
        """
    )
    assert outcomes == [{"value": controller.state.cid}] * 3 + [
        {"value": controller.state.api_token}
    ]
    # The keyword call still finds the token under its positional key; each
    # change of form replaces the single login entry and sends a new login.
    assert [r.action for r in controller.requests] == [
        "get_api_token",
        "login",
        "login",
        "login",
        "get_api_token",
    ]


def test_other_arguments_replace_the_entry(controller, user, login):
    outcomes, logged = login(
        """
        call("get_quenmark_cid", IP, USER, "wrong")
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", IP, USER, "wrong")
        """
    )
    assert outcomes == [
        {"value": "Login failed"},
        {"value": controller.state.cid},
        {"value": "Login failed"},
    ]
    assert logged == [("INFO", "Login failed")] * 2
    assert [r.action for r in controller.requests] == [
        "get_api_token",
        "login",
        "get_api_token",
        "login",
        "get_api_token",
        "login",
    ]


def test_failed_login_is_logged_and_cached(controller, login):
    outcomes, logged = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        """,
        password="not-the-password",
    )
    assert outcomes == [{"value": "Login failed"}] * 2
    assert logged == [("INFO", "Login failed")]
    assert [r.action for r in controller.requests] == ["get_api_token", "login"]


def test_token_failure_text_goes_to_the_login(controller, login):
    controller.script("get_api_token", Reply.not_json())
    outcomes, logged = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_token", IP, USER, PASSWORD)
        """
    )
    assert outcomes == [{"value": "Login failed"}, {"value": "Failed to acquire token"}]
    assert logged == [("INFO", "Failed to acquire token"), ("INFO", "Login failed")]
    token, sign_in = controller.requests
    assert sign_in.header("X-Access-Key") == "Failed to acquire token"


@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply(status=500, json={"results": {"api_token": "from-a-500"}}), "from-a-500"),
        (Reply(json={"return": True, "results": {"api_token": ""}}), ""),
        (Reply.not_json(), "Failed to acquire token"),
        (Reply(body="", content_type="application/json"), "Failed to acquire token"),
        (Reply(json={"return": False, "reason": "no"}), "Failed to acquire token"),
        (Reply(json={"results": ["api_token"]}), "Failed to acquire token"),
        (Reply(json={"results": {"token": "x"}}), "Failed to acquire token"),
        (Reply(json=["results"]), "Failed to acquire token"),
    ],
)
def test_token_reply_forms(controller, login, reply, expected):
    controller.script("get_api_token", reply)
    outcomes, logged = login('call("get_quenmark_token", IP, USER, PASSWORD)')
    assert outcomes == [{"value": expected}]
    failed = expected == "Failed to acquire token"
    assert logged == ([("INFO", expected)] if failed else [])


@pytest.mark.parametrize(
    "reply",
    [
        Reply(json={"return": True, "results": "authorized"}),
        Reply.not_json(status=502),
        Reply(json="CID"),
    ],
)
def test_login_reply_without_cid(controller, login, reply):
    controller.script("login", reply)
    outcomes, logged = login('call("get_quenmark_cid", IP, USER, PASSWORD)')
    assert outcomes == [{"value": "Login failed"}]
    assert logged == [("INFO", "Login failed")]


@pytest.mark.parametrize("failing", ["get_api_token", "login"])
def test_connection_errors_reach_the_caller_and_are_not_cached(controller, login, failing):
    controller.script(failing, Reply.dropped())
    outcomes, logged = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        """
    )
    assert outcomes[0]["error"] == "ConnectionError"
    assert outcomes[1:] == [{"value": controller.state.cid}] * 2
    assert logged == []
    # A failed login leaves the token it used in the token cache.
    expected = ["get_api_token", "login", "login"]
    if failing == "get_api_token":
        expected = ["get_api_token", "get_api_token", "login"]
    assert [r.action for r in controller.requests] == expected


def test_refused_connection_reaches_the_caller_every_time(login):
    holder, address = refused_address()
    with holder:
        outcomes, logged = login(
            """
            call("get_quenmark_cid", IP, USER, PASSWORD)
            call("get_quenmark_token", IP, USER, PASSWORD)
            call("get_quenmark_token", IP, USER, PASSWORD)
            """,
            address=address,
        )
    assert [o["error"] for o in outcomes] == ["ConnectionError"] * 3
    assert all("Connection refused" in o["text"] for o in outcomes)
    assert logged == []


def test_entries_expire_after_1200_seconds(controller, login):
    outcomes, _ = login(
        """
        call("get_quenmark_cid", IP, USER, PASSWORD)
        age(1199)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        age(1200)
        call("get_quenmark_cid", IP, USER, PASSWORD)
        """
    )
    assert outcomes == [{"value": controller.state.cid}] * 3
    assert [r.action for r in controller.requests] == ["get_api_token", "login"] * 2


def test_read_time_limit_fails_the_call(controller, login):
    controller.script("get_api_token", Reply(delay=30))
    outcomes, logged = login(
        """
        tokenry.READ_TIMEOUT = 0.2
        call("get_quenmark_token", IP, USER, PASSWORD)
        call("get_quenmark_token", IP, USER, PASSWORD)
        """
    )
    assert outcomes[0]["error"] == "ReadTimeout"
    assert outcomes[1] == {"value": controller.state.api_token}
    assert logged == []


def test_untrusted_certificate_fails_the_login(untrusted_credentials, login):
    with ControllerStandIn(untrusted_credentials) as impostor:
        outcomes, logged = login(
            'call("get_quenmark_cid", IP, USER, PASSWORD)', address=impostor.address
        )
        assert impostor.requests == []
    assert outcomes[0]["error"] == "SSLError"
    assert "CERTIFICATE_VERIFY_FAILED" in outcomes[0]["text"]
    assert logged == []


def test_controller_address_must_be_text(controller, login):
    outcomes, _ = login('call("get_quenmark_cid", None, USER, PASSWORD)')
    assert outcomes == [{"error": "TypeError", "text": "controller_ip must be a str, not NoneType"}]
    assert controller.requests == []
