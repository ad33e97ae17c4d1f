"""Uploads of module s3 (uploadAllFiles, uploadFile) against moto's S3."""

import os

import pytest
from boto3.exceptions import S3UploadFailedError

from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.lib import s3
from testbed.aws import bucket_keys
from testbed.logs import log_lines_fixture

s3_log = log_lines_fixture("quenmark_testlibs.bin.lib.s3")

ALERT = ("INFO", "  **Alert** failed to read S3 bucket name for upload")


def make_tree(base, files):
    for rel, body in files.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body)


@pytest.fixture
def tree(tmp_path):
    """base/run1 with files on three levels and an empty folder."""
    base = tmp_path / "base"
    make_tree(
        base,
        {
            "run1/a.txt": "A",
            "run1/b.txt": "B",
            "run1/sub/c.txt": "C",
            "run1/sub/deeper/d.txt": "D",
            "outside.txt": "not below run1",
        },
    )
    (base / "run1" / "empty").mkdir()
    return base


def walk_detail_lines(base, start, bucket):
    """The detail lines of a tree upload, in the order the file system walks it."""
    lines = []
    for root, _, names in os.walk(str(base) + "/" + start):
        for name in names:
            fabs = root + "/" + name
            lines.append(("INFO", "  %s to %s/%s" % (fabs, bucket, fabs[len(str(base)) + 1 :])))
    return lines


def test_upload_all_files_keeps_relative_keys_and_walk_order(s3_client, s3_bucket, tree, s3_log):
    assert s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket) is None

    assert bucket_keys(s3_client, s3_bucket) == [
        "run1/a.txt",
        "run1/b.txt",
        "run1/sub/c.txt",
        "run1/sub/deeper/d.txt",
    ]
    body = s3_client.get_object(Bucket=s3_bucket, Key="run1/sub/deeper/d.txt")["Body"].read()
    assert body == b"D"
    lines = s3_log()
    assert lines[0] == ("INFO", "- Upload %s/run1 to S3" % tree)
    assert lines[1:] == walk_detail_lines(tree, "run1", s3_bucket)
    # the start folder's own files come before those of its sub-folders
    assert {m for _, m in lines[1:3]} == {
        "  %s/run1/%s to %s/run1/%s" % (tree, name, s3_bucket, name) for name in ("a.txt", "b.txt")
    }


def test_upload_all_files_by_keyword(s3_client, s3_bucket, tree):
    s3.uploadAllFiles(s3_bucket=s3_bucket, relative_path="run1/sub", backupdir=str(tree),
                      s3_client=s3_client)
    assert bucket_keys(s3_client, s3_bucket) == ["run1/sub/c.txt", "run1/sub/deeper/d.txt"]


def test_upload_all_files_links(s3_client, s3_bucket, tree, tmp_path):
    other = tmp_path / "other"
    make_tree(other, {"hidden.txt": "H", "linked.txt": "L"})
    (tree / "run1" / "to_folder").symlink_to(other, target_is_directory=True)
    (tree / "run1" / "to_file").symlink_to(other / "linked.txt")

    s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket)

    keys = bucket_keys(s3_client, s3_bucket)
    assert "run1/to_file" in keys
    assert not [k for k in keys if k.startswith("run1/to_folder")]
    assert s3_client.get_object(Bucket=s3_bucket, Key="run1/to_file")["Body"].read() == b"L"


@pytest.mark.parametrize(
    "relative_path, start",
    [("run1/empty", "run1/empty"), ("missing", "missing"), (None, "None")],
    ids=["empty-folder", "missing-folder", "relative-path-None"],
)
def test_upload_all_files_nothing_to_upload(s3_client, s3_bucket, tree, s3_log, relative_path,
                                            start):
    s3.uploadAllFiles(s3_client, str(tree), relative_path, s3_bucket)
    assert bucket_keys(s3_client, s3_bucket) == []
    assert s3_log() == [("INFO", "- Upload %s/%s to S3" % (tree, start))]


