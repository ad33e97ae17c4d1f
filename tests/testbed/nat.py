"""Address translation on router hosts, the way a cloud network does it.

A `NatRouter` wraps a router host of a `Testbed` and adds, with iptables inside
the router's namespace:

- many-to-one source translation (`translate_sources`): every packet from a
  private subnet that leaves it through the router carries one public source
  address, as behind a NAT gateway;
- one-to-one public addresses (`elastic_ip`): packets to a public address are
  sent on to a host's private address, and the host's own connections leave
  with the public address, as with an Elastic IP;
- blocked pairs (`blocked`): ICMP from one address to another is refused for
  the length of a `with` block.

Public addresses come from a /24 of the test bed's own that no link uses; the
hosts that should reach them get a route through the router
(`route_public_addresses`), and the test process gets one through the
router's management address, so a test can open an SSH session to a machine
at its public address. That route goes away with the management bridge.
"""

import contextlib
import subprocess

from .core import Host


class NatRouter:
    """A router host that translates addresses."""

    def __init__(self, host):
        if not host.router:
            raise ValueError(f"{host.name} does not forward: make it with add_router")
        self.host = host
        self._public_subnet = None
        self._public_hosts = None

    def _allocate_public_range(self):
        subnet = self.host.testbed.subnet()
        if self.host.mgmt_ip is not None:
            subprocess.run(
                ["ip", "route", "add", str(subnet), "via", self.host.mgmt_ip],
                check=True,
                capture_output=True,
            )
        self._public_subnet = subnet
        self._public_hosts = subnet.hosts()

    @property
    def public_subnet(self):
        """The /24 of public addresses (allocated when first asked for)."""
        if self._public_subnet is None:
            self._allocate_public_range()
        return self._public_subnet

    def public_address(self):
        """A new public address of the router's range."""
        if self._public_subnet is None:
            self._allocate_public_range()
        return str(next(self._public_hosts))

    def route_public_addresses(self, *hosts):
        """Let each host reach the public addresses through this router."""
        for host in hosts:
            host.add_route(self.public_subnet, self.host.address_towards(host))

    def translate_sources(self, subnet, public_ip, out_dev=None):
        """Many-to-one: traffic from `subnet` leaves with source `public_ip`.

        Traffic that stays inside `subnet` keeps its address; with `out_dev`
        only traffic that leaves through that interface is translated.
        """
        rule = ["-t", "nat", "-A", "POSTROUTING", "-s", str(subnet), "!", "-d", str(subnet)]
        if out_dev:
            rule += ["-o", out_dev]
        self.host.iptables(*rule, "-j", "SNAT", "--to-source", str(public_ip))

    def elastic_ip(self, host, public_ip=None):
        """One-to-one: `public_ip` leads to `host`'s address on its link to the router.

        A host without a management link gets its way back to the test process
        through the router, so the test process reaches it at `public_ip`.
        Returns the public address.
        """
        public_ip = public_ip or self.public_address()
        private_ip = host.address_towards(self.host)
        if host.mgmt_ip is None:
            # The test process reaches the host at its public address only.
            host.add_route(self.host.testbed.mgmt_subnet, self.host.address_towards(host))
        self.host.iptables(
            "-t", "nat", "-I", "PREROUTING", "-d", public_ip,
            "-j", "DNAT", "--to-destination", private_ip,
        )
        self.host.iptables(
            "-t", "nat", "-I", "POSTROUTING", "-s", private_ip,
            "-j", "SNAT", "--to-source", public_ip,
        )
        return public_ip

    @contextlib.contextmanager
    def blocked(self, source_ip, destination_ip):
        """Refuse ICMP from `source_ip` to `destination_ip` inside the block."""
        rule = ["FORWARD", "-s", source_ip, "-d", destination_ip, "-p", "icmp",
                "-j", "REJECT", "--reject-with", "icmp-host-prohibited"]
        self.host.iptables("-I", *rule)
        try:
            yield
        finally:
            self.host.iptables("-D", *rule)


def link_subnet(host: Host, router: Host):
    """The subnet of the link between `host` and `router`."""
    for link in host.links:
        if link.peer_of(host) is router:
            return link.subnet
    raise LookupError(f"{host.name} has no link to {router.name}")

