"""The main job of the package on this machine alone, with nothing from outside.

It starts a local AWS emulator (moto's server) and seeds its account with a VPC
as a test run meets it: subnets in two zones, an internet gateway, a public NAT
gateway in each zone with a private subnet routed to it, a spoke gateway and its
HA peer (interfaces with public addresses) with a private subnet routed to
each, and an S3 bucket. Next to it run the controller's REST API stand-in over
HTTPS, with a certificate of a throw-away test authority that the tools trust
alone, and the stand-ins of the public-IP echo service and the instance
metadata service. Then the tools run as real processes, with AWS config and
credential files of their own and AWS_ENDPOINT_URL pointing at the emulator:

1. `scoutline natgw` and `scoutline spoke` write the test configurations;
2. for each configuration, `launchery` deploys one test instance per test
   subnet, the deployed configuration is printed with each instance's
   addresses, and `launchery --revert` removes what the deploy made;
3. the account is listed before, while deployed and after the revert, and the
   job ends with "account restored: yes" when the revert left it as it was.

Every step is named as it runs; the first one that fails is named again with
its reason (and the tool's output and log), and the job ends with status 1.
Status 0 means every step succeeded and the account was restored. Everything
runs on 127.0.0.1 and in a temporary folder that is removed at the end.

    .venv/bin/python demo/main_job.py        (or: bash demo/run)
"""

import json
import logging
import os
import shlex
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

# What the job removes from its environment (and so from the tools') before
# anything reads it: the machine's own AWS settings, proxies and certificate
# bundles.
INHERITED_OUT = (
    "AWS_", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "SSL_CERT_",
)  # fmt: skip


def keep_out_machine_settings():
    for name in list(os.environ):
        if name.upper().startswith(INHERITED_OUT):
            del os.environ[name]


if __name__ == "__main__":
    keep_out_machine_settings()

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

# The stand-ins are the test bed's own.
from testbed import aws  # noqa: E402
from testbed.cert_authority import CertAuthority  # noqa: E402
from testbed.controller_api import ControllerStandIn, ControllerState, gateway_record  # noqa: E402
from testbed.deployment import amazon_image  # noqa: E402
from testbed.instance_services import InstanceServices  # noqa: E402
from testbed.vpc import VpcLayout, moto_network_filters  # noqa: E402

TOOLS = Path(sys.executable).parent
REGION = aws.REGION
PROFILE = "demo"
BUCKET = "quenmark-demo-results"
ROLE = "quenmark-demo-tester"
BACKUP = "run1"
CONTROLLER_USER = "admin"
SPOKE = "spoke-1"
MASK = "********"
TOOL_TIMEOUT = 300
# Environment variables through which launchery reaches its two outside services.
PUBLIC_IP_URL_VARIABLE = "LAUNCHERY_PUBLIC_IP_URL"
METADATA_URL_VARIABLE = "LAUNCHERY_METADATA_URL"


class StepFailed(Exception):
    """A step that did not succeed; the text says why."""


class Account:
    """What the job lists of the emulator's account, by kind: the identifiers of
    each kind, with a name where the resource has one."""

    KINDS = (
        "instances",
        "security groups",
        "key pairs",
        "addresses",
        "network interfaces",
        "IAM roles",
        "IAM instance profiles",
        "IAM policies",
    )

    def __init__(self, ec2, iam):
        instances = [
            i
            for r in ec2.describe_instances()["Reservations"]
            for i in r["Instances"]
            if i["State"]["Name"] != "terminated"
        ]
        self.items = {
            "instances": {i["InstanceId"]: _name_tag(i) for i in instances},
            "security groups": {
                g["GroupId"]: g["GroupName"]
                for g in ec2.describe_security_groups()["SecurityGroups"]
            },
            "key pairs": {k["KeyName"]: "" for k in ec2.describe_key_pairs()["KeyPairs"]},
            "addresses": {a["PublicIp"]: "" for a in ec2.describe_addresses()["Addresses"]},
            "network interfaces": {
                n["NetworkInterfaceId"]: _name_tag(n)
                for n in ec2.describe_network_interfaces()["NetworkInterfaces"]
            },
            "IAM roles": {r["RoleName"]: "" for r in iam.list_roles()["Roles"]},
            "IAM instance profiles": {
                p["InstanceProfileName"]: ""
                for p in iam.list_instance_profiles()["InstanceProfiles"]
            },
            "IAM policies": {
                p["PolicyName"]: "" for p in iam.list_policies(Scope="Local")["Policies"]
            },
        }

    def added_since(self, earlier):
        """Per kind, the resources that are here and were not in `earlier`, as
        texts ("name (identifier)", or the identifier alone)."""
        added = {}
        for kind in self.KINDS:
            items = self.items[kind]
            new = set(items) - set(earlier.items[kind])
            if new:
                added[kind] = sorted(f"{items[key]} ({key})" if items[key] else key for key in new)
        return added

    def same_as(self, other):
        return all(set(self.items[k]) == set(other.items[k]) for k in self.KINDS)


