"""_send_quenmark_api against the HTTPS controller stand-in."""

import inspect
import ipaddress
import logging
import time
from urllib.parse import urlsplit

import pytest
import requests

from quenmark_testlibs.bin.lib import wirecall
from quenmark_testlibs.bin.lib.qmk_except import QuenmarkException
from quenmark_testlibs.bin.lib.wirecall import _send_quenmark_api
from testbed.controller_api import ControllerStandIn, Reply, refused_address

LOGGER = "quenmark_testlibs.bin.lib.wirecall"
TAG = "qmk-migration-function---"
RETRIES_EXHAUSTED = (
    "ERROR: Failed to invoke Quenmark API. Max retry exceeded. "
    "The following includes all retry responses: "
)
NOT_RESPONDING = "WARNING: Oops, it looks like the server is not responding..."
NOT_FOUND = "ERROR: Oops, 404 Not Found. Please check your URL or route path..."


def wait_block(i, prefix=TAG):
    return [
        prefix + "START: Wait until retry",
        prefix + f"    i == {i}",
        prefix + f"    Wait for: {2 ** i} second(s) until next retry",
        prefix + "ENDED: Wait until retry  \n\n",
    ]


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces time.sleep and records the waits asked for."""
    asked = []
    monkeypatch.setattr(time, "sleep", asked.append)
    return asked


@pytest.fixture
def lines(caplog):
    """The messages the module logs, in order; every one must be INFO."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def messages():
        records = [r for r in caplog.records if r.name == LOGGER]
        assert {r.levelno for r in records} <= {logging.INFO}
        return [r.getMessage() for r in records]

    return messages


@pytest.fixture(autouse=True)
def no_secret_logged(caplog, controller):
    yield
    for secret in controller.state.secret_values:
        assert secret not in caplog.text


def summary_fields(controller, **changes):
    fields = {
        "action": "list_vpcs_summary",
        "CID": controller.state.cid,
        "account_name": "",
        "orx_gw_only": "no",
        "gateway_name": None,
    }
    fields.update(changes)
    return fields


def assert_no_secret(text, controller):
    for secret in controller.state.secret_values:
        assert secret not in text


def test_shape_of_the_function():
    signature = inspect.signature(_send_quenmark_api)
    assert list(signature.parameters) == [
        "api_endpoint_url",
        "request_method",
        "payload",
        "headers",
        "retry_count",
        "keyword_for_log",
        "indent",
    ]
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values()
    )
    url, method, payload, headers, retry_count, keyword, indent = _send_quenmark_api.__defaults__
    assert (method, payload, headers, retry_count, keyword, indent) == (
        "POST", {}, None, 5, TAG, ""
    )
    parts = urlsplit(url)
    assert (parts.scheme, parts.path) == ("https", "/v1/api")
    assert ipaddress.ip_address(parts.hostname) in ipaddress.ip_network("192.0.2.0/24")
    assert _send_quenmark_api.__qualname__ == "_send_quenmark_api"
    assert _send_quenmark_api.__module__ == LOGGER


def test_first_reply_200_is_returned_and_nothing_logged(controller, sleeps, lines):
    controller.state.gateways = [{"gw_name": "spoke-a"}]
    payload = summary_fields(controller)
    reply = _send_quenmark_api(
        api_endpoint_url=controller.url("/v1/api"),
        request_method="GET",
        payload=payload,
        keyword_for_log=TAG,
        indent="    ",
    )
    assert isinstance(reply, requests.Response)
    assert reply.json() == {"return": True, "results": [{"gw_name": "spoke-a"}]}
    assert lines() == [] and sleeps == []
    assert payload == summary_fields(controller)
    (request,) = controller.requests
    assert (request.method, request.path, request.form) == ("GET", "/v1/api", [])
    assert request.query == [
        ("action", "list_vpcs_summary"),
        ("CID", controller.state.cid),
        ("account_name", ""),
        ("orx_gw_only", "no"),
    ]


@pytest.mark.parametrize(
    "statuses, retry_count, waits, returned",
    [
        ([200], 5, [], True),
        ([500, 500, 200], 5, [1, 2], True),
        ([503, 200], 2, [1], True),
        ([500], 1, [], False),
        ([404] * 5, 5, [1, 2, 4, 8], False),
        ([500, 404, 502], 3, [1, 2], False),
    ],
)
def test_status_sequences(controller, sleeps, lines, statuses, retry_count, waits, returned):
    controller.script("*", *(Reply(status=s, json={"return": s == 200}) for s in statuses))
    call = lambda: _send_quenmark_api(  # noqa: E731
        api_endpoint_url=controller.url("/v1/api"),
        request_method="GET",
        payload=summary_fields(controller),
        retry_count=retry_count,
        indent="  ",
    )
    expected_lines = []
    for i, status in enumerate(statuses[:-1]):
        if status == 404:
            expected_lines.append("  " + TAG + NOT_FOUND)
        expected_lines += wait_block(i, "  " + TAG)
    if statuses[-1] == 404:
        expected_lines.append("  " + TAG + NOT_FOUND)

    if returned:
        assert call().status_code == 200
    else:
        with pytest.raises(QuenmarkException) as raised:
            call()
        listed = ", ".join(f"<Response [{s}]>" for s in statuses)
        assert raised.value.message == RETRIES_EXHAUSTED + f"[{listed}]"
    assert sleeps == waits
    assert lines() == expected_lines
    assert len(controller.requests) == len(statuses)


