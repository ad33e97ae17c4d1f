"""ControllerSSH's gateway inventory and log collection: logs copied on the
controller host and from real gateways, packed there and downloaded here."""

import tarfile

import pytest

from testbed import unavailable_reason

tessaline = pytest.importorskip("quenmark_testlibs.test_utils.tessaline")

pytestmark = pytest.mark.skipif(unavailable_reason() is not None, reason=str(unavailable_reason()))

INVENTORY = "/etc/localgateway"


def write_logs(host, files):
    host.run(["mkdir", "-p", "/var/log/vexlan"])
    for path, text in files.items():
        host.write_file(path, text, 0o644)


@pytest.fixture(scope="module")
def logs(gateway_lab):
    """Log files on the controller host and on both gateway hosts."""
    lab = gateway_lab
    files = {
        "controller": {"/var/log/vexlan/cloudxd.log": "controller says hello\n",
                       "/var/log/vexlan/api_log.1": "api\n",
                       "/var/log/vexlan/notes.txt": "not a log\n",
                       "/var/log/syslog": "controller syslog\n",
                       "/var/log/syslog.1": "older controller syslog\n"},
        "spoke1": {"/var/log/vexlan/gateway.log": "spoke1 gateway\n",
                   "/var/log/syslog": "spoke1 syslog\n"},
        "spoke1-hagw": {"/var/log/vexlan/gateway.log": "peer gateway\n",
                        "/var/log/syslog": "peer syslog\n"},
    }
    write_logs(lab.controller_host, files["controller"])
    write_logs(lab.primary, files["spoke1"])
    write_logs(lab.peer, files["spoke1-hagw"])
    return files


@pytest.fixture
def inventory(gateway_lab):
    """Writes inventory files of the controller host; removes them after the test."""
    written = []

    def write(name, text):
        path = f"{INVENTORY}/{name}"
        gateway_lab.controller_host.write_file(path, text)
        written.append(path)

    yield write
    if written:
        gateway_lab.controller_host.run(["rm", "-f", *written])


def archive(path):
    """Member name -> file text (None for folders) of a downloaded archive."""
    with tarfile.open(path, "r:gz") as tar:
        return {m.name: (tar.extractfile(m).read().decode() if m.isfile() else None)
                for m in tar.getmembers()}


def listing(lab):
    sftp = lab.handle.controller.ssh_client.open_sftp()
    try:
        return sftp.listdir(INVENTORY)
    finally:
        sftp.close()


def test_inventory_lists_gateway_files_in_listing_order(gateway_lab, inventory, records):
    inventory("spoke1-vpc_name_region.txt.bak", "{}\n")
    inventory("README", "gateways of this controller\n")
    names = gateway_lab.handle.get_all_gateways()
    expected = [f[:-20] for f in listing(gateway_lab) if f.endswith("-vpc_name_region.txt")]
    assert names == expected
    assert sorted(names) == ["azgw", "spoke1", "spoke1-hagw"]
    assert records()[-1] == ("INFO", f"controller has gateways: {names}")


def test_download_logs_of_the_controller_and_gateways(gateway_lab, logs, tmp_path, records):
    lab = gateway_lab
    lab.handle.download_quenmark_logs(f"{tmp_path}/", "run1", gws=["spoke1", "spoke1-hagw"])

    controller = archive(tmp_path / "controller_run1.tar.zip")
    assert {k: v for k, v in controller.items() if v is not None} == {
        "controller/cloudxd.log": "controller says hello\n",
        "controller/api_log.1": "api\n",
        "controller/syslog": "controller syslog\n",
        "controller/syslog.1": "older controller syslog\n",
    }
    gateways = archive(tmp_path / "gateways_run1.tar.zip")
    assert {k: v for k, v in gateways.items() if v is not None} == {
        f"gateways/{gw}/{path.rsplit('/', 1)[1]}": text
        for gw in ("spoke1", "spoke1-hagw") for path, text in logs[gw].items()
    }
    assert not lab.controller.access_open("spoke1")
    assert not lab.controller.access_open("spoke1-hagw")
    own = [m for lvl, m in records()
           if not m.startswith(("send the command ", "stdout.readlines: ", "output of ls "))]
    assert own == [
        "collect controller logs",
        "create directory controller",
        "collect logs for gateway spoke1",
        "collect logs for gateway spoke1-hagw",
        "tar log files",
        f"*** controller log local path: {tmp_path}/controller_run1.tar.zip",
        f"*** gateways log local path: {tmp_path}/gateways_run1.tar.zip",
        "download file from remote to local",
        "Successfully Download the file!",
    ]


