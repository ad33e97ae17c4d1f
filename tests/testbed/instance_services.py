"""Stand-ins for two services the deployment tool asks from the machine it runs
on: the public-IP echo service (HTTPS, answers ``{"ip": ...}`` to a GET with
``format=json``) and the EC2 instance metadata service's instance-identity
document (plain HTTP).

Both read what to answer from a JSON state file at every request, so a test can
change the answers of a running server, and both append every request to a
request log (one JSON object per line). They run in the test process
(``InstanceServices``, on threads) or as a script inside a namespace host,
where they listen on the services' fixed addresses::

    python instance_services.py --state S --request-log L \\
        --echo 127.0.0.2:443 --cert C --key K --metadata 169.254.169.254:80

The script prints "ready" once both listen and serves until terminated.

State keys: ``ip`` (the echo answer; None leaves the key out), ``echo_status``,
``echo_raw`` (when not None, the echo's whole answer body, as it stands);
``document`` (the identity document), ``metadata_status``, ``token_status`` (the
status of the answer to a PUT of ``/latest/api/token``, which hands out
``TOKEN``), ``require_token`` (answer 401 to a document request without that
token in its ``X-aws-ec2-metadata-token`` header, as an instance that only
allows session-token access does).
"""

import argparse
import json
import signal
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

IDENTITY_PATH = "/latest/dynamic/instance-identity/document"
TOKEN_PATH = "/latest/api/token"
TOKEN = "stand-in-session-token"
ECHO_HOST = "api.ipify.org"
METADATA_ADDRESS = "169.254.169.254"

DEFAULT_STATE = {
    "ip": "198.51.100.7",
    "echo_status": 200,
    "document": {"accountId": "123456789012", "region": "us-east-1"},
    "metadata_status": 200,
    "token_status": 200,
    "require_token": False,
    "echo_raw": None,
}


class ServiceState:
    """The state file and the request log of the two stand-ins."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.state_file = self.folder / "state.json"
        self.request_log = self.folder / "requests.jsonl"
        self.set(**DEFAULT_STATE)
        self.request_log.write_text("")

    def set(self, **values):
        state = dict(DEFAULT_STATE)
        if self.state_file.exists():
            state.update(json.loads(self.state_file.read_text()))
        state.update(values)
        self.state_file.write_text(json.dumps(state))

    def requests(self, service=None):
        lines = self.request_log.read_text().splitlines()
        recorded = [json.loads(line) for line in lines]
        return [r for r in recorded if service in (None, r["service"])]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._answer("GET")

    def do_PUT(self):
        self._answer("PUT")

    def _answer(self, method):
        url = urlsplit(self.path)
        with self.server.lock:
            state = json.loads(Path(self.server.state_file).read_text())
            with open(self.server.request_log, "a") as log:
                entry = {
                    "service": self.server.service,
                    "method": method,
                    "path": url.path,
                    "query": parse_qsl(url.query, keep_blank_values=True),
                    "headers": dict(self.headers.items()),
                }
                log.write(json.dumps(entry) + "\n")
        status, body = getattr(self, "_" + self.server.service)(method, url, state)
        payload = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _echo(self, method, url, state):
        if dict(parse_qsl(url.query)).get("format") != "json":
            return 400, {"error": "format=json expected"}
        if state["echo_raw"] is not None:
            return state["echo_status"], state["echo_raw"]
        answer = {} if state["ip"] is None else {"ip": state["ip"]}
        return state["echo_status"], answer

    def _metadata(self, method, url, state):
        if method == "PUT" and url.path == TOKEN_PATH:
            return state["token_status"], TOKEN
        if method != "GET" or url.path != IDENTITY_PATH:
            return 404, {"error": "not found"}
        if state["require_token"] and self.headers.get("X-aws-ec2-metadata-token") != TOKEN:
            return 401, {"error": "unauthorized"}
        return state["metadata_status"], state["document"]


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service, address, state_file, request_log, lock, context=None):
        super().__init__(address, _Handler)
        if context is not None:
            self.socket = context.wrap_socket(self.socket, server_side=True)
        self.service = service
        self.state_file = state_file
        self.request_log = request_log
        self.lock = lock

    def handle_error(self, request, client_address):
        pass


def _servers(state_file, request_log, echo_address, metadata_address, context):
    lock = threading.Lock()
    return [
        _Server("echo", echo_address, state_file, request_log, lock, context),
        _Server("metadata", metadata_address, state_file, request_log, lock),
    ]


class InstanceServices:
    """Both stand-ins in the test process on 127.0.0.1 (free ports), the echo
    service with the given server credentials (see cert_authority)."""

    def __init__(self, folder, credentials):
        self.state = ServiceState(folder)
        self._servers = _servers(
            self.state.state_file,
            self.state.request_log,
            ("127.0.0.1", 0),
            ("127.0.0.1", 0),
            credentials.server_context(),
        )
        self._threads = [
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05})
            for s in self._servers
        ]
        for thread in self._threads:
            thread.start()
        echo, metadata = (s.server_address[1] for s in self._servers)
        self.echo_url = f"https://127.0.0.1:{echo}"
        self.metadata_url = f"http://127.0.0.1:{metadata}"

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def _serve_from_command_line():
    parser = argparse.ArgumentParser(description="echo and instance metadata stand-ins")
    parser.add_argument("--state", required=True)
    parser.add_argument("--request-log", required=True)
    parser.add_argument("--echo", required=True, type=_address)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--metadata", required=True, type=_address)
    options = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    servers = _servers(options.state, options.request_log, options.echo, options.metadata, context)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}) for s in servers]
    for thread in threads:
        thread.start()

    def stop(signum, frame):
        for server in servers:
            threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    _serve_from_command_line()
