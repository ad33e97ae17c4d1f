"""A stand-in for the controller's REST API, served over HTTPS on 127.0.0.1.

It answers the actions the package sends (``get_api_token``, ``login``,
``list_vpcs_summary``) at ``/v1/api`` and ``/v2/api``, records every request it
receives, and can be scripted per action with replies that differ from the
normal answer: other statuses, bodies that are not JSON, missing members,
slow answers, or a connection that is dropped without an answer.

It runs either in the test process (``ControllerStandIn``) or as a separate
process (``ControllerProcess``, which starts this file as a script), with the
same state and the same recorded requests.  Run as a script it takes the
certificate, key, state and request-log paths on its command line, prints the
port it listens on as its first line of output and serves until terminated.
"""

import argparse
import dataclasses
import json
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

API_PATHS = ("/v1/api", "/v2/api")
ANY_ACTION = "*"


@dataclasses.dataclass
class Reply:
    """One scripted answer. ``json`` is sent as the JSON body unless ``body``
    (raw text) is given; ``hang_up`` closes the connection without an answer;
    ``delay`` waits that many seconds before answering."""

    status: int = 200
    json: object = None
    body: str = None
    content_type: str = "application/json"
    hang_up: bool = False
    delay: float = 0.0

    @classmethod
    def not_json(cls, status=200, text="<html><body>Service Unavailable</body></html>"):
        return cls(status=status, body=text, content_type="text/html")

    @classmethod
    def dropped(cls):
        return cls(hang_up=True)

    def payload(self):
        if self.body is not None:
            return self.body.encode()
        return json.dumps(self.json).encode()


@dataclasses.dataclass
class RecordedRequest:
    """One request as the stand-in received it. ``query`` and ``form`` are the
    fields of the query string and of the form body, as (name, value) pairs in
    the order sent."""

    method: str
    path: str
    query: list
    form: list
    headers: dict
    body: str

    @classmethod
    def from_dict(cls, data):
        data = dict(data)
        data["query"] = [tuple(pair) for pair in data["query"]]
        data["form"] = [tuple(pair) for pair in data["form"]]
        return cls(**data)

    @property
    def fields(self):
        """The query and form fields together, as a dict."""
        return dict(self.query + self.form)

    @property
    def action(self):
        return self.fields.get("action")

    def header(self, name):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None


def gateway_record(
    gw_name,
    private_ip,
    public_ip,
    public_subnet,
    gw_subnet_id,
    transit_gw_name="transit-gw",
    **members,
):
    """A gateway record of ``list_vpcs_summary``; ``members`` adds or overrides
    members such as ``hagw_details`` or ``hagw_details_list``."""
    record = {
        "gw_name": gw_name,
        "private_ip": private_ip,
        "public_ip": public_ip,
        "public_subnet": public_subnet,
        "gw_subnet_id": gw_subnet_id,
        "transit_gw_name": transit_gw_name,
        "vpc_id": "vpc-0123456789abcdef0",
        "gw_size": "t3.small",
    }
    record.update(members)
    return record