def _name_tag(resource):
    tags = resource.get("Tags", resource.get("TagSet", []))
    return next((t["Value"] for t in tags if t["Key"] == "Name"), "")


def show_accounts(before, deployed, after):
    """Prints the three listings side by side and what the deploy added."""
    print(f"    {'account':<24}{'before':>8}{'deployed':>10}{'reverted':>10}")
    for kind in Account.KINDS:
        counts = (len(state.items[kind]) for state in (before, deployed, after))
        print("    {:<24}{:>8}{:>10}{:>10}".format(kind, *counts))
    print("    made by the deploy:")
    for kind, names in deployed.added_since(before).items():
        print(f"      {kind}: {', '.join(names)}")
    left = after.added_since(before)
    gone = before.added_since(after)
    for label, found in (("left by the revert", left), ("missing after the revert", gone)):
        for kind, names in found.items():
            print(f"    {label}: {kind}: {', '.join(names)}")


class Emulated:
    """The AWS emulator and the three stand-ins, and the folder the run works in."""

    def __init__(self, folder):
        self.folder = folder
        self.work = folder / "work"
        self.work.mkdir()
        self.moto = aws.MotoServer()
        self.moto_started = False
        self.controller = None
        self.services = None

    def start(self):
        self.moto.start()
        self.moto_started = True
        authority = CertAuthority(self.folder / "ca")
        self.controller = ControllerStandIn(
            authority.issue_server(stem="controller"), ControllerState(gateways=[])
        )
        self.services = InstanceServices(
            self.folder / "services", authority.issue_server(stem="echo")
        )
        self.ca_file = authority.ca_file
        self.env = self._tool_environment()

    def stop(self):
        if self.services is not None:
            self.services.close()
        if self.controller is not None:
            self.controller.stop()
        if self.moto_started:
            self.moto.stop()

    def _tool_environment(self):
        env = self.moto.env(self.folder, base=os.environ, profiles=("default", PROFILE))
        env.update(
            REQUESTS_CA_BUNDLE=str(self.ca_file),
            **{
                PUBLIC_IP_URL_VARIABLE: self.services.echo_url,
                METADATA_URL_VARIABLE: self.services.metadata_url,
            },
        )
        return env

    def client(self, service):
        return self.moto.client(service)


class Seeded:
    """The account's VPC as the searches meet it; names what they should find."""

    def __init__(self, emulated):
        ec2 = emulated.client("ec2")
        self.role = aws.assumable_role(emulated.client("iam"), ROLE)
        emulated.client("s3").create_bucket(Bucket=BUCKET)
        self.image = amazon_image(ec2)[0]
        vpc = VpcLayout(ec2, cidr="10.20.0.0/16")
        self.vpc_id = vpc.vpc_id
        internet = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=internet, VpcId=vpc.vpc_id)
        zones = (REGION + "a", REGION + "b")
        public = [vpc.subnet(f"10.20.{n}.0/24", zone) for n, zone in enumerate(zones)]
        vpc.route_table([{"DestinationCidrBlock": "0.0.0.0/0", "GatewayId": internet}], public)
        self.nat_gateways = []
        for n, (subnet, zone) in enumerate(zip(public, zones)):
            nat = vpc.nat_gateway(subnet)["NatGatewayId"]
            private = vpc.subnet(f"10.20.{10 + n}.0/24", zone)
            vpc.route_table([{"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": nat}], [private])
            self.nat_gateways.append(f"{nat} (10.20.{n}.0/24, private 10.20.{10 + n}.0/24)")
        self.gateways = []
        for n, (name, zone) in enumerate(zip((SPOKE, SPOKE + "-hagw"), zones)):
            cidr = f"10.20.{2 + n}.0/24"
            subnet = vpc.subnet(cidr, zone)
            private_ip = f"10.20.{2 + n}.10"
            interface, public_ip = vpc.gateway_interface(subnet, private_ip)
            private = vpc.subnet(f"10.20.{20 + n}.0/24", zone)
            vpc.route_table(
                [{"DestinationCidrBlock": "10.0.0.0/8", "NetworkInterfaceId": interface}], [private]
            )
            self.gateways.append(gateway_record(name, private_ip, public_ip, cidr, subnet))
        emulated.controller.state.gateways = self.gateways

    def describe(self):
        spokes = (f"{g['gw_name']} {g['private_ip']} (private 10.20.{20 + n}.0/24)"
                  for n, g in enumerate(self.gateways))  # fmt: skip
        return [
            f"VPC {self.vpc_id} 10.20.0.0/16, zones {REGION}a and {REGION}b",
            "public NAT gateways " + ", ".join(self.nat_gateways),
            "spoke gateways (listed by the controller) " + ", ".join(spokes),
            f"bucket {BUCKET}, role {self.role}",
        ]