def test_refused_connections_are_retried_and_listed_with_the_cid_masked(controller, sleeps, lines):
    holder, address = refused_address()
    with holder:
        with pytest.raises(QuenmarkException) as raised:
            _send_quenmark_api(
                api_endpoint_url=f"https://{address}/v1/api",
                request_method="GET",
                payload=summary_fields(controller),
            )
    expected = []
    for i in range(5):
        expected.append(TAG + NOT_RESPONDING)
        expected += wait_block(i) if i < 4 else []
    assert lines() == expected
    assert sleeps == [1, 2, 4, 8]
    message = raised.value.message
    assert message.startswith(RETRIES_EXHAUSTED + "[")
    assert message.count("Connection refused") == 5
    assert message.count("CID=********") == 5
    assert_no_secret(message, controller)
    assert_no_secret(str(raised.value), controller)


def test_404_line_stands_after_a_failed_connection(controller, sleeps, lines):
    controller.script("*", Reply(status=404), Reply.dropped())
    with pytest.raises(QuenmarkException) as raised:
        _send_quenmark_api(
            api_endpoint_url=controller.url("/v1/api"),
            request_method="GET",
            payload=summary_fields(controller),
            retry_count=2,
        )
    assert lines() == [TAG + NOT_FOUND, *wait_block(0), TAG + NOT_RESPONDING, TAG + NOT_FOUND]
    assert sleeps == [1]
    assert raised.value.message.startswith(RETRIES_EXHAUSTED + "[<Response [404]>, ")
    assert "Connection aborted." in raised.value.message


@pytest.mark.parametrize(
    "request_method, sent_as, fields_in",
    [("GET", "GET", "query"), ("get", "GET", "query"), ("POST", "POST", "form"),
     ("Post", "POST", "form")],
)
def test_fields_and_headers_by_method(
    controller, monkeypatch, request_method, sent_as, fields_in
):
    time_limits = []
    real = getattr(requests, sent_as.lower())

    def recording(*args, **kwargs):
        time_limits.append(kwargs.get("timeout"))
        return real(*args, **kwargs)

    monkeypatch.setattr(requests, sent_as.lower(), recording)
    reply = _send_quenmark_api(
        api_endpoint_url=controller.url("/v2/api"),
        request_method=request_method,
        payload={"action": "get_api_token", "skipped": None, "note": "a b&c"},
        headers={"X-Test-Header": "sent"},
    )
    assert reply.json()["results"]["api_token"] == controller.state.api_token
    (request,) = controller.requests
    assert request.method == sent_as
    assert getattr(request, fields_in) == [("action", "get_api_token"), ("note", "a b&c")]
    assert request.header("X-Test-Header") == ("sent" if sent_as == "POST" else None)
    assert time_limits == [(wirecall.CONNECT_TIMEOUT, wirecall.READ_TIMEOUT)]


@pytest.mark.parametrize("request_method", ["GET", "POST"])
def test_omitted_payload_sends_no_fields_and_default_stays_empty(controller, request_method):
    reply = _send_quenmark_api(controller.url(), request_method)
    assert reply.json() == {"return": False, "reason": "Valid action required."}
    (request,) = controller.requests
    assert (request.query, request.form, request.body) == ([], [], "")
    assert request.header("X-Access-Key") is None
    assert _send_quenmark_api.__defaults__[2] == {}


def test_post_without_headers_sends_none_of_ours(controller):
    _send_quenmark_api(controller.url(), "POST", {"action": "get_api_token"})
    (request,) = controller.requests
    assert request.header("X-Test-Header") is None and request.header("X-Access-Key") is None


@pytest.mark.parametrize(
    "retry_count, waits, expected_lines",
    [
        (5, [1], ["kw-ERROR: Bad HTTPS request type: put", *wait_block(0, " kw-")]),
        (2, [1], ["kw-ERROR: Bad HTTPS request type: put", *wait_block(0, " kw-")]),
    ],
)
def test_bad_method_waits_once_and_returns_the_reason(
    controller, sleeps, lines, retry_count, waits, expected_lines
):
    result = _send_quenmark_api(
        controller.url(), "put", retry_count=retry_count, keyword_for_log="kw-", indent=" "
    )
    assert result == "ERROR: Bad HTTPS request type: put"
    assert lines() == expected_lines
    assert sleeps == waits
    assert controller.requests == []


