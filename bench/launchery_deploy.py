"""Do launchery's deploy workers overlap? A deploy of 32 test configuration
entries against a deploy of 1 entry, both against a local moto server that adds
a fixed latency to every request (standing for the real service's round trip).

With workers that really overlap, 32 entries take about as long as one: the
script prints the time of each deploy, round by round (the two sizes
alternate), and the median of the per-round ratios 32 / 1. Goal: at most 1.5.

Needs: the package built into the project's environment with its test extras
(moto, werkzeug), nothing else, no root and no network:

    .venv/bin/python bench/launchery_deploy.py [--rounds 5] [--latency 0.1]

The moto server runs in a child process of its own (so that its work does not
compete with the deploy for this interpreter); the set-up requests of each
round (VPC, subnets, group, key pair) carry a header that skips the latency.
Unlike the real service, that one server process handles every request under
one interpreter lock: the CPU seconds it spent on each deploy are printed too,
as they set a floor under the 32-entry time that the workers cannot overlap.

To keep that floor to moto's own request handling, the stand-in is spared two
costs the real service does not have, the same for both sizes: its image
catalogue holds the one image the deploys launch (moto's default catalogue of
over a thousand images is walked whole on every launch to find the image by
id), and the list of its response handlers' methods, which moto rebuilds by
inspecting the handler class on every request, is kept per class.

What is left of moto's CPU is mostly writing the XML replies (the 9 requests of
each worker: the subnet's test instances, the launch, the status wait, the
status, the description, the interface tags, the second interface and its
attachment, the address look-up), about 4 to 5 ms a request, so that a
32-entry deploy keeps about 1.4 s of moto CPU in a row.
"""

import argparse
import json
import logging
import os
import statistics
import subprocess
import sys
import time
import types
import urllib.request

SETUP_HEADER = "X-Bench-Setup"
SIZES = (1, 32)
# The one image of the stand-in's catalogue (the fields moto reads).
IMAGE = {
    "ami_id": "ami-0b0e0c0000000000b", "name": "bench-image", "owner_id": "137112412989",
    "state": "available", "public": True, "image_location": "amazon/bench-image",
    "description": "bench image", "image_type": "machine", "architecture": "x86_64",
    "root_device_type": "ebs", "root_device_name": "/dev/xvda",
    "virtualization_type": "hvm", "hypervisor": "xen", "sriov": "simple",
}  # fmt: skip


def serve(latency, images):
    """The child process: moto's server on a free local port, each request
    delayed by `latency` seconds unless it carries SETUP_HEADER, its image
    catalogue read from the JSON file `images`; prints the port."""
    # Read when moto loads its EC2 models, below.
    os.environ["MOTO_AMIS_PATH"] = images
    import functools

    import moto.core.responses
    from moto.server import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import WSGIRequestHandler, make_server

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

    # Connections kept open between requests, as the real service keeps them.
    WSGIRequestHandler.protocol_version = "HTTP/1.1"
    server = make_server("127.0.0.1", 0, delayed, threaded=True)
    print(server.server_port, flush=True)
    server.serve_forever()


def client(boto3, endpoint, service, setup=False):
    made = boto3.client(
        service,
        region_name="us-east-1",
        endpoint_url=endpoint,
        aws_access_key_id="bench",
        aws_secret_access_key="bench",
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
        key_name="bench-key", ec2_role=None, tag_resource=None, instance_type="t3.micro",
        eip=False, dry_run=False, s3_bucket=None, account=None, backup_folder="backup",
    )  # fmt: skip
    ec2, iam = client(boto3, endpoint, "ec2"), client(boto3, endpoint, "iam")
    server_cpu = cpu_seconds(server_pid)
    started = time.perf_counter()
    launchery.deployEc2s(ec2, None, iam, image, args)
    seconds = time.perf_counter() - started
    server_cpu = cpu_seconds(server_pid) - server_cpu
    with open(args.output_test_config) as written:
        deployed = json.load(written)
    assert all("ec2_2nd_private_ip" in entry for entry in deployed), "a deploy fell short"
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

    logging.getLogger("urllib3").setLevel(logging.ERROR)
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