def shown(words, secret=None):
    """The command line as a shell would take it, with the secret masked."""
    return " ".join(shlex.quote(word.replace(secret, MASK) if secret else word) for word in words)


def tool(emulated, words, secret=None):
    """Runs one of the package's tools as a process in the work folder; a status
    other than 0 fails the step with the tool's output and the tail of its log."""
    print("    $ " + shown(words, secret), flush=True)
    command = [str(TOOLS / words[0]), *words[1:]]
    try:
        done = subprocess.run(
            command, cwd=emulated.work, env=emulated.env, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=TOOL_TIMEOUT,
        )  # fmt: skip
    except subprocess.TimeoutExpired:
        raise StepFailed(f"{words[0]} did not end within {TOOL_TIMEOUT} s") from None
    if done.returncode != 0:
        log = emulated.work / BACKUP / "log" / "quenmark_testlibs.log"
        tail = log.read_text().splitlines()[-30:] if log.exists() else ["(no log written)"]
        raise StepFailed(
            f"{words[0]} ended with status {done.returncode}\n"
            + _block("its output", (done.stdout + done.stderr).splitlines()[-40:])
            + _block(f"the end of its log {BACKUP}/log/quenmark_testlibs.log", tail)
        )


def _block(title, lines):
    return f"    --- {title} ---\n" + "".join(f"    | {line}\n" for line in lines)


def common_words(seeded):
    return ["--assume_role", seeded.role, "--region", REGION, "--backup_folder", BACKUP,
            "--profile", PROFILE]  # fmt: skip


def read_config(emulated, name):
    path = emulated.work / BACKUP / name
    if not path.exists():
        raise StepFailed(f"{BACKUP}/{name} was not written")
    return json.loads(path.read_text())


def print_config(title, name, entries):
    print(f"    == {title}: {BACKUP}/{name} ==")
    for line in json.dumps(entries, indent=2).splitlines():
        print("    " + line)
    print(f"    == end of {BACKUP}/{name} ==")