def test_bad_method_with_one_attempt_raises_with_an_empty_list(controller, sleeps, lines):
    with pytest.raises(QuenmarkException) as raised:
        _send_quenmark_api(controller.url(), "PUT", retry_count=1)
    assert raised.value.message == RETRIES_EXHAUSTED + "[]"
    assert lines() == [TAG + "ERROR: Bad HTTPS request type: PUT"]
    assert sleeps == [] and controller.requests == []


@pytest.mark.parametrize("retry_count", [0, -3])
def test_no_attempt_no_request_no_line(controller, sleeps, lines, retry_count):
    assert _send_quenmark_api(controller.url(), "GET", retry_count=retry_count) is None
    assert controller.requests == [] and lines() == [] and sleeps == []


def test_other_errors_are_retried_with_their_traceback_and_cid_masked(controller, sleeps, lines):
    secret = controller.state.cid
    with pytest.raises(QuenmarkException) as raised:
        _send_quenmark_api(f"127.0.0.1/v1/api?CID={secret}&x=1", "GET", retry_count=2)
    logged = lines()
    assert len(logged) == 3 + 4 + 3
    first, traceback_text, reason = logged[:3]
    assert first == TAG + (
        "Oops! Quenmark Migration Function caught an exception! The traceback message is: "
    )
    assert traceback_text.startswith("Traceback (most recent call last):")
    assert "MissingSchema" in traceback_text and "CID=********&x=1" in traceback_text
    assert reason == TAG + (
        "Oops! Quenmark Mogration Function caught an exception! The traceback message is: \n"
    ) + traceback_text
    assert logged[3:7] == wait_block(0)
    assert sleeps == [1]
    assert raised.value.message == RETRIES_EXHAUSTED + repr([traceback_text, traceback_text])
    assert_no_secret(raised.value.message, controller)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("retry_count", [1, 5])
def test_interrupt_during_an_attempt_ends_the_call_at_once(
    controller, monkeypatch, sleeps, lines, interrupt, retry_count
):
    real_get = requests.get

    def interrupted_get(*args, **kwargs):
        real_get(*args, **kwargs)
        raise interrupt()

    controller.script("*", Reply(status=404))
    monkeypatch.setattr(requests, "get", interrupted_get)
    with pytest.raises(interrupt):
        _send_quenmark_api(controller.url("/v1/api"), "GET", retry_count=retry_count)
    assert sleeps == [] and lines() == []
    assert len(controller.requests) == 1


def test_interrupt_during_the_wait_propagates(controller, monkeypatch, lines):
    def interrupted_sleep(seconds):
        raise KeyboardInterrupt()

    controller.script("*", Reply(status=500))
    monkeypatch.setattr(time, "sleep", interrupted_sleep)
    with pytest.raises(KeyboardInterrupt):
        _send_quenmark_api(controller.url(), "GET")
    assert lines() == wait_block(0)[:3]
    assert len(controller.requests) == 1


def test_read_time_limit_counts_as_a_failed_attempt(controller, monkeypatch, sleeps, lines):
    monkeypatch.setattr(wirecall, "READ_TIMEOUT", 0.2)
    controller.script("*", Reply(delay=30), Reply(json={"return": True}))
    reply = _send_quenmark_api(controller.url(), "POST", {"action": "x"}, retry_count=2)
    assert reply.json() == {"return": True}
    assert lines() == [TAG + NOT_RESPONDING, *wait_block(0)]
    assert sleeps == [1]


def test_untrusted_certificate_fails_every_attempt(
    controller, untrusted_credentials, sleeps, lines
):
    with ControllerStandIn(untrusted_credentials) as impostor:
        with pytest.raises(QuenmarkException) as raised:
            _send_quenmark_api(impostor.url(), "GET", retry_count=2)
        assert impostor.requests == []
    assert raised.value.message.count("CERTIFICATE_VERIFY_FAILED") == 2
    assert lines() == [TAG + NOT_RESPONDING, *wait_block(0), TAG + NOT_RESPONDING]


@pytest.mark.parametrize(
    "arguments, error",
    [
        ({"request_method": None}, TypeError),
        ({"retry_count": 2.5}, TypeError),
        ({"retry_count": "5"}, TypeError),
        ({"keyword_for_log": None}, TypeError),
        ({"indent": 4}, TypeError),
    ],
)
def test_bad_arguments_fail_before_any_attempt(controller, sleeps, lines, arguments, error):
    with pytest.raises(error):
        _send_quenmark_api(controller.url(), **arguments)
    assert controller.requests == [] and lines() == [] and sleeps == []
