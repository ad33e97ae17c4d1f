"""Module tessaline as a whole: globals, class shapes, signatures, defaults, command texts."""

import inspect
import subprocess
import sys

import pytest

from quenmark_testlibs.test_utils import tessaline
from quenmark_testlibs.test_utils.tessaline import EC2, PrivateTestEC2, SSHCmd

Handle = tessaline.TestEC2

MODULE = "quenmark_testlibs.test_utils.tessaline"
GLOBALS_IN_ORDER = ["logging", "re", "time", "socket", "paramiko", "itertools", "boto3",
                    "traceback", "SSHException", "AuthenticationException", "SSHCmd",
                    "ControllerSSH", "TestEC2", "PrivateTestEC2", "E2ETest", "EC2"]

SIGNATURES = {
    SSHCmd: [
        ("__init__", "(self)"),
        ("ssh_connect", "(self, hostname, user, passwd=None, kf=None, privatkey=None)"),
        ("send_command", "(self, scmd, timeout=60)"),
        ("upload_file", "(self, local_file, remote_file)"),
        ("run_openvpn", "(self, config_file, auth_file=None)"),
        ("make_openvpn_command", "(self, config_file, auth_file=None)"),
        ("verify_by_log", "(self, log_path, message)"),
        ("ping_private_ip_of_instance", "(self, private_ip, retry=10)"),
        ("terminate_openvpn", "(self)"),
        ("ssh_disconnect", "(self)"),
        ("ping", "(self, ip, size=56, count=10, interval=1, DF=None, wait=None, retry=3, "
                 "loss_rate=0)"),
        ("sweep_ping", "(self, ip, min=36, max=18024, step=100, count=10, retry=2, DF=0, "
                       "cont_when_fail=False)"),
        ("nping", "(self, target_ip, protocol, port, count=5, retry=3, loss_rate=0)"),
        ("nping_customized", "(self, src_vpc, protocol, target_ip, port_number, port, count=5, "
                             "loss_rate=0, high_rate=100, retry=3)"),
        ("send_ssh_cmd_to_private_vm", "(self, privatevm_pri_ip, cmd, user='ubuntu')"),
        ("help_test_ping_from_private_vm", "(self, privatevm_pri_ip, target_ip, size=56, "
                                           "count=10, interval=1, DF=None, wait=None, "
                                           "loss_rate=0, user='ubuntu')"),
        ("help_test_nping_from_private_vm", "(self, privatevm_pri_ip, target_ip, protocol, port, "
                                            "count=5, loss_rate=0, user='ubuntu')"),
        ("get_vm_private_ip", "(self, interface)"),
        ("ssh_reconnect", "(self, hostname, user, passwd=None, kf=None, privatkey=None)"),
    ],
    Handle: [
        ("__init__", "(self, public_ip, private_ip, user='ubuntu', passwd=None, kf=None, "
                     "descr=None)"),
        ("__repr__", "(self)"),
        ("ping", "(self, target_ip, size=56, count=10, interval=1, DF=None, wait=None, retry=3, "
                 "loss_rate=0)"),
        ("send_command", "(self, scmd)"),
        ("refresh_ssh_connect", "(self)"),
        ("close_ssh_connect", "(self)"),
    ],
    PrivateTestEC2: [
        ("__init__", "(self, helper_ec2, private_ip, user='ubuntu', descr=None)"),
        ("__repr__", "(self)"),
        ("ping", "(self, target_ip, size=56, count=10, interval=1, DF=None, wait=None, retry=3, "
                 "loss_rate=0)"),
        ("send_command", "(self, scmd)"),
    ],
    EC2: [
        ("__init__", "(self, profile_name=None, region='', instance_id='')"),
        ("stop_ec2_ins", "(self)"),
        ("start_ec2_ins", "(self)"),
        ("wait_until_stopped_ec2_ins", "(self)"),
        ("wait_until_running_ec2_ins", "(self)"),
    ],
}


def test_module_globals_in_order():
    own = [k for k in vars(tessaline) if not (k.startswith("__") and k.endswith("__"))]
    assert own == [g for g in GLOBALS_IN_ORDER if g in own]
    assert {"SSHCmd", "TestEC2", "PrivateTestEC2", "EC2"} <= set(own)
    assert tessaline.__doc__ is None
    assert tessaline.SSHException is __import__("paramiko").ssh_exception.SSHException
    assert not hasattr(tessaline, "ssh_exception")


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_class_shape_and_method_signatures(cls):
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None  # the methods carry the docstrings
    assert cls.__module__ == MODULE
    methods = [k for k, v in vars(cls).items() if callable(v)]
    assert methods == [name for name, _ in SIGNATURES[cls]]
    for name, sig in SIGNATURES[cls]:
        fn = vars(cls)[name]
        assert fn.__qualname__ == f"{cls.__name__}.{name}"
        assert fn.__doc__, f"{cls.__name__}.{name} has no docstring"
        assert str(inspect.signature(fn)) == sig
        kinds = {p.kind for p in inspect.signature(fn).parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert not [k for k in vars(cls) if not k.startswith("__") and not callable(vars(cls)[k])]


def test_defaults_are_made_once():
    assert SSHCmd.ping.__defaults__ is SSHCmd.ping.__defaults__
    assert SSHCmd.ping.__defaults__ == (56, 10, 1, None, None, 3, 0)


def test_every_object_logs_through_the_module_logger():
    a, b = SSHCmd(), PrivateTestEC2(None, "10.0.0.1")
    assert a.logger is b.logger
    assert a.logger.name == MODULE
    assert a.ssh_client is None


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.send_command("true", tmeout=1),
        lambda s: s.ping("10.0.0.1", sizes=5),
        lambda s: s.ssh_connect("h"),
        lambda s: s.ssh_disconnect(1),
    ],
    ids=["unknown-keyword", "unknown-keyword-probe", "missing-argument", "surplus-argument"],
)
def test_bad_arguments_raise_type_error_before_anything(call, records):
    with pytest.raises(TypeError):
        call(SSHCmd())
    assert records() == []