@dataclasses.dataclass
class ControllerState:
    """What the stand-in knows and how it is scripted. ``scripts`` maps an action
    (or ``ANY_ACTION`` for every request) to the replies still to be given, in
    order; once a queue is empty the normal answer comes back."""

    users: dict = dataclasses.field(default_factory=lambda: {"admin": secrets.token_urlsafe(12)})
    api_token: str = dataclasses.field(default_factory=lambda: secrets.token_hex(16))
    cid: str = dataclasses.field(default_factory=lambda: secrets.token_hex(12))
    gateways: list = dataclasses.field(default_factory=list)
    scripts: dict = dataclasses.field(default_factory=dict)

    @classmethod
    def from_dict(cls, data):
        data = dict(data)
        data["scripts"] = {
            action: [Reply(**reply) for reply in replies]
            for action, replies in data.get("scripts", {}).items()
        }
        return cls(**data)

    def to_dict(self):
        return dataclasses.asdict(self)

    @property
    def secret_values(self):
        """The values that must never show in a log or an error text."""
        return [self.api_token, self.cid, *self.users.values()]

    def script(self, action, *replies):
        self.scripts.setdefault(action, []).extend(replies)

    def _scripted(self, action):
        for key in (ANY_ACTION, action):
            queue = self.scripts.get(key)
            if queue:
                return queue.pop(0)
        return None

    def answer(self, request):
        if request.path not in API_PATHS:
            return Reply(status=404, json={"return": False, "reason": "Not Found"})
        scripted = self._scripted(request.action)
        if scripted is not None:
            return scripted
        fields = request.fields
        action = request.action
        if action == "get_api_token":
            return Reply(json={"return": True, "results": {"api_token": self.api_token}})
        if action == "login":
            if request.header("X-Access-Key") != self.api_token:
                return Reply(json={"return": False, "reason": "API token is invalid."})
            username = fields.get("username")
            if username not in self.users or self.users[username] != fields.get("password"):
                return Reply(json={"return": False, "reason": "Invalid username or password."})
            return Reply(
                json={
                    "return": True,
                    "results": f"User login:{username} has been authorized successfully",
                    "CID": self.cid,
                }
            )
        if action == "list_vpcs_summary":
            if fields.get("CID") != self.cid:
                return Reply(json={"return": False, "reason": "CID is invalid or expired."})
            return Reply(json={"return": True, "results": self.gateways})
        return Reply(json={"return": False, "reason": "Valid action required."})


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urlsplit(self.path)
        request = RecordedRequest(
            method=self.command,
            path=url.path,
            query=parse_qsl(url.query, keep_blank_values=True),
            form=parse_qsl(body, keep_blank_values=True),
            headers=dict(self.headers.items()),
            body=body,
        )
        reply = self.server.receive(request)
        if reply.delay and self.server.stopping.wait(reply.delay):
            reply = Reply.dropped()
        if reply.hang_up:
            self.close_connection = True
            return
        payload = reply.payload()
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, context, request_log=None):
        super().__init__(("127.0.0.1", 0), _Handler)
        # The handshake runs on the handler's thread, so a client that never
        # completes it cannot hold up the accept loop.
        self.socket = context.wrap_socket(
            self.socket, server_side=True, do_handshake_on_connect=False
        )
        self.state = state
        self.requests = []
        self.request_log = request_log
        self.stopping = threading.Event()
        self._lock = threading.Lock()

    def receive(self, request):
        with self._lock:
            self.requests.append(request)
            if self.request_log is not None:
                with open(self.request_log, "a") as log:
                    log.write(json.dumps(dataclasses.asdict(request)) + "\n")
            return self.state.answer(request)

    def handle_error(self, request, client_address):
        # Failed handshakes (an untrusted client) and dropped connections are
        # part of what the tests do; anything else is reported.
        error = sys.exc_info()[1]
        if not isinstance(error, (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)


class ControllerStandIn:
    """The stand-in in the test process, serving on its own thread."""

    def __init__(self, credentials, state=None):
        self.state = state or ControllerState()
        self._server = _Server(self.state, credentials.server_context())
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def url(self, path="/v2/api"):
        return f"https://{self.address}{path}"

    @property
    def requests(self):
        return list(self._server.requests)

    def script(self, action, *replies):
        self.state.script(action, *replies)

    def stop(self):
        self._server.stopping.set()
        self._server.shutdown()
        self._thread.join()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ControllerProcess:
    """The stand-in as a separate process, for tools that run as processes too.
    ``state`` is fixed when the process starts."""

    def __init__(self, credentials, folder, state=None):
        self.state = state or ControllerState()
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        state_file = self.folder / "controller-state.json"
        state_file.write_text(json.dumps(self.state.to_dict()))
        self.request_log = self.folder / "controller-requests.jsonl"
        self.request_log.write_text("")
        self._process = subprocess.Popen(
            [
                sys.executable,
                __file__,
                "--cert",
                str(credentials.cert_file),
                "--key",
                str(credentials.key_file),
                "--state",
                str(state_file),
                "--request-log",
                str(self.request_log),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            self.port = int(self._process.stdout.readline())
        except ValueError:
            self.stop()
            raise RuntimeError("the controller stand-in process did not start") from None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def url(self, path="/v2/api"):
        return f"https://{self.address}{path}"

    @property
    def requests(self):
        lines = self.request_log.read_text().splitlines()
        return [RecordedRequest.from_dict(json.loads(line)) for line in lines]

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
        self._process.wait()
        self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def refused_address():
    """An address on 127.0.0.1 whose port is held but not listening, so every
    connection to it is refused. Close the returned socket to free the port."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    return holder, f"127.0.0.1:{holder.getsockname()[1]}"


def _serve_from_command_line():
    parser = argparse.ArgumentParser(description="controller REST API stand-in")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--request-log", required=True)
    options = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    state = ControllerState.from_dict(json.loads(Path(options.state).read_text()))
    server = _Server(state, context, request_log=options.request_log)
    stop_thread = None

    def stop(signum, frame):
        nonlocal stop_thread
        server.stopping.set()
        stop_thread = threading.Thread(target=server.shutdown)
        stop_thread.start()

    signal.signal(signal.SIGTERM, stop)
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.05)
    stop_thread.join()
    server.server_close()


if __name__ == "__main__":
    _serve_from_command_line()
