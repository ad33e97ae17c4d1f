"""Test hosts in Linux network namespaces, each with its own sshd.

A `Testbed` owns everything it creates: network namespaces, a management
bridge in the root namespace, veth links, per-host sshd processes and a
working folder.  `Testbed.close()` (or leaving the `with` block) ends every
process it started, by pid, and removes the namespaces, links, bridge and
files again.  Names and subnets are unique to the process that builds the
test bed, so several test sessions can share one machine.

See README.md in this folder for a walk-through.
"""

import contextlib
import fcntl
import ipaddress
import itertools
import json
import os
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

SSHD = "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
REQUIRED_TOOLS = ("ip", "unshare", "nsenter", "ssh-keygen", "ssh-keyscan", "openssl", "ss", "mount")

# Folders bound from the host's working folder (visible from the test process
# through Host.path) and folders overlaid with a per-host writable layer.
BOUND_DIRS = ("/home", "/root", "/tmp", "/var/log")
OVERLAID_DIRS = ("/etc", "/opt", "/usr/local")

REGISTRY = Path(tempfile.gettempdir()) / "qmk-testbed-subnets.json"
REGISTRY_LOCK = Path(tempfile.gettempdir()) / "qmk-testbed-subnets.lock"
SUBNET_POOL = ipaddress.ip_network("10.96.0.0/11")  # 10.96.0.0 - 10.127.255.255

FIRST_UID = 2001
_counter = itertools.count()


class TestbedUnavailable(RuntimeError):
    """This machine (or user) cannot run namespace test hosts."""

    __test__ = False


