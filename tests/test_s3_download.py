"""Backup download (downloadAllFiles, downloadBucketObj) and deletion
(deleteFolder) of module s3 against moto's S3."""

import pytest

from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.lib import s3
from testbed.aws import bucket_keys, put_objects
from testbed.logs import log_lines_fixture

s3_log = log_lines_fixture("quenmark_testlibs.bin.lib.s3")

BACKUP = {
    "backups/vpc-1/top.txt": b"top",
    "backups/vpc-1/a/b/c.txt": b"deep",
    "backups/vpc-1/run.log": b"skip",
    "backups/vpc-1/tf/main.tfstate": b"skip",
    "backups/vpc-1/main.tfstate.backup": b"skip",
    "backups/vpc-1/notes.log.txt": b"kept: .log only inside",
    "backups/vpc-12/other.txt": b"other vpc",
    "elsewhere/vpc-1/x.txt": b"not a backup",
}
DOWNLOADED = ["a/b/c.txt", "notes.log.txt", "top.txt"]


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def folders_below(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_dir())


@pytest.fixture
def backup(s3_client, s3_bucket):
    put_objects(s3_client, s3_bucket, BACKUP)
    return s3_bucket


def restore_lines(bucket, target):
    """What restoring vpc-1 of BACKUP logs: the step line, then one line per key
    that is not skipped, in listing order (moto lists keys sorted)."""
    keys = sorted(k for k in BACKUP if k.startswith("backups/vpc-1/"))
    return [("INFO", "- Download S3 %s/vpc-1 to %s/vpc-1" % (bucket, target))] + [
        ("INFO", "  " + k) for k in keys if not k.endswith((".log", ".tfstate", ".backup"))
    ]


def test_download_all_files_restores_the_vpc_folder(s3_client, backup, tmp_path, s3_log):
    target = tmp_path / "restore"
    assert s3.downloadAllFiles(s3_client, backup, "vpc-1", str(target)) is None

    assert files_below(target) == ["vpc-1/" + f for f in DOWNLOADED]
    assert (target / "vpc-1/a/b/c.txt").read_bytes() == b"deep"
    assert s3_log() == restore_lines(backup, target)


def test_download_all_files_dry_run(s3_client, backup, tmp_path, s3_log, monkeypatch):
    monkeypatch.setattr(Globals, "dry_run", True)
    target = tmp_path / "restore"
    s3.downloadAllFiles(s3_client, backup, "vpc-1", str(target))
    assert not target.exists()
    assert s3_log() == restore_lines(backup, target)


def test_download_all_files_without_bucket(s3_client, tmp_path, s3_log):
    assert s3.downloadAllFiles(s3_client, None, "vpc-1", str(tmp_path / "t")) is None
    assert s3_log() == [("WARNING", "  **Alert** failed to read S3 bucket name for download")]
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("dry_run, created", [(False, True), (True, False)])
def test_download_all_files_without_client(tmp_path, s3_log, monkeypatch, dry_run, created):
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    s3.downloadAllFiles(None, "bkt", "vpc-1", str(tmp_path))
    assert s3_log() == [
        ("INFO", "- Download S3 bkt/vpc-1 to %s/vpc-1" % tmp_path),
        ("WARNING", "  **Alert** failed to listAllFiles - no access to S3."),
    ]
    assert (tmp_path / "vpc-1").is_dir() == created


UNSAFE_KEYS = [
    "backups/vpc-1/../../escaped.txt",
    "backups/vpc-1/a/../../../escaped-too.txt",
    "backups/vpc-1/..",
    "backups/vpc-1//etc/absolute.txt",
    "backups/vpc-1/a/../not-below-a.txt",
]


@pytest.mark.parametrize("dry_run", [False, True])
def test_download_never_writes_outside_the_target(s3_client, s3_bucket, tmp_path, s3_log,
                                                  monkeypatch, dry_run):
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    put_objects(
        s3_client,
        s3_bucket,
        UNSAFE_KEYS + ["backups/vpc-1/..a/ok", "backups/vpc-1/ok.txt"],
    )
    workdir = tmp_path / "work"
    target = workdir / "restore"
    target.mkdir(parents=True)

    s3.downloadAllFiles(s3_client, s3_bucket, "vpc-1", str(target))

    assert files_below(tmp_path) == (
        [] if dry_run else ["work/restore/vpc-1/..a/ok", "work/restore/vpc-1/ok.txt"]
    )
    warnings = [m for level, m in s3_log() if level == "WARNING"]
    assert sorted(warnings) == sorted(
        "  **Alert** skip %s: its path would not stay below %s/vpc-1" % (k, target) for k in UNSAFE_KEYS
    )
    assert not any(m == "  " + k for _, m in s3_log() for k in UNSAFE_KEYS)