def test_send_command_without_client_logs_then_raises(records):
    with pytest.raises(AttributeError):
        SSHCmd().send_command("uptime")
    assert records() == [("INFO", "send the command uptime to execute via SSH")]


@pytest.mark.parametrize(
    "kwargs, command",
    [
        ({}, "ping 10.0.0.5 -s 56 -c 10 -i 1"),
        ({"interval": 0.1}, "sudo ping 10.0.0.5 -s 56 -c 10 -i 0.1"),
        ({"interval": 0.19}, "sudo ping 10.0.0.5 -s 56 -c 10 -i 0.19"),
        ({"interval": 0.2}, "ping 10.0.0.5 -s 56 -c 10 -i 0.2"),
        ({"wait": 0}, "ping 10.0.0.5 -s 56 -c 10 -i 1"),
        ({"wait": 2.5}, "ping 10.0.0.5 -s 56 -c 10 -i 1 -W 2"),
        ({"wait": 2.9, "DF": 0}, "ping 10.0.0.5 -s 56 -c 10 -i 1 -W 2 -M dont"),
        ({"DF": False}, "ping 10.0.0.5 -s 56 -c 10 -i 1 -M dont"),
        ({"DF": 0.0}, "ping 10.0.0.5 -s 56 -c 10 -i 1 -M dont"),
        ({"DF": 1}, "ping 10.0.0.5 -s 56 -c 10 -i 1"),
        ({"size": 1400, "count": 3, "interval": 0.01, "wait": 1, "DF": 0},
         "sudo ping 10.0.0.5 -s 1400 -c 3 -i 0.01 -W 1 -M dont"),
        ({"size": "64", "count": "2"}, "ping 10.0.0.5 -s 64 -c 2 -i 1"),
    ],
)
def test_ping_command_texts(kwargs, command, records):
    # An unconnected session logs the attempt's command, then fails to run it.
    with pytest.raises(AttributeError):
        SSHCmd().ping("10.0.0.5", retry=1, **kwargs)
    assert records() == [("DEBUG", "exec ping cmd for 1 time: " + command)]


@pytest.mark.parametrize(
    "kwargs, refused",
    [
        ({"ip": "10.0.0.5; reboot"}, "ip '10.0.0.5; reboot'"),
        ({"ip": "example.com"}, "ip 'example.com'"),
        ({"ip": "10.0.0.5\0$(reboot)"}, "ip '10.0.0.5\\x00$(reboot)'"),
        ({"ip": "10.0.0.5", "size": "56 -f"}, "size '56 -f'"),
        ({"ip": "10.0.0.5", "count": -1}, "count -1"),
        ({"ip": "10.0.0.5", "interval": True}, "interval True"),
        ({"ip": "10.0.0.5", "wait": "2`id`"}, "wait '2`id`'"),
    ],
)
def test_ping_refuses_bad_values(kwargs, refused, records):
    assert SSHCmd().ping(**kwargs) is False
    [(level, text)] = records()
    assert level == "ERROR" and text.startswith(f"  **Error** refused {refused}: ")


@pytest.mark.parametrize(
    "method, args",
    [
        ("nping", ("10.0.0.5", "tcp --data-string x", 22)),
        ("nping", ("10.0.0.5", "tcp", "22;id")),
        ("nping_customized", (None, "udp", "10.0.0.5", 4000, "$(id)")),
        ("help_test_nping_from_private_vm", ("10.0.0.9", "10.0.0.5", "tcp", "x")),
        ("help_test_ping_from_private_vm", ("10.0.0.9", "10.0.0.5 -f")),
        ("ping_private_ip_of_instance", ("10.0.0.5 -f",)),
    ],
)
def test_probes_refuse_bad_values_with_their_failure_result(method, args, records):
    assert getattr(SSHCmd(), method)(*args) is False
    assert [level for level, _ in records()] == ["ERROR"]


