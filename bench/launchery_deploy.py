"""Do launchery's deploy workers overlap? A deploy of 32 test configuration
entries against a deploy of 1 entry, both against a local moto server that adds
a fixed latency to every request (standing for the real service's round trip).

With workers that really overlap, 32 entries take about as long as one: the
script prints the time of each deploy, round by round (the two sizes
alternate), and the median of the per-round ratios 32 / 1. Goal: at most 1.5.

Needs: the package built into the project's environment with its test extras
(moto), nothing else, no root and no network (Linux: the stand-in pins itself
to one processor):

    .venv/bin/python bench/launchery_deploy.py [--rounds 5] [--latency 0.1]

The moto server runs in a child process of its own (so that its work does not
compete with the deploy for this interpreter); the set-up requests of each
round (VPC, subnets, group, key pair) carry a header that skips the latency.
The deploy's clients are made as launchery's command line makes them (one kept
connection per worker, up to CLIENT_CONNECTIONS) and closed after each deploy.

Unlike the real service, that one server process handles every request under
one interpreter lock: the CPU seconds it spent on each deploy are printed too,
as they set a floor under the 32-entry time that the workers cannot overlap.
To keep that floor to moto's own request handling, the stand-in is spared what
the real service does not do, the same for both sizes:

- its HTTP front keeps each connection open for the next request, as the real
  service does (werkzeug's development server closes every connection after one
  answer and starts a thread for the next), and sends each answer in one write;
- its threads stay on one processor: it can use only one at a time anyway, and
  handing its interpreter lock between threads on different processors cost
  about as much again as the requests themselves; a request keeps the lock
  until it waits (a switch interval of 50 ms, not 5 ms, so that 32 requests
  arriving together are answered one after the other, not all at the end), and
  the objects loaded before the first request stay out of the collector's full
  rounds;
- its image catalogue holds the one image the deploys launch and its instance
  type catalogue the one type (moto walks its default catalogues of over a
  thousand images and instance types whole on every launch);
- the list of its response handlers' methods, which moto rebuilds by inspecting
  the handler class on every request, is kept per class, and so is the service
  of each host name, which moto finds by listing its package folder.

What is left of moto's CPU is mostly writing the XML replies (the 9 requests of
each worker: the subnet's test instances, the launch, the status wait, the
status, the description, the interface tags, the second interface and its
attachment, the address look-up), about 3 ms a request.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import types
import urllib.request

from botocore.config import Config

SETUP_HEADER = "X-Bench-Setup"
SIZES = (1, 32)
INSTANCE_TYPE = "t3.micro"
# The one image of the stand-in's catalogue (the fields moto reads).
IMAGE = {
    "ami_id": "ami-0b0e0c0000000000b", "name": "bench-image", "owner_id": "137112412989",
    "state": "available", "public": True, "image_location": "amazon/bench-image",
    "description": "bench image", "image_type": "machine", "architecture": "x86_64",
    "root_device_type": "ebs", "root_device_name": "/dev/xvda",
    "virtualization_type": "hvm", "hypervisor": "xen", "sriov": "simple",
}  # fmt: skip


def keep_alive_server(app):
    """A threaded HTTP/1.1 server on a free local port that hands each request
    to the WSGI callable `app` and keeps the connection open for the next one."""
    import http.server
    import io
    import socket
    import urllib.parse

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Buffered: headers and body leave in one write, at the flush.
        wbufsize = -1

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def handle_one_request(self):
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            # The whole body is read, so the next request starts where it ends.
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            path, _, query = self.path.partition("?")
            environ = {
                "REQUEST_METHOD": self.command, "SCRIPT_NAME": "",
                "PATH_INFO": urllib.parse.unquote(path, "latin-1"), "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)), "SERVER_NAME": "127.0.0.1",
                "SERVER_PORT": str(self.server.server_port),
                "SERVER_PROTOCOL": self.request_version, "REMOTE_ADDR": self.client_address[0],
                "wsgi.version": (1, 0), "wsgi.url_scheme": "http", "wsgi.input": io.BytesIO(body),
                "wsgi.errors": sys.stderr, "wsgi.multithread": True, "wsgi.multiprocess": False,
                "wsgi.run_once": False,
            }  # fmt: skip
            for name, value in self.headers.items():
                key = "HTTP_" + name.upper().replace("-", "_")
                if key not in ("HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH"):
                    environ[key] = environ[key] + "," + value if key in environ else value
            chunks, reply = [], []

            def start_response(status, headers, exc_info=None):
                reply[:] = [status, headers]
                return chunks.append

            result = app(environ, start_response)
            try:
                chunks.extend(result)
            finally:
                if hasattr(result, "close"):
                    result.close()
            data = b"".join(chunks)
            status, headers = reply
            code, _, reason = status.partition(" ")
            self.send_response_only(int(code), reason)
            for name, value in headers:
                if name.lower() not in ("content-length", "connection", "transfer-encoding"):
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 128

    return Server(("127.0.0.1", 0), Handler)


def serve(latency, images):
    """The child process: moto's server on a free local port, each request
    delayed by `latency` seconds unless it carries SETUP_HEADER, its image
    catalogue read from the JSON file `images`; prints the port."""
    # Read when moto loads its EC2 models, below.
    os.environ["MOTO_AMIS_PATH"] = images
    import functools
    import gc

    import moto.core.responses
    from moto.ec2.models.instance_types import INSTANCE_TYPE_OFFERINGS
    from moto.server import DomainDispatcherApplication, create_backend_app

    processors = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {processors[-1]})
    for regions in INSTANCE_TYPE_OFFERINGS.values():
        for offers in regions.values():
            offers[:] = [offer for offer in offers if offer.get("InstanceType") == INSTANCE_TYPE]
    # Depends on the handler class alone.
    moto.core.responses.method_names_from_class = functools.cache(
        moto.core.responses.method_names_from_class
    )
    moto_app = DomainDispatcherApplication(create_backend_app)
    # moto's server finds the service of a request by listing its own package
    # folder, under one lock, on every request: a queue the real service does not
    # have. The answer depends on the host name alone, so it is kept.
    services = {}
    find_service = moto_app.get_backend_for_host

    def known_service(host):
        if host not in services:
            services[host] = find_service(host)
        return services[host]

    moto_app.get_backend_for_host = known_service

    def delayed(environ, start_response):
        if "HTTP_" + SETUP_HEADER.upper().replace("-", "_") not in environ:
            time.sleep(latency)
        return moto_app(environ, start_response)

    # A request keeps the interpreter until it waits, instead of being taken
    # turns with every other one each 5 ms; and what is loaded by now (moto's
    # modules and models) stays out of the collector's full rounds.
    sys.setswitchinterval(0.05)
    gc.freeze()
    server = keep_alive_server(delayed)
    print(server.server_port, flush=True)
    server.serve_forever()


def client(boto3, endpoint, service, setup=False, connections=None):
    made = boto3.client(
        service,
        region_name="us-east-1",
        endpoint_url=endpoint,
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
        config=Config(max_pool_connections=connections) if connections else None,
    )
    if setup:
        def mark(request, **kwargs):
            request.headers[SETUP_HEADER] = "1"

        made.meta.events.register("before-send", mark)
    return made


def prepare(boto3, endpoint, entries):
    """An empty account holding a VPC with `entries` gateway/private subnet
    pairs, the public group and a key pair; the test configuration entries."""
    request = urllib.request.Request(endpoint + "/moto-api/reset", method="POST")
    request.add_header(SETUP_HEADER, "1")
    urllib.request.urlopen(request).read()
    ec2 = client(boto3, endpoint, "ec2", setup=True)
    vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
    ec2.create_security_group(GroupName="quenmark-test-ec2-sg", Description="bench", VpcId=vpc)
    ec2.create_key_pair(KeyName="bench-key")
    image = ec2.describe_images(Owners=["amazon"])["Images"][0]["ImageId"]
    config = []
    for n in range(entries):
        gateway, private = (f"10.30.{2 * n + k}.0/24" for k in (1, 2))
        ids = [ec2.create_subnet(VpcId=vpc, CidrBlock=c)["Subnet"]["SubnetId"] for c in (gateway, private)]
        config.append({
            "gw_name": f"spoke-{n}", "gw_private_ip": f"10.30.{2 * n + 1}.10",
            "gw_subnet_id": ids[0], "gw_subnet_cidr": gateway,
            "private_subnet_id": ids[1], "private_subnet_cidr": private,
        })  # fmt: skip
    ec2.close()
    return image, config


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far (Linux)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def deploy_seconds(launchery, boto3, endpoint, entries, folder, server_pid):
    """Wall seconds of one deploy of `entries` entries, and the moto server's CPU
    seconds during it."""
    image, config = prepare(boto3, endpoint, entries)
    config_file = os.path.join(folder, f"in-{entries}.config")
    with open(config_file, "w") as out:
        json.dump(config, out)
    args = types.SimpleNamespace(
        test_config=config_file, output_test_config=os.path.join(folder, f"out-{entries}.config"),
        key_name="bench-key", ec2_role=None, tag_resource=None, instance_type=INSTANCE_TYPE,
        eip=False, dry_run=False, s3_bucket=None, account=None, backup_folder="backup",
    )  # fmt: skip
    ec2, iam = (client(boto3, endpoint, service, connections=launchery.CLIENT_CONNECTIONS)
                for service in ("ec2", "iam"))  # fmt: skip
    server_cpu = cpu_seconds(server_pid)
    started = time.perf_counter()
    launchery.deployEc2s(ec2, None, iam, image, args)
    seconds = time.perf_counter() - started
    server_cpu = cpu_seconds(server_pid) - server_cpu
    with open(args.output_test_config) as written:
        deployed = json.load(written)
    assert all("ec2_2nd_private_ip" in entry for entry in deployed), "a deploy fell short"
    ec2.close()
    iam.close()
    return seconds, server_cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--latency", type=float, default=0.1, help="seconds added per request")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve:
        serve(options.latency, options.serve)
        return

    import tempfile

    import boto3

    from quenmark_testlibs.bin import launchery

    with tempfile.TemporaryDirectory() as folder:
        images = os.path.join(folder, "images.json")
        with open(images, "w") as out:
            json.dump([IMAGE], out)
        server = subprocess.Popen(
            [sys.executable, __file__, "--serve", images, "--latency", str(options.latency)],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        try:
            endpoint = f"http://127.0.0.1:{int(server.stdout.readline())}"
            ratios = []
            for round_number in range(1, options.rounds + 1):
                order = SIZES if round_number % 2 else SIZES[::-1]
                times = {n: deploy_seconds(launchery, boto3, endpoint, n, folder, server.pid)
                         for n in order}  # fmt: skip
                ratios.append(times[32][0] / times[1][0])
                print(f"round {round_number}: 1 entry {times[1][0]:.2f} s, 32 entries "
                      f"{times[32][0]:.2f} s (moto server CPU {times[32][1]:.2f} s), "
                      f"ratio {ratios[-1]:.2f}", flush=True)  # fmt: skip
            print(f"median ratio 32 entries / 1 entry: {statistics.median(ratios):.2f} "
                  "(goal <= 1.5)")  # fmt: skip
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