def unavailable_reason():
    """Why namespace test hosts cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "namespace test hosts need root (CI runs the tests as root)"
    missing = [t for t in REQUIRED_TOOLS if shutil.which(t) is None]
    if not os.path.exists(SSHD):
        missing.append(SSHD)
    if missing:
        return "namespace test hosts need these tools: " + ", ".join(missing)
    return None


def _run(args, check=True, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, args, proc.stdout, proc.stderr)
    return proc


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _root_networks():
    """Networks already routed or addressed in the root namespace."""
    nets = []
    for line in _run(["ip", "-4", "-o", "addr", "show"]).stdout.splitlines():
        nets.append(ipaddress.ip_interface(line.split()[3]).network)
    for line in _run(["ip", "-4", "-o", "route", "show"]).stdout.splitlines():
        dest = line.split()[0]
        if dest != "default":
            nets.append(ipaddress.ip_network(dest, strict=False))
    return nets


@contextlib.contextmanager
def _registry():
    """The machine-wide table of subnets held by live test sessions."""
    with open(REGISTRY_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            table = json.loads(REGISTRY.read_text()) if REGISTRY.exists() else {}
        except ValueError:
            table = {}
        table = {net: pid for net, pid in table.items() if _pid_alive(pid)}
        yield table
        REGISTRY.write_text(json.dumps(table))


def allocate_subnet():
    """A /24 from 10.96.0.0/11 that no live session and no root route uses."""
    taken = _root_networks()
    candidates = list(SUBNET_POOL.subnets(new_prefix=24))
    start = (os.getpid() * 37) % len(candidates)
    with _registry() as table:
        for net in candidates[start:] + candidates[:start]:
            if str(net) in table or any(net.overlaps(t) for t in taken):
                continue
            table[str(net)] = os.getpid()
            return net
    raise TestbedUnavailable("no free /24 left in " + str(SUBNET_POOL))


def release_subnets(nets):
    with _registry() as table:
        for net in nets:
            table.pop(str(net), None)


@dataclass
class User:
    name: str
    uid: int
    home: str
    sudo: bool
    password: str = field(repr=False)


@dataclass
class Link:
    """A veth pair between two hosts, both ends addressed in `subnet`."""

    subnet: ipaddress.IPv4Network
    a: "Host"
    b: "Host"
    a_dev: str
    b_dev: str
    a_ip: str
    b_ip: str

    def ends(self):
        return ((self.a, self.a_dev, self.a_ip), (self.b, self.b_dev, self.b_ip))

    def address_of(self, host):
        return self.a_ip if host is self.a else self.b_ip

    def peer_of(self, host):
        return self.b if host is self.a else self.a


class Host:
    """One test host: a network namespace with its own sshd on port 22.

    The sshd runs in a mount namespace of its own, where /etc, /opt and
    /usr/local carry a per-host writable layer over the machine's folders
    and /home, /root, /tmp and /var/log are per-host folders (reachable from
    the test process through `path`).  With `pid_namespace` the host also
    sees only its own processes (killall, pgrep).
    """

    def __init__(self, testbed, name, pid_namespace, router):
        self.testbed = testbed
        self.name = name
        self.netns = f"{testbed.prefix}-{name}"
        self.pid_namespace = pid_namespace
        self.router = router
        self.workdir = testbed.workdir / name
        self.mgmt_ip = None
        self.links = []
        self.users = {}
        self._devs = itertools.count()
        self._proc = None
        self._ns_pid = None

    def __repr__(self):
        return f"Host({self.name!r}, mgmt_ip={self.mgmt_ip!r})"

    # -- addresses ---------------------------------------------------------
    @property
    def ip(self):
        """Address the test process connects to (the management address)."""
        if self.mgmt_ip is None:
            raise AttributeError(f"host {self.name} has no management link")
        return self.mgmt_ip

    def address_towards(self, other):
        """This host's address on the link it shares with `other`."""
        for link in self.links:
            if link.peer_of(self) is other:
                return link.address_of(self)
        raise LookupError(f"{self.name} has no link to {other.name}")

    def link_addresses(self):
        return [link.address_of(self) for link in self.links]

    def next_dev(self):
        return f"eth{next(self._devs)}"

    # -- files -------------------------------------------------------------
    def path(self, remote_path):
        """Local path of a file under one of the host's own folders."""
        p = Path(remote_path)
        for d in BOUND_DIRS:
            if p == Path(d) or Path(d) in p.parents:
                return self.workdir / "fs" / p.relative_to("/")
        raise ValueError(f"{remote_path} is not under {', '.join(BOUND_DIRS)}")

    def write_file(self, remote_path, data, mode=0o644, owner="root"):
        """Create or replace a file as the host sees it."""
        script = 'umask 077; cat > "$1"; chown "$2": "$1"; chmod "$3" "$1"'
        self.run(
            ["sh", "-c", script, "sh", remote_path, owner, format(mode, "o")],
            input=data if isinstance(data, bytes) else data.encode(),
            text=False,
        )

    def read_file(self, remote_path):
        return self.run(["cat", remote_path]).stdout

    # -- processes ---------------------------------------------------------
    def nsenter_args(self):
        args = ["nsenter", "-t", str(self._ns_pid), "-m", "-n", "-u"]
        if self.pid_namespace:
            args.append("-p")
        return args + ["--"]

    def run(self, args, check=True, text=True, timeout=60, **kwargs):
        """Run a command as root inside the host (all its namespaces)."""
        if isinstance(args, str):
            args = ["sh", "-c", args]
        proc = subprocess.run(
            self.nsenter_args() + list(args),
            capture_output=True,
            text=text,
            timeout=timeout,
            **kwargs,
        )
        if check and proc.returncode != 0:
            raise subprocess.CalledProcessError(proc.returncode, args, proc.stdout, proc.stderr)
        return proc

    def popen(self, args, **kwargs):
        """Start a long-running command inside the host; the caller owns it."""
        return subprocess.Popen(self.nsenter_args() + list(args), **kwargs)

    def netns_run(self, args, check=True):
        """Run a command in the host's network namespace only."""
        return _run(["ip", "netns", "exec", self.netns] + list(args), check=check)

    def pids(self):
        out = _run(["ip", "netns", "pids", self.netns], check=False).stdout
        return [int(p) for p in out.split()]

    # -- network -----------------------------------------------------------
    def add_route(self, destination, via):
        self.netns_run(["ip", "route", "replace", str(destination), "via", str(via)])

    def iptables(self, *args):
        """Run the default iptables inside the host's namespace."""
        return self.netns_run(["iptables", "-w", *args])

    # -- users -------------------------------------------------------------
    def add_user(self, name, sudo=False, password=None, authorized_keys=()):
        """Add a login user (bash shell, home 0700) while the host runs."""
        uid = FIRST_UID + len(self.users)
        password = password or self.testbed.password
        home = f"/home/{name}"
        pw_hash = _run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n").stdout.strip()
        self.run(
            [
                "sh",
                "-c",
                'echo "$1" >> /etc/passwd; echo "$2" >> /etc/shadow; echo "$3" >> /etc/group',
                "sh",
                f"{name}:x:{uid}:{uid}::{home}:/bin/bash",
                f"{name}:{pw_hash}:19000:0:99999:7:::",
                f"{name}:x:{uid}:",
            ]
        )
        if sudo:
            self.run(
                ["sh", "-c", 'echo "$1" >> /etc/sudoers', "sh", f"{name} ALL=(ALL) NOPASSWD:ALL"]
            )
        user = User(name, uid, home, sudo, password)
        self.users[name] = user
        self._make_home(user, authorized_keys)
        return user

    def _make_home(self, user, authorized_keys):
        keys = [self.testbed.public_key, *authorized_keys]
        ssh_dir = f"{user.home}/.ssh"
        self.run(["install", "-d", "-m", "700", "-o", user.name, "-g", user.name, user.home])
        self.run(["install", "-d", "-m", "700", "-o", user.name, "-g", user.name, ssh_dir])
        self.write_file(f"{ssh_dir}/authorized_keys", "\n".join(keys) + "\n", 0o600, user.name)
        self.write_file(f"{ssh_dir}/id_ed25519", self.testbed.private_key, 0o600, user.name)
        self.write_file(f"{ssh_dir}/id_ed25519.pub", self.testbed.public_key + "\n", 0o644, user.name)

    # -- life cycle --------------------------------------------------------
    def _prepare(self):
        seed = self.workdir / "etc-seed"
        fs = self.workdir / "fs"
        for d in BOUND_DIRS:
            (fs / d.lstrip("/")).mkdir(parents=True)
        os.chmod(fs / "tmp", 0o1777)
        os.chmod(fs / "root", 0o700)
        (self.workdir / "layers").mkdir()
        seed.mkdir()
        (seed / "sudoers").write_text("root ALL=(ALL:ALL) ALL\n")
        os.chmod(seed / "sudoers", 0o440)
        (seed / "hostname").write_text(self.name + "\n")
        (seed / "hosts").write_text(f"127.0.0.1 localhost\n127.0.1.1 {self.name}\n")
        keydir = self.workdir / "sshd"
        keydir.mkdir(mode=0o700)
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name,
              "-f", str(keydir / "ssh_host_ed25519_key")])
        (keydir / "sshd_config").write_text(
            "\n".join(
                [
                    "Port 22",
                    "ListenAddress 0.0.0.0",
                    f"HostKey {keydir}/ssh_host_ed25519_key",
                    "PidFile none",
                    "UsePAM no",
                    "PasswordAuthentication yes",
                    "KbdInteractiveAuthentication no",
                    "PubkeyAuthentication yes",
                    "PermitRootLogin prohibit-password",
                    "StrictModes yes",
                    "UseDNS no",
                    "PrintMotd no",
                    "MaxStartups 50:30:100",
                    "MaxSessions 50",
                    # sbin folders too, as on cloud test machines (ifconfig, iptables)
                    "SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    f"Subsystem sftp {SFTP_SERVER}",
                    "",
                ]
            )
        )

    def _start_script(self):
        w = shlex.quote(str(self.workdir))
        lines = ["set -e"]
        lines.append(f"mount -t tmpfs -o mode=0755 qmk-layers {w}/layers")
        for d in OVERLAID_DIRS:
            name = d.strip("/").replace("/", "-")
            lines.append(f"mkdir {w}/layers/{name} {w}/layers/{name}-work")
            lines.append(
                f"mount -t overlay qmk-{name} -o lowerdir={d},upperdir={w}/layers/{name},"
                f"workdir={w}/layers/{name}-work {d}"
            )
        for d in BOUND_DIRS:
            lines.append(f"mount --bind {w}/fs{d} {d}")
        lines += [
            f"cp -a {w}/etc-seed/sudoers {w}/etc-seed/hostname {w}/etc-seed/hosts /etc/",
            "rm -rf /etc/sudoers.d",
            "mount -t tmpfs -o mode=0755 qmk-run /run",
            "mkdir -m 0755 /run/sshd",
            f"hostname {shlex.quote(self.name)}",
            "ip link set lo up",
        ]
        if self.router:
            lines.append("sysctl -q -w net.ipv4.ip_forward=1")
        lines.append(f"exec {SSHD} -D -e -f {w}/sshd/sshd_config")
        return "\n".join(lines)

    def _start(self):
        self._prepare()
        unshare = ["unshare", "-m", "-u", "--propagation", "slave"]
        if self.pid_namespace:
            unshare += ["-p", "-f", "--mount-proc", "--kill-child"]
        log = open(self.workdir / "sshd.log", "wb")
        with log:
            self._proc = subprocess.Popen(
                ["ip", "netns", "exec", self.netns, *unshare, "sh", "-c", self._start_script()],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        self._ns_pid = self._wait_for_sshd()

    def _wait_for_sshd(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise RuntimeError(
                    f"sshd of {self.name} ended: " + (self.workdir / "sshd.log").read_text()
                )
            listening = self.netns_run(["ss", "-Hltn", "sport = :22"], check=False).stdout
            if listening.strip():
                return self._sshd_pid()
            time.sleep(0.02)
        raise RuntimeError(f"sshd of {self.name} did not listen within 15 s")

    def _sshd_pid(self):
        if not self.pid_namespace:
            return self._proc.pid
        children = Path(f"/proc/{self._proc.pid}/task/{self._proc.pid}/children").read_text()
        return int(children.split()[0])

    def rekey(self):
        """Give sshd a new host key (as a rebuilt machine would have)."""
        key = self.workdir / "sshd" / "ssh_host_ed25519_key"
        key.unlink()
        Path(str(key) + ".pub").unlink()
        self._reload_with(self._new_host_key("ed25519", key))

    def add_host_key(self, kind):
        """Give sshd one more host key of type `kind` ("ecdsa", "rsa"), beside its
        ed25519 key; returns the new key's base64."""
        key = self.workdir / "sshd" / f"ssh_host_{kind}_key"
        new_key = self._new_host_key(kind, key)
        with open(self.workdir / "sshd" / "sshd_config", "a") as config:
            config.write(f"HostKey {key}\n")
        self._reload_with(new_key)
        return new_key

    def shown_keys(self):
        """The host keys sshd shows now, as {key type: base64}."""
        scan = self.netns_run(["ssh-keyscan", "-T", "2", "127.0.0.1"], check=False).stdout
        return {fields[1]: fields[2] for fields in map(str.split, scan.splitlines())
                if len(fields) == 3}

    def _new_host_key(self, kind, key):
        _run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", self.name, "-f", str(key)])
        return Path(str(key) + ".pub").read_text().split()[1]

    def _reload_with(self, new_key):
        """sshd reads its configuration and keys again; waits until it shows new_key."""
        os.kill(self._ns_pid, signal.SIGHUP)
        deadline = time.monotonic() + 15
        while new_key not in self.shown_keys().values():
            if time.monotonic() > deadline:
                raise RuntimeError(f"sshd of {self.name} did not take its new key")
            time.sleep(0.05)

    def stop(self):
        """End every process of the host and remove its namespace."""
        if self._proc is not None:
            target = self._ns_pid if self.pid_namespace and self._ns_pid else self._proc.pid
            with contextlib.suppress(ProcessLookupError):
                os.kill(target, signal.SIGKILL if self.pid_namespace else signal.SIGTERM)
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc = None
        for _ in range(100):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.05)
        _run(["ip", "netns", "del", self.netns], check=False)


class Testbed:
    """A set of namespace hosts joined by veth links and a management bridge.

    Every host gets the users `ubuntu` (bash, passwordless sudo) and `tester`
    (bash, no sudo), both with `password` and the key pair
    `key_path`/`public_key`; the same key pair is each user's own identity on
    the hosts, so one host can ssh to another one it has a route to.
    """

    __test__ = False  # not a pytest test class

    def __init__(self):
        reason = unavailable_reason()
        if reason:
            raise TestbedUnavailable(reason)
        self.seq = next(_counter)
        self.prefix = f"qt{os.getpid()}x{self.seq}"
        self.hosts = {}
        self.links = []
        self._subnets = []
        self._root_devs = []
        self._bridge = None
        self.workdir = Path(tempfile.mkdtemp(prefix=f"qmk-testbed-{os.getpid()}-", dir="/var/tmp"))
        os.chmod(self.workdir, 0o755)
        try:
            self.password = secrets.token_urlsafe(12)
            self.key_path = self.workdir / "id_ed25519"
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "testbed",
                  "-f", str(self.key_path)])
            self.private_key = self.key_path.read_text()
            self.public_key = Path(str(self.key_path) + ".pub").read_text().strip()
            self.mgmt_subnet = self.subnet()
            self.mgmt_gateway = str(self.mgmt_subnet[1])
            self._mgmt_hosts = itertools.count(10)
            self._make_bridge()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def subnet(self):
        """A fresh /24 for this test bed (released again by close)."""
        net = allocate_subnet()
        self._subnets.append(net)
        return net

    def _root_dev(self):
        name = f"qt{os.getpid():x}n{len(self._root_devs):x}s{self.seq}"
        self._root_devs.append(name)
        return name

    def _make_bridge(self):
        name = self._root_dev()
        _run(["ip", "link", "add", name, "type", "bridge"])
        self._bridge = name
        prefix = self.mgmt_subnet.prefixlen
        _run(["ip", "addr", "add", f"{self.mgmt_gateway}/{prefix}", "dev", name])
        _run(["ip", "link", "set", name, "up"])

    def add_host(self, name, mgmt=True, pid_namespace=False, router=False,
                 users=(("ubuntu", True), ("tester", False))):
        """Create and start a host; `mgmt` links it to the test process."""
        if name in self.hosts:
            raise ValueError(f"host {name} exists already")
        host = Host(self, name, pid_namespace, router)
        _run(["ip", "netns", "add", host.netns])
        self.hosts[name] = host
        host.workdir.mkdir()
        if mgmt:
            self._attach_mgmt(host)
        host._start()
        for user, sudo in users:
            host.add_user(user, sudo=sudo)
        host._make_home(User("root", 0, "/root", True, ""), ())
        return host

    def add_router(self, name, mgmt=True):
        """A host that forwards between its links."""
        return self.add_host(name, mgmt=mgmt, router=True)

    def _attach_mgmt(self, host):
        outer = self._root_dev()
        _run(["ip", "link", "add", outer, "type", "veth", "peer", "name", "mgmt0",
              "netns", host.netns])
        _run(["ip", "link", "set", outer, "master", self._bridge, "up"])
        host.mgmt_ip = str(self.mgmt_subnet[next(self._mgmt_hosts)])
        prefix = self.mgmt_subnet.prefixlen
        host.netns_run(["ip", "addr", "add", f"{host.mgmt_ip}/{prefix}", "dev", "mgmt0"])
        host.netns_run(["ip", "link", "set", "mgmt0", "up"])

    def link(self, a, b):
        """Join two hosts with a veth pair on a fresh /24 (.1 on a, .2 on b)."""
        subnet = self.subnet()
        a_dev, b_dev = a.next_dev(), b.next_dev()
        _run(["ip", "-n", a.netns, "link", "add", a_dev, "type", "veth", "peer", "name", b_dev,
              "netns", b.netns])
        link = Link(subnet, a, b, a_dev, b_dev, str(subnet[1]), str(subnet[2]))
        for host, dev, ip in link.ends():
            host.netns_run(["ip", "addr", "add", f"{ip}/24", "dev", dev])
            host.netns_run(["ip", "link", "set", dev, "up"])
            host.links.append(link)
        self.links.append(link)
        return link

    def route_through(self, router):
        """Let every host linked to `router` reach all of the router's subnets."""
        for link in router.links:
            host = link.peer_of(router)
            via = link.address_of(router)
            for other in router.links:
                if other is not link:
                    host.add_route(other.subnet, via)

    def close(self):
        """Stop all hosts and remove links, bridge, subnets and files."""
        for host in reversed(list(self.hosts.values())):
            host.stop()
        self.hosts.clear()
        for dev in self._root_devs:
            _run(["ip", "link", "del", dev], check=False)
        self._root_devs.clear()
        if self._subnets:
            release_subnets(self._subnets)
            self._subnets.clear()
        shutil.rmtree(self.workdir, ignore_errors=True)


def sweep_stale():
    """Remove namespaces and root links left by test sessions that died."""
    for line in _run(["ip", "netns", "list"], check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith("qt") and "x" in name:
            pid = name[2:].split("x", 1)[0]
            if pid.isdigit() and not _pid_alive(int(pid)):
                host_pids = _run(["ip", "netns", "pids", name], check=False).stdout.split()
                for p in host_pids:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(p), signal.SIGKILL)
                _run(["ip", "netns", "del", name], check=False)
    for line in _run(["ip", "-o", "link", "show"], check=False).stdout.splitlines():
        dev = line.split(":")[1].strip().split("@")[0]
        if dev.startswith("qt") and "n" in dev:
            pid_hex = dev[2:].split("n", 1)[0]
            try:
                pid = int(pid_hex, 16)
            except ValueError:
                continue
            if not _pid_alive(pid):
                _run(["ip", "link", "del", dev], check=False)