def test_download_goes_on_past_gateways_whose_collection_fails(gateway_lab, logs, inventory,
                                                              tmp_path, records):
    """No inventory file, no address in it, copies that fail (azgw has no .pem key):
    each is an ERROR naming the gateway; spoke1 is still collected, both archives made."""
    lab = gateway_lab
    inventory("noaddr-vpc_name_region.txt", '{"gw_name": "noaddr"}\n')
    lab.handle.download_quenmark_logs(f"{tmp_path}/", "bad",
                                      gws=["ghost", "noaddr", "azgw", "spoke1"])
    errors = [m for lvl, m in records() if lvl == "ERROR"]
    assert errors[0].startswith("could not collect logs of gateway ghost: ")
    assert "No such file" in errors[0]
    assert errors[1] == f"no public_ip of gateway noaddr in {INVENTORY}/noaddr-vpc_name_region.txt"
    assert len(errors) == 4
    assert all(e.startswith("copying logs of gateway azgw failed: exit status ") for e in errors[2:])
    gateways = archive(tmp_path / "gateways_bad.tar.zip")
    assert gateways["gateways/spoke1/gateway.log"] == "spoke1 gateway\n"
    assert "controller/syslog" in archive(tmp_path / "controller_bad.tar.zip")
    assert records()[-1] == ("INFO", "Successfully Download the file!")
    assert not lab.controller.access_open("azgw")


def test_download_logs_of_every_inventory_gateway(gateway_lab, logs, tmp_path):
    gateway_lab.handle.download_quenmark_logs(f"{tmp_path}/", "all")
    members = archive(tmp_path / "gateways_all.tar.zip")
    for gateway in ("spoke1", "spoke1-hagw", "azgw"):
        assert f"gateways/{gateway}" in members
    assert members["gateways/spoke1/gateway.log"] == "spoke1 gateway\n"


def test_download_logs_without_gateways_and_with_a_bare_prefix(gateway_lab, logs, tmp_path, sent):
    prefix = tmp_path / "nightly"
    gateway_lab.handle.download_quenmark_logs(str(prefix), "x", gws=[])
    assert archive(tmp_path / "nightlygateways_x.tar.zip") == {}
    assert "controller/syslog" in archive(tmp_path / "nightlycontroller_x.tar.zip")
    assert not [c for c in sent() if "scp" in c or c.startswith("ls ")]


def test_collecting_a_gateway_again_replaces_only_its_folder(gateway_lab, logs, tmp_path, sent):
    lab = gateway_lab
    handle = lab.handle
    handle.download_quenmark_logs(f"{tmp_path}/", "first", gws=["spoke1", "spoke1-hagw"])
    lab.primary.write_file("/var/log/vexlan/gateway.log", "rotated\n", 0o644)
    try:
        handle.collect_gateway_logs("spoke1")
        folder = lab.controller_host.path("/home/ubuntu/logs/gateways")
        assert (folder / "spoke1" / "gateway.log").read_text() == "rotated\n"
        assert (folder / "spoke1-hagw" / "gateway.log").read_text() == "peer gateway\n"
        key, ip, there = "/var/vexlan/spoke1.pem", lab.primary.ip, "/home/ubuntu/logs/gateways/spoke1/"
        assert sent()[-7:] == [
            "ls /home/ubuntu/logs/gateways",
            f"rm -rf {there}",
            f"mkdir {there}",
            "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --enable spoke1",
            f"sudo scp -o StrictHostKeyChecking=accept-new -i {key} "
            f"'ubuntu@{ip}://var/log/vexlan/*log*' {there} 2>&1; echo scp exit status $?",
            f"sudo scp -o StrictHostKeyChecking=accept-new -i {key} "
            f"'ubuntu@{ip}://var/log/syslog*' {there} 2>&1; echo scp exit status $?",
            "sudo /etc/vexlan/vexlan_cli gateway_ssh_access --disable spoke1",
        ]
    finally:
        lab.primary.write_file("/var/log/vexlan/gateway.log",
                               logs["spoke1"]["/var/log/vexlan/gateway.log"], 0o644)