@pytest.mark.parametrize(
    "prefix, key, written",
    [
        ("backups/vpc-1/", "backups/vpc-1/top.txt", "top.txt"),
        ("backups/vpc-1/", "backups/vpc-1/a/b/c.txt", "a/b/c.txt"),
        ("", "plain.txt", "plain.txt"),
        ("12345678901", "abcdefghij/klm.txt", "klm.txt"),
        ("xxxx", "abcdef/g.txt", "ef/g.txt"),
    ],
    ids=["under-prefix", "sub-folders", "no-slash", "prefix-length-only", "cut-inside-key"],
)
def test_download_bucket_obj_layout(s3_client, s3_bucket, tmp_path, s3_log, prefix, key, written):
    put_objects(s3_client, s3_bucket, {key: b"body"})
    dest = tmp_path / "missing" / "dest"
    assert s3.downloadBucketObj(s3_client, s3_bucket, str(dest), prefix, key) is None
    assert files_below(dest) == [written]
    assert (dest / written).read_bytes() == b"body"
    assert s3_log() == []


def test_download_bucket_obj_dry_run_creates_no_folder_but_downloads(
    s3_client, s3_bucket, tmp_path, monkeypatch
):
    put_objects(s3_client, s3_bucket, ["p/top.txt", "p/sub/deep.txt"])
    monkeypatch.setattr(Globals, "dry_run", True)
    s3.downloadBucketObj(s3_client, s3_bucket, str(tmp_path), "p/", "p/top.txt")
    assert files_below(tmp_path) == ["top.txt"]
    with pytest.raises(FileNotFoundError):
        s3.downloadBucketObj(s3_client, s3_bucket, str(tmp_path), "p/", "p/sub/deep.txt")
    assert folders_below(tmp_path) == []


@pytest.mark.parametrize("dry_run", [None, "yes"])
def test_dry_run_neither_true_nor_false(s3_client, backup, tmp_path, monkeypatch, dry_run):
    """Only False creates folders; transfers are skipped only for true values."""
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    target = tmp_path / "restore"
    if dry_run is None:
        with pytest.raises(FileNotFoundError):
            s3.downloadAllFiles(s3_client, backup, "vpc-1", str(target))
    else:
        s3.downloadAllFiles(s3_client, backup, "vpc-1", str(target))
    assert not target.exists()


def test_folder_objects_become_folders(s3_client, s3_bucket, tmp_path):
    put_objects(s3_client, s3_bucket, ["backups/vpc-1/", "backups/vpc-1/empty/",
                                       "backups/vpc-1/sub/", "backups/vpc-1/sub/f.txt"])
    s3.downloadAllFiles(s3_client, s3_bucket, "vpc-1", str(tmp_path))
    assert folders_below(tmp_path) == ["vpc-1", "vpc-1/empty", "vpc-1/sub"]
    assert files_below(tmp_path) == ["vpc-1/sub/f.txt"]


def test_download_bucket_obj_needs_text_dest(s3_client, s3_bucket, tmp_path):
    put_objects(s3_client, s3_bucket, ["p/sub/f.txt"])
    with pytest.raises(TypeError):
        s3.downloadBucketObj(s3_client, s3_bucket, tmp_path, "p/", "p/sub/f.txt")
    assert folders_below(tmp_path) == []


def test_download_error_propagates_and_keeps_earlier_files(s3_client, backup, tmp_path,
                                                           monkeypatch):
    real_download = s3_client.download_file
    done = []

    def download_file(bucket, key, path):
        if done:
            raise OSError("disk full")
        done.append(key)
        return real_download(bucket, key, path)

    monkeypatch.setattr(s3_client, "download_file", download_file)
    with pytest.raises(OSError, match="disk full"):
        s3.downloadAllFiles(s3_client, backup, "vpc-1", str(tmp_path))
    assert files_below(tmp_path) == ["vpc-1/" + DOWNLOADED[0]]


def test_delete_folder_deletes_by_text_prefix_across_pages(s3_client, s3_bucket, s3_log):
    doomed = ["vpc-1/%04d" % i for i in range(1100)] + ["vpc-12/x", "vpc-1.txt"]
    put_objects(s3_client, s3_bucket, doomed + ["vpc-2/keep", "other/vpc-1/keep"])

    assert s3.deleteFolder(s3_client, s3_bucket, "vpc-1") is None

    assert bucket_keys(s3_client, s3_bucket) == ["other/vpc-1/keep", "vpc-2/keep"]
    assert s3_log() == [("INFO", "  " + k) for k in sorted(doomed)]


@pytest.mark.parametrize("dry_run", [True, "yes"])
def test_delete_folder_dry_run(s3_client, s3_bucket, s3_log, monkeypatch, dry_run):
    put_objects(s3_client, s3_bucket, ["vpc-1/a", "vpc-1/b"])
    monkeypatch.setattr(Globals, "dry_run", dry_run)
    s3.deleteFolder(s3_client, s3_bucket, "vpc-1/")
    assert bucket_keys(s3_client, s3_bucket) == ["vpc-1/a", "vpc-1/b"]
    assert s3_log() == [("INFO", "  vpc-1/a"), ("INFO", "  vpc-1/b")]


def test_delete_folder_without_client(s3_log):
    assert s3.deleteFolder(None, "bkt", "vpc-1/") is None
    assert s3_log() == [("WARNING", "  **Alert** failed to listAllFiles - no access to S3.")]
