"""A gateway's routing state, programmed with real ip commands on a test host.

`GatewayRoutes(host)` gives a test host what the gateways' route checks look
at: an eth0 and an eth1 (veth pairs whose far ends stay inside the host), a
set of tunnel interfaces named tun-<x>-0 (and one tun-a-1), routing table names
for connections, and the kernel's default rule list plus the rule the gateways
add for table `exclude_gateway`. Every change goes through `ip route`,
`ip rule` and `ip link` inside the host, so the checks read the kernel's own
answers.

The one stand-in: the gateways' iproute2 ends every line of `ip rule list`
with a blank, which the iproute2 of this machine no longer prints. An `ip` in
/usr/local/sbin (first on the PATH of SSH sessions) prints the real rule list
in that form and passes every other call to the real `ip`.
"""

IP_WRAPPER = r"""#!/bin/sh
# ip as the gateways have it: rule lists with a blank at the end of each line.
case "$1 $2" in
    "rule list" | "rule show" | "rule ")
        /usr/bin/ip "$@" | sed 's/$/ /'
        exit 0 ;;
esac
exec /usr/bin/ip "$@"
"""

VELOCOR_TUNNELS = tuple(f"tun-v{n}-0" for n in range(20))
TUNNELS = ("tun-a-0", "tun-b-0", "tun-c-0", "tun-a-1") + VELOCOR_TUNNELS
TABLES = {"exclude_gateway": 200, "conn1_rtb": 201, "conn2_rtb": 202}


class GatewayRoutes:
    """Routes, rules and tunnel interfaces of one gateway host."""

    def __init__(self, host):
        self.host = host
        testbed = host.testbed
        self.nets = {}
        script = ["set -e"]
        for dev in ("eth0", "eth1"):
            net = testbed.subnet()
            self.nets[dev] = net
            script += [
                f"ip link add {dev} type veth peer name {dev}-far",
                f"ip link set {dev}-far up",
                f"ip link set {dev} up",
                f"ip addr add {net[5]}/24 dev {dev}",
            ]
        for n, dev in enumerate(TUNNELS):
            script += [
                f"ip link add {dev} type veth peer name far{n}",
                f"ip link set far{n} up",
                f"ip link set {dev} up",
            ]
        host.run("\n".join(script))
        tables = "".join(f"{number} {name}\n" for name, number in TABLES.items())
        host.run(["sh", "-c", 'cat >> /etc/iproute2/rt_tables', "sh"], input=tables)
        host.write_file("/usr/local/sbin/ip", IP_WRAPPER, 0o755)
        self.src = str(self.nets["eth0"][5])
        self.eth0_next_hop = str(self.nets["eth0"][1])
        self.eth1_next_hop = str(self.nets["eth1"][1])

    def _values(self, text):
        return text.format(src=self.src, eth0=self.eth0_next_hop, eth1=self.eth1_next_hop)

    def program(self, *routes, down=(), table=None):
        """Replace the gateway's routes by `routes` (arguments of `ip route add`,
        with {src}, {eth0} and {eth1} for the gateway's address and the next hops
        on eth0 and eth1), in table main or `table`; then take the tunnels in
        `down` down, which marks their next hops dead."""
        script = [f"ip link set {dev} up" for dev in TUNNELS]
        script += [f"ip route flush table all proto {p}" for p in ("boot", "static", "dhcp")]
        where = f" table {table}" if table else ""
        script += [f"ip route add {self._values(route)}{where}" for route in routes]
        script += [f"ip link set {dev} down" for dev in down]
        self.host.run(["sh", "-e", "-c", "\n".join(script)])

    def rules(self, *rules):
        """Set the rule list to the kernel's defaults plus `rules` (arguments of
        `ip rule add`)."""
        script = [
            "ip rule flush",
            "ip rule add pref 32766 lookup main",
            "ip rule add pref 32767 lookup default",
        ]
        script += [f"ip rule add {rule}" for rule in rules]
        self.host.run(["sh", "-e", "-c", "\n".join(script)])

    def ip(self, *args):
        """What `ip` prints on the gateway, as the checks read it."""
        return self.host.run(["/usr/local/sbin/ip", *args]).stdout