@pytest.mark.parametrize("text", [
    # The last line that holds public_ip gives the address.
    '{{\n  "public_ip": "192.0.2.1",\n  "vpc": "v1",\n  "public_ip": "{ip}"\n}}\n',
    # The address is the quoted value alone, also with further quoted fields after it.
    '{{"gw_name": "spoke1", "public_ip": "{ip}", "private_ip": "10.0.0.13", "vpc": "v1"}}\n',
    '{{"public_ip": "{ip}", "note": "public_ip"}}\n',
])
def test_inventory_line_gives_the_address(gateway_lab, logs, inventory, records, text):
    lab = gateway_lab
    inventory("spoke1-vpc_name_region.txt", text.format(ip=lab.primary.ip))
    try:
        lab.controller_host.run(["rm", "-rf", "/home/ubuntu/logs"])
        lab.handle.collect_gateway_logs("spoke1")
        folder = lab.controller_host.path("/home/ubuntu/logs/gateways/spoke1")
        assert (folder / "syslog").read_text() == "spoke1 syslog\n"
        assert [m for lvl, m in records() if lvl == "ERROR"] == []
    finally:
        lab.controller.write_inventory("spoke1")


@pytest.mark.parametrize("text, error", [
    ('{"gw_name": "spoke1", "public_ip": "gw1.example.com", "vpc": "v1"}\n',
     "  **Error** refused address of gateway spoke1 'gw1.example.com': not an IP address"),
    ('{"gw_name": "spoke1"}\n',
     f"no public_ip of gateway spoke1 in {INVENTORY}/spoke1-vpc_name_region.txt"),
    ('  public_ip = 192.0.2.1\n',
     f"no public_ip of gateway spoke1 in {INVENTORY}/spoke1-vpc_name_region.txt"),
])
def test_inventory_without_a_usable_address(gateway_lab, inventory, records, sent, text, error):
    lab = gateway_lab
    inventory("spoke1-vpc_name_region.txt", text)
    try:
        assert lab.handle.collect_gateway_logs("spoke1") is None
        assert [m for lvl, m in records() if lvl == "ERROR"] == [error]
        assert not [c for c in sent() if "scp" in c or "vexlan_cli" in c]
    finally:
        lab.controller.write_inventory("spoke1")


def test_missing_inventory_file_raises(gateway_lab):
    with pytest.raises(IOError):
        gateway_lab.handle.collect_gateway_logs("nosuchgw")


@pytest.mark.parametrize("name", ["..", "../../x", "a b", "", "-rf"])
def test_refused_gateway_name_for_logs(gateway_lab, records, sent, name):
    assert gateway_lab.handle.collect_gateway_logs(name) is None
    assert [m for lvl, m in records() if lvl == "ERROR"] == [
        f"  **Error** refused gateway name {name!r}: not a gateway name"]
    assert sent() == []


def test_download_one_file(gateway_lab, logs, tmp_path, records):
    target = tmp_path / "syslog.copy"
    assert gateway_lab.handle.download_file("/var/log/syslog", str(target)) is None
    assert target.read_text() == "controller syslog\n"
    assert [m for _, m in records()] == ["download file from remote to local",
                                         "Successfully Download the file!"]
    with pytest.raises(IOError):
        gateway_lab.handle.download_file("/var/log/no-such-file", str(tmp_path / "x"))