@pytest.mark.parametrize(
    "args, result",
    [
        (("10.0.0.9; id", "hostname"), "privatevm_pri_ip"),
        (("10.0.0.9", "hostname", "-oProxyCommand=id"), "user"),
    ],
)
def test_jump_command_refuses_bad_address_or_user(args, result, records):
    assert SSHCmd().send_ssh_cmd_to_private_vm(*args) is None
    [(level, text)] = records()
    assert level == "ERROR" and text.startswith(f"  **Error** refused {result} ")


@pytest.mark.parametrize(
    "auth_file, third_line",
    [
        (None, "sudo openvpn --config /etc/openvpn/c.conf --log /var/log/openvpn.log --daemon \n"),
        ("", "sudo openvpn --config /etc/openvpn/c.conf --log /var/log/openvpn.log --daemon \n"),
        ("/etc/openvpn/pass", "sudo openvpn --config /etc/openvpn/c.conf --auth-user-pass "
                              "/etc/openvpn/pass --log /var/log/openvpn.log --daemon\n"),
    ],
)
def test_make_openvpn_command(auth_file, third_line, records):
    text = SSHCmd().make_openvpn_command("/etc/openvpn/c.conf", auth_file)
    assert text == "sudo killall openvpn\nsudo openvpn --mktun --dev tun0\n" + third_line
    assert records() == [("INFO", "Combine openvpn cmd")]


@pytest.mark.parametrize(
    "config_file, auth_file, paths",
    [
        ("/tmp/my vpn.conf", "a'b", "--config '/tmp/my vpn.conf' --auth-user-pass 'a'\"'\"'b'"),
        ("~/client.ovpn", "~/pass", "--config ~/client.ovpn --auth-user-pass ~/pass"),
        ("~/my vpn.conf", "~/it's", "--config ~/'my vpn.conf' --auth-user-pass ~/'it'\"'\"'s'"),
        ("~ubuntu/c.conf", "~", "--config '~ubuntu/c.conf' --auth-user-pass '~'"),
    ],
    ids=["quoted", "home-plain", "home-quoted-rest", "other-tilde-forms"],
)
def test_make_openvpn_command_quotes_paths_and_takes_text_forms(config_file, auth_file, paths):
    """Each path is one shell word; a leading ~/ stays outside the quotes, so the shell
    still reads it as the home folder. Path objects are taken as their text."""
    from pathlib import Path

    text = SSHCmd().make_openvpn_command(Path(config_file), auth_file)
    assert text.splitlines()[2] == f"sudo openvpn {paths} --log /var/log/openvpn.log --daemon"


def test_handle_texts(records):
    jump = Handle.__new__(Handle)
    jump.public_ip, jump.private_ip, jump.descr = "1.2.3.4", "10.0.0.4", None
    assert repr(jump) == "TestEC2(1.2.3.4, 10.0.0.4, None)"
    private = PrivateTestEC2(jump, "10.0.1.7", user="tester", descr="db")
    assert private.public_ip is None and private.user == "tester"
    assert repr(private) == "PrivateTestEC2(TestEC2(1.2.3.4, 10.0.0.4, None), 10.0.1.7, db)"
    assert records() == [("INFO", "Created PrivateTestEC2 object: private ip=10.0.1.7, "
                                  "public ec2=TestEC2(1.2.3.4, 10.0.0.4, None)")]
    assert private.ping("10.0.0.4", retry=0) is False
    assert len(records()) == 1


def test_import_fails_without_boto3():
    code = ("import sys; sys.modules['boto3'] = None\n"
            "try:\n    import quenmark_testlibs.test_utils.tessaline\n"
            "except ImportError as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd="/")
    assert out.stdout.startswith("ModuleNotFoundError") and "boto3" in out.stdout, out.stderr


class RecordingClient:
    """Records what connect is given, in place of paramiko's SSHClient."""

    def __init__(self):
        self.calls = []

    def set_missing_host_key_policy(self, policy):
        self.policy = policy

    def get_transport(self):
        return None

    def connect(self, *args, **kwargs):
        self.calls.append((args, kwargs))


KEY = object()


@pytest.mark.parametrize(
    "creds, keywords",
    [
        ({"kf": "k.pem", "passwd": "pw"}, {"username": "u", "key_filename": "k.pem"}),
        ({"privatkey": KEY, "passwd": "pw"}, {"username": "u", "password": "pw", "pkey": KEY}),
        ({"privatkey": KEY}, {"username": "u", "password": None, "pkey": KEY}),
        ({"kf": "", "passwd": "pw"}, {"username": "u", "password": "pw"}),
    ],
    ids=["key-file-wins", "key-object-with-password", "key-object-alone", "empty-key-file"],
)
def test_connect_keywords(monkeypatch, creds, keywords):
    import paramiko

    monkeypatch.setattr(paramiko, "SSHClient", RecordingClient)
    ssh = SSHCmd()
    ssh.ssh_connect("h", "u", **creds)
    ssh.ssh_reconnect("h", "u", **creds)
    assert isinstance(ssh.ssh_client.policy, paramiko.MissingHostKeyPolicy)
    assert ssh.ssh_client.calls == [(("h",), keywords), (("h",), {**keywords, "timeout": 3600})]