class MainJob:
    """The job's steps in order; each is a method that raises StepFailed (or
    any error) when it does not succeed."""

    def __init__(self, folder):
        self.emulated = Emulated(folder)
        self.seeded = None
        self.configs = {}
        self.before = self.deployed = None  # account listings
        self.restored = []

    def steps(self):
        steps = [
            ("start the AWS emulator and the stand-ins", self.start),
            ("seed the emulator's account", self.seed),
            ("scoutline natgw: the subnets behind the public NAT gateways", self.find_nat),
            ("scoutline spoke: the subnets behind spoke-1 and its HA peer", self.find_spoke),
        ]
        for mode in ("natgw", "spoke"):
            steps += [
                (f"launchery: deploy the {mode} configuration", self.deployer(mode)),
                (f"launchery --revert: remove the {mode} deployment", self.reverter(mode)),
            ]
        steps.append(("check the account is as it was", self.check_restored))
        return steps

    def start(self):
        self.emulated.start()
        print(f"    AWS emulator      {self.emulated.moto.endpoint_url}")
        print(f"    controller        https://{self.emulated.controller.address} (test authority)")
        print(f"    public-IP echo    {self.emulated.services.echo_url}")
        print(f"    instance metadata {self.emulated.services.metadata_url}")

    def seed(self):
        self.seeded = Seeded(self.emulated)
        for line in self.seeded.describe():
            print("    " + line)
        self.before = self.account()

    def account(self):
        return Account(self.emulated.client("ec2"), self.emulated.client("iam"))

    def find_nat(self):
        words = ["scoutline", "--vpc", self.seeded.vpc_id, *common_words(self.seeded),
                 "--output_test_config", "natgw.config", "--s3_bucket", BUCKET,
                 "natgw"]  # fmt: skip
        tool(self.emulated, words)
        self.configs["natgw"] = read_config(self.emulated, "natgw.config")

    def find_spoke(self):
        password = self.emulated.controller.state.users[CONTROLLER_USER]
        words = ["scoutline", "--vpc", self.seeded.vpc_id, *common_words(self.seeded),
                 "--output_test_config", "spoke.config", "spoke",
                 "--controller_ip", self.emulated.controller.address,
                 "--controller_user", CONTROLLER_USER, "--controller_password=" + password,
                 "--spoke_gw_name", SPOKE]  # fmt: skip
        tool(self.emulated, words, secret=password)
        self.configs["spoke"] = read_config(self.emulated, "spoke.config")

    def launch_words(self, mode):
        return ["launchery", "--test_config", f"{BACKUP}/{mode}.config",
                *common_words(self.seeded), "--s3_bucket", BUCKET, "--ec2_role", "default",
                "--tag_resource", "run,demo"]  # fmt: skip

    def deployer(self, mode):
        def deploy():
            if not self.configs.get(mode):
                raise StepFailed(f"the {mode} search found no test subnet")
            name = f"{mode}-deployed.config"
            words = self.launch_words(mode) + [
                "--output_test_config", f"{BACKUP}/{name}", "--image", self.seeded.image,
            ]  # fmt: skip
            tool(self.emulated, words)
            deployed = read_config(self.emulated, name)
            missing = [e.get("private_subnet_id") for e in deployed
                       if not e.get("ec2_ip") or not e.get("ec2_2nd_private_ip")]  # fmt: skip
            if len(deployed) != len(self.configs[mode]) or missing:
                raise StepFailed(f"{BACKUP}/{name} lacks the addresses of {missing or 'entries'}")
            print_config(f"deployed {mode} configuration", name, deployed)
            self.deployed = self.account()
            print("    SSH to the test instances admitted from " + ", ".join(self.ssh_sources()))

        return deploy

    def reverter(self, mode):
        def revert():
            tool(self.emulated, self.launch_words(mode) + ["--revert"])
            after = self.account()
            show_accounts(self.before, self.deployed, after)
            restored = after.same_as(self.before)
            self.restored.append(restored)
            print(f"    {mode}: account as before: {'yes' if restored else 'no'}")

        return revert

    def ssh_sources(self):
        """The address ranges the test instances' public security group admits."""
        groups = self.emulated.client("ec2").describe_security_groups(
            Filters=[{"Name": "group-name", "Values": ["quenmark-test-ec2-sg"]}]
        )["SecurityGroups"]
        return [r["CidrIp"] for g in groups for p in g["IpPermissions"] for r in p["IpRanges"]]

    def check_restored(self):
        keys = self.emulated.client("s3").list_objects_v2(Bucket=BUCKET).get("Contents", [])
        print(f"    bucket {BUCKET} keeps the runs' uploads: "
              + ", ".join(sorted(k["Key"] for k in keys)))  # fmt: skip
        if not all(self.restored):
            print("account restored: no")
            raise StepFailed("a revert did not leave the account as it was (listed above)")
        print("account restored: yes")

    def run(self):
        """Runs every step in order; gives the exit status."""
        steps = self.steps()
        started = time.monotonic()
        try:
            for number, (title, step) in enumerate(steps, 1):
                print(f"[{number}/{len(steps)}] {title}", flush=True)
                try:
                    step()
                except StepFailed as failure:
                    return report_failure(number, title, str(failure))
                except Exception:
                    return report_failure(number, title, traceback.format_exc().rstrip())
        finally:
            self.emulated.stop()
        print(f"main job done in {time.monotonic() - started:.0f} s: every step succeeded")
        return 0


def report_failure(number, title, why):
    print(f"FAILED at step {number} ({title}):\n{why}", flush=True)
    return 1


def main():
    print("The main job on a local AWS emulator: nothing outside this machine is contacted.")
    # The emulator's request lines would drown the job's own.
    logging.getLogger("werkzeug").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory(prefix="quenmark-main-job-") as folder:
        with moto_network_filters(), aws.interfaces_end_with_instances():
            return MainJob(Path(folder)).run()


if __name__ == "__main__":
    sys.exit(main())
