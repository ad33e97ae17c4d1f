"""SSHCmd sessions and TestEC2 handles against real namespace hosts."""

import json

import paramiko
import pytest

from quenmark_testlibs.test_utils import tessaline
from quenmark_testlibs.test_utils.tessaline import SSHCmd
from testbed import unavailable_reason

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

Handle = tessaline.TestEC2
MASK = "********"


@pytest.fixture
def session(lab):
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=str(lab.tb.key_path))
    yield ssh
    ssh.ssh_disconnect()


def whoami(ssh):
    return ssh.send_command("whoami")


@pytest.mark.parametrize("way", ["kf", "privatkey", "passwd", "kf+wrong-passwd", "empty-kf"])
def test_connect_ways(lab, records, way):
    tb = lab.tb
    creds = {
        "kf": {"kf": str(tb.key_path)},
        "privatkey": {"privatkey": paramiko.Ed25519Key.from_private_key_file(str(tb.key_path))},
        "passwd": {"passwd": tb.password},
        "kf+wrong-passwd": {"kf": str(tb.key_path), "passwd": "not-the-password"},
        "empty-kf": {"kf": "", "passwd": tb.password},
    }[way]
    ssh = SSHCmd()
    try:
        assert ssh.ssh_connect(hostname=lab.far.ip, user="tester", **creds) is None
        assert whoami(ssh) == ["tester\n"]
    finally:
        ssh.ssh_disconnect()
    [(level, line)] = [r for r in records() if r[1].startswith("connect to ")]
    assert level == "DEBUG"
    assert line.startswith(f"connect to {lab.far.ip}, with username=tester, ")
    assert tb.password not in line
    if "kf" in creds and creds["kf"]:
        assert line.endswith(f", key_filename={tb.key_path}")
    else:
        assert f", password={MASK}" in line
    if way == "privatkey":
        assert ", privatkey=" in line


@pytest.mark.parametrize(
    "target, creds, expected",
    [
        ("far", {"passwd": "wrong"},
         "Couldn't SSH into {ip} due to AuthenticationException Authentication failed."),
        ("closed", {"passwd": "x"}, "SSH into {ip} socket error "),
        ("far", {}, "please select either kf, privatekey or passwd to do ssh connect"),
    ],
    ids=["wrong-password", "closed-port", "no-credential"],
)
def test_connect_failures_are_logged_not_raised(lab, records, target, creds, expected):
    ip = getattr(lab, target).ip
    ssh = SSHCmd()
    assert ssh.ssh_connect(hostname=ip, user="ubuntu", **creds) is None
    errors = [text for level, text in records() if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith(expected.format(ip=ip))
    assert isinstance(ssh.ssh_client, paramiko.SSHClient)
    transport = ssh.ssh_client.get_transport()
    assert transport is None or not transport.is_active()
    assert "wrong" not in " ".join(text for _, text in records())
    ssh.ssh_disconnect()  # nothing to close: does nothing


def refusal(ip, shown, remembered):
    """The ERROR line of a session refused for a host key that is not the remembered one."""
    return (f"Couldn't SSH into {ip} due to SSHException Host key for server '{ip}' does not "
            f"match: got '{shown}', expected '{remembered}'")


def test_changed_host_key_is_refused(lab, testbed, records):
    """One store of host keys for the process, asked whenever a host shows its key: after
    the host's key changed, a new session, a reconnect of a session made before the host
    was first met and a reconnect of the session that met it are all refused alike, and
    the first key stays the remembered one. (The host is this test's own.)"""
    host = testbed.add_host("ts-rekeyed")
    key = str(testbed.key_path)

    def connect(ssh, method="ssh_connect"):
        getattr(ssh, method)(hostname=host.ip, user="ubuntu", kf=key)
        return ssh.ssh_client.get_transport().is_active()

    made_before = SSHCmd()
    made_before.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=key)
    first = SSHCmd()
    assert connect(first) and whoami(first) == ["ubuntu\n"]
    first_key = first.ssh_client.get_transport().get_remote_server_key().get_base64()
    first.ssh_disconnect()
    again = SSHCmd()  # a new session of the same process knows the key
    assert connect(again) and whoami(again) == ["ubuntu\n"]
    again.ssh_disconnect()
    host.rekey()
    [new_key] = host.shown_keys().values()

    connected = [connect(SSHCmd()), connect(made_before, "ssh_reconnect"),
                 connect(first, "ssh_reconnect"), connect(SSHCmd())]
    assert connected == [False] * 4
    errors = [text for level, text in records() if level == "ERROR"]
    assert errors == [refusal(host.ip, new_key, first_key)] * 4


