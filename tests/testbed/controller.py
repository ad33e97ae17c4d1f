"""A controller host and its gateways, as the package's gateway tests meet them.

`Controller` turns a test host into the controller host: user `ubuntu` with
passwordless sudo (as on every test host), an ssh client, a key file per
gateway at /var/vexlan/<gateway>.pem (or .key for a gateway in Azure), the
gateway inventory files /etc/localgateway/<gateway>-vpc_name_region.txt (JSON,
one field a line, with the gateway's "public_ip"), and a stand-in of the
controller tool at /etc/vexlan/vexlan_cli. The stand-in
records every call in /var/log/vexlan_cli.log (`Controller.tool_calls`) and
knows one sub-command:

    vexlan_cli gateway_ssh_access --enable|--disable GATEWAY

which really opens or closes SSH access to that gateway: on every gateway
host a firewall chain refuses SSH from anywhere but the test process until
the controller opens it (`Controller.access_open` tells its state).

`Controller.add_gateway(host, name)` makes a test host one of the
controller's gateways. Root on the controller host has no key of its own, so
only the gateway's key file logs it in there, as user `ubuntu`.
"""

import json
import subprocess

TOOL = "/etc/vexlan/vexlan_cli"
KEY_DIR = "/var/vexlan"
INVENTORY_DIR = "/etc/localgateway"
TOOL_LOG = "/var/log/vexlan_cli.log"
ACCESS_CHAIN = "VEXLAN_SSH"

# The stand-in of the controller tool. It runs as root on the controller host
# and reaches a gateway's firewall through the network namespace of the
# gateway's sshd, whose pid /etc/vexlan/gateways/<name> holds.
TOOL_SCRIPT = r"""#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
echo "$*" >> /var/log/vexlan_cli.log
usage() {
    echo "usage: vexlan_cli gateway_ssh_access --enable|--disable GATEWAY" >&2
    exit 2
}
[ "$#" -eq 3 ] && [ "$1" = gateway_ssh_access ] || usage
case "$2" in
    --enable) verdict="ACCEPT"; done="enabled" ;;
    --disable) verdict="REJECT --reject-with tcp-reset"; done="disabled" ;;
    *) usage ;;
esac
case "$3" in
    "" | *[!A-Za-z0-9._-]* | *..*) echo "vexlan_cli: no gateway named $3" >&2; exit 1 ;;
esac
conf="/etc/vexlan/gateways/$3"
if [ ! -r "$conf" ]; then
    echo "vexlan_cli: no gateway named $3" >&2
    exit 1
fi
netns="/proc/$(cat "$conf")/ns/net"
nsenter --net="$netns" iptables -w -F VEXLAN_SSH &&
    nsenter --net="$netns" iptables -w -A VEXLAN_SSH -p tcp -j $verdict || exit 1
echo "ssh access to gateway $3 $done"
"""


def give_private_var(host):
    """Give the host a writable layer of its own over /var (its /var/log stays its own)."""
    layers = f"{host.workdir}/layers"
    host.run(
        [
            "sh",
            "-c",
            # mount must not resolve "." again by its name, which names the new /var/log.
            'set -e; mkdir "$1/var" "$1/var-work"; cd /var/log; '
            'mount -t overlay qmk-var -o "lowerdir=/var,upperdir=$1/var,workdir=$1/var-work" /var; '
            "mount --no-canonicalize --bind . /var/log",
            "sh",
            layers,
        ]
    )


class Controller:
    """The controller host: its tool, its gateway keys and inventory."""

    def __init__(self, host):
        self.host = host
        self.gateways = {}
        self.addresses = {}
        give_private_var(host)
        host.run(["install", "-d", "-m", "755", "/etc/vexlan", "/etc/vexlan/gateways"])
        # Anyone may see which keys there are (the controller's users list them);
        # only root may read one.
        host.run(["install", "-d", "-m", "755", KEY_DIR])
        host.run(["install", "-d", "-m", "755", INVENTORY_DIR])
        host.write_file(TOOL, TOOL_SCRIPT, 0o755)
        host.run(["rm", "-f", "/root/.ssh/id_ed25519", "/root/.ssh/id_ed25519.pub"])

    def add_gateway(self, host, name, cloud="aws", address=None):
        """Make `host` the gateway `name`: key file, inventory entry, closed SSH access.

        The inventory gives `address` (default: the host's management address) as
        the gateway's public address. One host may serve under several names (for
        example once as a gateway in AWS and once in Azure); they share its access
        chain. Returns the public key that the gateway's user `ubuntu` accepts.
        """
        key = host.testbed.workdir / f"gateway-{name}"
        subprocess.run(
            ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", str(key)],
            check=True,
            capture_output=True,
        )
        suffix = ".key" if cloud == "azure" else ".pem"
        self.host.write_file(f"{KEY_DIR}/{name}{suffix}", key.read_text(), 0o600)
        public_key = key.with_suffix(".pub").read_text().strip()
        authorized = host.path("/home/ubuntu/.ssh/authorized_keys")
        with open(authorized, "a") as keys:
            keys.write(public_key + "\n")
        self.host.write_file(f"/etc/vexlan/gateways/{name}", f"{host._ns_pid}\n")
        self.addresses[name] = address or host.ip
        self.write_inventory(name)
        if host not in self.gateways.values():
            # SSH from anywhere but the test process passes through the access chain.
            host.iptables("-N", ACCESS_CHAIN)
            host.iptables("-A", ACCESS_CHAIN, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset")
            host.iptables(
                "-I", "INPUT", "-p", "tcp", "--dport", "22",
                "!", "-s", host.testbed.mgmt_gateway, "-j", ACCESS_CHAIN,
            )
        self.gateways[name] = host
        return public_key

    def write_inventory(self, name):
        """(Re)write the inventory file of the gateway `name`, one field a line."""
        entry = {"gw_name": name, "public_ip": self.addresses[name], "vpc_name": f"vpc-{name}",
                 "region": "us-east-1"}
        self.host.write_file(f"{INVENTORY_DIR}/{name}-vpc_name_region.txt",
                             json.dumps(entry, indent=4) + "\n")

    def tool(self, *args):
        """Run the controller tool on the controller host, as the tests' sudo would."""
        return self.host.run([TOOL, *args], check=False)

    def tool_calls(self):
        """The argument lines of every call of the controller tool so far."""
        try:
            return self.host.path(TOOL_LOG).read_text().splitlines()
        except FileNotFoundError:
            return []

    def access_open(self, name):
        """Whether SSH access to the gateway `name` is open for the controller."""
        rules = self.gateways[name].netns_run(["iptables", "-w", "-S", ACCESS_CHAIN]).stdout
        return "-j ACCEPT" in rules


def ssh_from(host, user_at_address, command, key=None):
    """Run an ssh command on `host` as root, the way the controller reaches gateways."""
    args = ["ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes"]
    if key:
        args += ["-i", key]
    return host.run([*args, user_at_address, command], check=False, stdin=subprocess.DEVNULL)
