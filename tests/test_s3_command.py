"""Module s3 as a whole: what importing it sets up, and the command object
S3BackupCmd, in this process against moto and in a child process against a
moto server."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.lib import keelstone, s3
from quenmark_testlibs.bin.lib.s3 import S3BackupCmd
from pyrun import run_python
from testbed.aws import BUCKET, bucket_keys, put_objects
from testbed.logs import log_lines_fixture

s3_log = log_lines_fixture("quenmark_testlibs.bin.lib.s3")

MODULE = "quenmark_testlibs.bin.lib.s3"


def test_module_body_binds_its_names_in_order():
    names = [n for n in vars(s3) if not n.startswith("__")]
    assert names == [
        "os", "logging", "walk", "comm", "Globals",
        "deleteFolder", "uploadAllFiles", "uploadFile", "listAllFiles",
        "downloadBucketObj", "downloadAllFiles", "S3BackupCmd",
    ]  # fmt: skip
    assert s3.os is os and s3.walk is os.walk
    assert s3.comm is keelstone.Common
    assert s3.Globals is Globals


@pytest.mark.parametrize(
    "function, signature",
    [
        (s3.deleteFolder, "(s3_client, s3_bucket, folder_key)"),
        (s3.uploadAllFiles, "(s3_client, backupdir, relative_path, s3_bucket)"),
        (s3.uploadFile, "(s3_client, backupdir, relative_path, s3_bucket)"),
        (s3.listAllFiles, "(s3_client, bucket, prefix='', suffix='', contains='')"),
        (s3.downloadBucketObj, "(s3_client, bucket, dest, prefix, key)"),
        (s3.downloadAllFiles, "(s3_client, s3_bucket, vpc_id, target_location)"),
        (S3BackupCmd.__init__, "(self, s3_client, backupdir, s3_bucket, relative_path=None)"),
        (S3BackupCmd.upload, "(self)"),
        (S3BackupCmd.download, "(self)"),
        (S3BackupCmd.uploadAFile, "(self)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_callable_shapes(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == MODULE
    assert function.__doc__  # help() tells what it does


def test_backup_command_is_a_plain_class():
    assert S3BackupCmd.__bases__ == (object,)
    assert (S3BackupCmd.__module__, S3BackupCmd.__qualname__) == (MODULE, "S3BackupCmd")
    own = [n for n in vars(S3BackupCmd) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "upload", "download", "uploadAFile"]
    assert S3BackupCmd.upload.__qualname__ == "S3BackupCmd.upload"


def test_listing_defaults_are_made_once():
    assert s3.listAllFiles.__defaults__ == ("", "", "")


def test_constructor_stores_its_arguments_as_given():
    client, folder = object(), ["not", "checked"]
    cmd = S3BackupCmd(client, folder, s3_bucket=None)
    assert vars(cmd) == {"s3_client": client, "backupdir": folder, "s3_bucket": None,
                         "relative_path": None}
    assert list(vars(cmd)) == ["s3_client", "backupdir", "s3_bucket", "relative_path"]
    assert vars(cmd)["backupdir"] is folder


@pytest.mark.parametrize(
    "method, function, order",
    [
        ("upload", "uploadAllFiles", ("client", "base", "rel", "bucket")),
        ("uploadAFile", "uploadFile", ("client", "base", "rel", "bucket")),
        ("download", "downloadAllFiles", ("client", "bucket", "rel", "base")),
    ],
)
def test_methods_call_the_module_function_at_call_time(monkeypatch, method, function, order):
    calls = []
    monkeypatch.setattr(s3, function, lambda *args: calls.append(args) or "discarded")
    cmd = S3BackupCmd("client", "base", "bucket", "rel")
    assert getattr(cmd, method)() is None
    assert calls == [order]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for rel in ("keys/k.pem", "keys/other.pem", "run1/a.txt", "run1/sub/b.txt"):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(rel)
    return tmp_path


def test_upload_a_file_with_base_dot(s3_client, s3_bucket, workdir, s3_log):
    cmd = S3BackupCmd(s3_client, ".", s3_bucket, "keys/k.pem")
    assert cmd.uploadAFile() is None
    assert bucket_keys(s3_client, s3_bucket) == ["keys/k.pem"]
    assert s3_log() == [
        ("INFO", "- Upload ./keys/k.pem to S3"),
        ("INFO", "  ./keys/k.pem to %s/keys/k.pem" % s3_bucket),
    ]
    cmd.relative_path = "keys/other.pem"
    cmd.uploadAFile()
    assert bucket_keys(s3_client, s3_bucket) == ["keys/k.pem", "keys/other.pem"]
    assert s3_client.get_object(Bucket=s3_bucket, Key="keys/other.pem")["Body"].read() == (
        b"keys/other.pem"
    )


def test_upload_a_tree(s3_client, s3_bucket, workdir):
    S3BackupCmd(s3_client, str(workdir), s3_bucket, "run1").upload()
    assert bucket_keys(s3_client, s3_bucket) == ["run1/a.txt", "run1/sub/b.txt"]


def test_download_a_vpc_backup(s3_client, s3_bucket, tmp_path):
    put_objects(s3_client, s3_bucket, {"backups/vpc-1/cfg/x.json": b"{}", "backups/vpc-2/y": b""})
    requests = []
    s3_client.meta.events.register(
        "provide-client-params.s3.ListObjectsV2", lambda params, **_: requests.append(params)
    )
    S3BackupCmd(s3_client, str(tmp_path), s3_bucket, "vpc-1").download()
    assert [r["Prefix"] for r in requests] == ["backups/vpc-1/"]
    assert (tmp_path / "vpc-1/cfg/x.json").read_bytes() == b"{}"
    assert not (tmp_path / "vpc-2").exists()


def test_command_without_relative_path(s3_client, s3_bucket, workdir, s3_log):
    cmd = S3BackupCmd(s3_client, ".", s3_bucket)
    with pytest.raises(FileNotFoundError):
        cmd.uploadAFile()
    assert s3_log()[-1] == ("INFO", "  ./None to %s/None" % s3_bucket)
    put_objects(s3_client, s3_bucket, ["backups/None/f"])
    cmd.backupdir = str(workdir / "restore")
    cmd.download()
    assert (workdir / "restore/None/f").exists()


@pytest.mark.parametrize("method", ["upload", "uploadAFile", "download"])
@pytest.mark.parametrize(
    "client, bucket, dry_run",
    [(None, BUCKET, False), ("client", None, False), ("client", BUCKET, True)],
    ids=["no-client", "no-bucket", "dry-run"],
)
def test_skipped_transfers_return_none(s3_client, s3_bucket, workdir, monkeypatch, method,
                                       client, bucket, dry_run):
    put_objects(s3_client, s3_bucket, ["backups/keys/k.pem"])
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    cmd = S3BackupCmd(s3_client if client else None, str(workdir), bucket, "keys")
    if method == "uploadAFile":
        cmd.relative_path = "keys/k.pem"
    assert getattr(cmd, method)() is None
    assert bucket_keys(s3_client, s3_bucket) == ["backups/keys/k.pem"]
    assert sorted(p.name for p in (workdir / "keys").iterdir()) == ["k.pem", "other.pem"]


def test_import_fails_without_keelstone():
    out = run_python(
        """
        import sys
        sys.modules["quenmark_testlibs.bin.lib.keelstone"] = None
        try:
            import quenmark_testlibs.bin.lib.s3
        except ImportError as error:
            print(type(error).__name__, error)
        """
    )
    assert out.split()[:5] == ["ModuleNotFoundError", "import", "of",
                               "quenmark_testlibs.bin.lib.keelstone", "halted;"]


CHILD = textwrap.dedent(
    """
    import logging, sys
    import boto3
    from quenmark_testlibs.bin.core.Globals import Globals
    from quenmark_testlibs.bin.lib.s3 import S3BackupCmd

    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
    Globals.dry_run = sys.argv[2] == "dry"
    client = boto3.Session(profile_name="qmk-test").client("s3")
    S3BackupCmd(client, ".", sys.argv[1], "keys/k.pem").uploadAFile()
    """
)


@pytest.mark.parametrize("mode", ["real", "dry"])
def test_tool_process_uploads_through_a_moto_server(moto_server, workdir, mode):
    """A tool in its own process, as the deployment tool uses the command."""
    moto_server.client("s3").create_bucket(Bucket=BUCKET)
    out = subprocess.run(
        [sys.executable, "-c", CHILD, BUCKET, mode],
        env=moto_server.env(workdir, base=os.environ),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr.splitlines()[-2:] == [
        "INFO %s - Upload ./keys/k.pem to S3" % MODULE,
        "INFO %s   ./keys/k.pem to %s/keys/k.pem" % (MODULE, BUCKET),
    ]
    expected = ["keys/k.pem"] if mode == "real" else []
    assert bucket_keys(moto_server.client("s3"), BUCKET) == expected