def test_threads_meeting_a_new_host_agree_on_one_key(testbed):
    """16 threads of a fresh interpreter meet a host with two keys at once, half of them
    taking only its ed25519 key, half only its ECDSA key: the first key the store saw is
    the one remembered; the sessions shown it log in, the others are refused with it
    named. (The host is this test's own.)"""
    from pyrun import run_python

    host = testbed.add_host("ts-two-keys")
    host.add_host_key("ecdsa")
    keys = host.shown_keys()
    assert sorted(keys) == ["ecdsa-sha2-nistp256", "ssh-ed25519"]
    out = run_python(f"""
        import json, logging, sys, threading
        import paramiko
        from quenmark_testlibs.test_utils.tessaline import SSHCmd

        sys.setswitchinterval(1e-6)
        errors, logins = [], []
        chosen = threading.local()

        class Errors(logging.Handler):
            def emit(self, record):
                if record.levelno >= logging.ERROR:
                    errors.append(record.getMessage())

        class OneKeyType(paramiko.SSHClient):
            def connect(self, *args, **kwargs):
                refused = [k for k in {sorted(keys)!r} if k != chosen.key_type]
                super().connect(*args, disabled_algorithms={{"keys": refused}}, **kwargs)

        logging.getLogger("quenmark_testlibs.test_utils.tessaline").addHandler(Errors())
        paramiko.SSHClient = OneKeyType

        def connect(key_type):
            chosen.key_type = key_type
            ssh = SSHCmd()
            ssh.ssh_connect(hostname={host.ip!r}, user="ubuntu", kf={str(testbed.key_path)!r})
            transport = ssh.ssh_client.get_transport()
            if transport.is_active():
                logins.append([transport.get_remote_server_key().get_name(),
                               ssh.send_command("whoami")])
            ssh.ssh_disconnect()

        threads = [threading.Thread(target=connect, args=(key_type,), daemon=True)
                   for key_type in {sorted(keys)!r} * 8]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        print(json.dumps([sum(not t.is_alive() for t in threads), logins, errors]))
    """)
    finished, logins, errors = json.loads(out)
    assert finished == 16
    [remembered] = {key_type for key_type, _ in logins}
    [other] = set(keys) - {remembered}
    assert logins == [[remembered, ["ubuntu\n"]]] * 8
    assert errors == [refusal(host.ip, keys[other], keys[remembered])] * 8


@pytest.mark.parametrize(
    "command, expected",
    [
        ("echo one; echo two", ["one\n", "two\n"]),
        ("echo only-error >&2", []),
        ("echo out; echo err >&2; exit 3", ["out\n"]),
        ("printf 'no line end'", ["no line end"]),
    ],
)
def test_send_command_output(session, records, command, expected):
    assert session.send_command(command) == expected
    assert records() == [
        ("INFO", f"send the command {command} to execute via SSH"),
        ("INFO", f"stdout.readlines: {expected}"),
    ]


def test_send_command_that_outlives_its_time_limit(session, records):
    assert session.send_command("sleep 5; echo late", timeout=1) is None
    assert records()[-1] == ("INFO", "Here we are at fault, and will set return to None")


def drop(ssh):
    """The connection ends under the session (as when the host goes away)."""
    ssh.ssh_client.get_transport().close()


def test_send_command_on_dropped_connection_logs_ssh_failure(session, records):
    drop(session)
    assert session.send_command("true") is None
    assert records()[-1] == ("ERROR", "Failed to execute the command: SSHException "
                                      "SSH session not active")


def test_upload_file(lab, session, tmp_path, records):
    local = tmp_path / "payload.txt"
    local.write_text("payload\n")
    assert session.upload_file(str(local), "/tmp/payload.txt") is True
    assert lab.jump.path("/tmp/payload.txt").read_text() == "payload\n"
    assert records() == [
        ("INFO", "Start to upload file to remote host"),
        ("INFO", f"Upload the local file {local} to remote path /tmp/payload.txt"),
    ]
    with pytest.raises(FileNotFoundError):
        session.upload_file(str(local), "/no/such/folder/payload.txt")
    with pytest.raises(FileNotFoundError):
        session.upload_file(str(tmp_path / "missing"), "/tmp/x")


def test_upload_on_dropped_connection_is_logged(session, tmp_path, records):
    drop(session)
    (tmp_path / "f").write_text("x")
    assert session.upload_file(str(tmp_path / "f"), "/tmp/f") is None
    assert records()[-1] == ("ERROR", "Could not establish sftp connection")