@pytest.mark.parametrize(
    "backupdir, relative_path, path, key",
    [
        (".", "run1/log/test.log", "./run1/log/test.log", "run1/log/test.log"),
        ("out/", "x", "out//x", "x"),
        ("out", "run1/a b ü.txt", "out/run1/a b ü.txt", "run1/a b ü.txt"),
    ],
)
def test_upload_file_key_is_relative_path(s3_client, s3_bucket, tmp_path, monkeypatch, s3_log,
                                          backupdir, relative_path, path, key):
    monkeypatch.chdir(tmp_path)
    make_tree(tmp_path, {path: "data"})

    assert s3.uploadFile(s3_client, backupdir, relative_path, s3_bucket) is None

    assert bucket_keys(s3_client, s3_bucket) == [key]
    assert s3_client.get_object(Bucket=s3_bucket, Key=key)["Body"].read() == b"data"
    assert s3_log() == [
        ("INFO", "- Upload %s to S3" % path),
        ("INFO", "  %s to %s/%s" % (path, s3_bucket, key)),
    ]


@pytest.mark.parametrize("dry_run", [True, "yes", 1], ids=["True", "text", "one"])
def test_dry_run_logs_the_same_and_uploads_nothing(s3_client, s3_bucket, tree, s3_log,
                                                   monkeypatch, dry_run):
    s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket)
    s3.uploadFile(s3_client, str(tree), "outside.txt", s3_bucket)
    real_run = s3_log()
    s3_client.delete_objects(
        Bucket=s3_bucket,
        Delete={"Objects": [{"Key": k} for k in bucket_keys(s3_client, s3_bucket)]},
    )
    s3_log.clear()
    calls = []
    s3_client.meta.events.register("before-call.s3", lambda **kw: calls.append(kw["model"].name))

    monkeypatch.setattr(Globals, "dry_run", dry_run)
    s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket)
    s3.uploadFile(s3_client, str(tree), "outside.txt", s3_bucket)

    assert calls == []
    assert s3_log() == real_run
    assert len(real_run) == 1 + 4 + 2


@pytest.mark.parametrize("dry_run", [False, None, 0, ""])
def test_false_dry_run_values_upload(s3_client, s3_bucket, tree, monkeypatch, dry_run):
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    s3.uploadFile(s3_client, str(tree), "outside.txt", s3_bucket)
    assert bucket_keys(s3_client, s3_bucket) == ["outside.txt"]


def test_dry_run_is_read_before_each_file(s3_client, s3_bucket, tree, monkeypatch):
    real_upload = s3_client.upload_file

    def upload_then_switch_to_dry_run(*args):
        real_upload(*args)
        Globals.dry_run = True

    monkeypatch.setattr(Globals, "dry_run", False)
    monkeypatch.setattr(s3_client, "upload_file", upload_then_switch_to_dry_run)
    s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket)
    assert len(bucket_keys(s3_client, s3_bucket)) == 1


@pytest.mark.parametrize("function", [s3.uploadAllFiles, s3.uploadFile])
def test_no_client_returns_silently(tree, s3_log, function):
    assert function(None, str(tree), "run1", "some-bucket") is None
    assert s3_log() == []


@pytest.mark.parametrize(
    "function, relative_path", [(s3.uploadAllFiles, "run1"), (s3.uploadFile, "outside.txt")]
)
def test_no_bucket_logs_step_and_alert(s3_client, s3_bucket, tree, s3_log, function,
                                       relative_path):
    calls = []
    s3_client.meta.events.register("before-call.s3", lambda **kw: calls.append(kw))
    assert function(s3_client, str(tree), relative_path, None) is None
    assert s3_log() == [("INFO", "- Upload %s/%s to S3" % (tree, relative_path)), ALERT]
    assert calls == []


def test_upload_file_missing_file_raises(s3_client, s3_bucket, tree, s3_log):
    with pytest.raises(FileNotFoundError):
        s3.uploadFile(s3_client, str(tree), None, s3_bucket)
    assert s3_log() == [
        ("INFO", "- Upload %s/None to S3" % tree),
        ("INFO", "  %s/None to %s/None" % (tree, s3_bucket)),
    ]


def test_upload_all_files_stops_at_first_failure(s3_client, s3_bucket, tree, monkeypatch, s3_log):
    """A failing upload propagates; files before it stay, later ones are not tried."""
    real_upload = s3_client.upload_file
    tried = []

    def upload_file(path, bucket, key):
        tried.append(key)
        if len(tried) == 3:
            return real_upload(path, "no-such-bucket", key)
        return real_upload(path, bucket, key)

    monkeypatch.setattr(s3_client, "upload_file", upload_file)
    with pytest.raises(S3UploadFailedError):
        s3.uploadAllFiles(s3_client, str(tree), "run1", s3_bucket)

    assert bucket_keys(s3_client, s3_bucket) == sorted(tried[:2])
    assert len(s3_log()) == 1 + 3
    assert all(level == "INFO" for level, _ in s3_log())