def test_disconnect_and_reconnect_keep_the_client(lab, records):
    ssh = SSHCmd()
    ssh.ssh_disconnect()  # no client yet: does nothing
    ssh.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=str(lab.tb.key_path))
    client = ssh.ssh_client
    ssh.ssh_disconnect()
    ssh.ssh_disconnect()
    assert [r for r in records() if r[1] == "Disconnect SSH Client"] == [
        ("INFO", "Disconnect SSH Client")]
    assert ssh.ssh_client is client
    ssh.ssh_reconnect(hostname=lab.jump.ip, user="ubuntu", passwd=lab.tb.password)
    assert ssh.ssh_client is client and whoami(ssh) == ["ubuntu\n"]
    ssh.ssh_reconnect(hostname=lab.jump.ip, user="ubuntu", passwd=lab.tb.password)
    assert ssh.ssh_client is client and whoami(ssh) == ["ubuntu\n"]
    ssh.ssh_disconnect()
    with pytest.raises(AttributeError):
        SSHCmd().ssh_reconnect(hostname=lab.jump.ip, user="ubuntu", passwd="x")


def test_connect_again_closes_the_active_client(lab):
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=str(lab.tb.key_path))
    first = ssh.ssh_client.get_transport()
    ssh.ssh_connect(hostname=lab.far.ip, user="ubuntu", kf=str(lab.tb.key_path))
    assert not first.is_active()
    assert ssh.ssh_client.get_transport().is_active()
    ssh.ssh_disconnect()


def test_test_ec2_handle(lab, records):
    handle = Handle(lab.jump.ip, "10.0.0.4", passwd=lab.tb.password, kf=str(lab.tb.key_path))
    assert records()[0] == ("INFO", f"Created TestEC2 object: private ip=10.0.0.4, public ip="
                                    f"{lab.jump.ip}")
    assert "key_filename=" in records()[1][1]
    assert repr(handle) == f"TestEC2({lab.jump.ip}, 10.0.0.4, None)"
    assert handle.send_command("echo 'a b'; echo c") == "['a b\\n', 'c\\n']"
    drop(handle.ssh)
    assert handle.send_command("true") == "None"
    handle.close_ssh_connect()
    handle.kf = None  # the reconnection uses the values of the moment
    handle.refresh_ssh_connect()
    assert handle.send_command("whoami") == "['ubuntu\\n']"
    assert f", password={MASK}" in [t for _, t in records() if t.startswith("connect to")][-1]
    handle.close_ssh_connect()


def test_test_ec2_handle_with_failed_connection(lab, records):
    handle = Handle(lab.closed.ip, "10.0.0.9", passwd="x")
    assert records()[0][1].startswith("Created TestEC2 object")
    assert records()[-1][1].startswith(f"SSH into {lab.closed.ip} socket error ")
    with pytest.raises(AttributeError):  # no connection was ever made
        handle.send_command("true")


def nagle_off(ssh):
    import socket

    sock = ssh.ssh_client.get_transport().sock
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0


def test_every_connection_sends_without_delay(lab):
    """SSHCmd's connect and reconnect, TestEC2 and ControllerSSH all turn Nagle's
    algorithm off on their transport's socket."""
    key = str(lab.tb.key_path)
    ssh = SSHCmd()
    ssh.ssh_connect(hostname=lab.jump.ip, user="ubuntu", kf=key)
    assert nagle_off(ssh)
    ssh.ssh_reconnect(hostname=lab.jump.ip, user="ubuntu", kf=key)
    assert nagle_off(ssh)
    ssh.ssh_disconnect()
    handle = Handle(lab.far.ip, "10.0.0.4", kf=key)
    handle.refresh_ssh_connect()
    assert nagle_off(handle.ssh)
    handle.close_ssh_connect()
    controller = tessaline.ControllerSSH(lab.jump.ip, key)
    assert nagle_off(controller.controller)
    controller.ssh_disconnect()


def test_threads_connecting_at_once_all_finish(lab):
    """Many threads meet new host keys at once, with the interpreter switching threads
    as often as it can: every connection completes (in a fresh interpreter, whose host
    key store is empty; a frozen process would end the run by its time limit)."""
    from pyrun import run_python

    hosts = [lab.jump.ip, lab.far.ip, lab.vpns.ip, lab.vpnc.ip]
    out = run_python(f"""
        import sys, threading
        from quenmark_testlibs.test_utils.tessaline import SSHCmd

        sys.setswitchinterval(1e-6)
        results = []

        def connect(host):
            ssh = SSHCmd()
            ssh.ssh_connect(hostname=host, user="ubuntu", kf={str(lab.tb.key_path)!r})
            results.append(ssh.send_command("whoami"))
            ssh.ssh_disconnect()

        threads = [threading.Thread(target=connect, args=(host,), daemon=True)
                   for host in {hosts!r} * 4]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        print(sum(not t.is_alive() for t in threads), results.count(["ubuntu\\n"]))
    """)
    assert out.split() == ["16", "16"]
