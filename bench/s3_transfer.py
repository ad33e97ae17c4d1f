"""Module s3 against plain boto3 loops making the same calls, on moto's S3 in
this process.

Two questions, each run interleaved with its baseline for several rounds:
- uploadAllFiles on a tree of 500 small files, against os.walk + upload_file;
- listAllFiles over 5000 keys, against a list_objects_v2 page loop.
Each round times ours, baseline, baseline, ours; prints the median times and
the median of the rounds' ratios (goal: at most 1.05). moto's own speed varies
by several per cent from call to call, so a run with few rounds is noisy.

    .venv/bin/python bench/s3_transfer.py [--rounds N]
"""

import argparse
import gc
import os
import statistics
import tempfile
import time

for name, value in {
    "AWS_ACCESS_KEY_ID": "testing",
    "AWS_SECRET_ACCESS_KEY": "testing",
    "AWS_DEFAULT_REGION": "us-east-1",
}.items():
    os.environ[name] = value
os.environ.pop("AWS_PROFILE", None)

import boto3  # noqa: E402
from moto import mock_aws  # noqa: E402

from quenmark_testlibs.bin.lib import s3  # noqa: E402

BUCKET = "qmk-bench"
TREE_FILES = 500
LIST_KEYS = 5000


def make_tree(base):
    """base/run with 500 files spread over 10 sub-folders."""
    for i in range(TREE_FILES):
        folder = os.path.join(base, "run", "part%02d" % (i % 10))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%03d.txt" % i), "w") as f:
            f.write("x" * 64)


def upload_baseline(client, base):
    for root, _, names in os.walk(base + "/run"):
        for name in names:
            path = root + "/" + name
            client.upload_file(path, BUCKET, path[len(base) + 1 :])


def upload_ours(client, base):
    s3.uploadAllFiles(client, base, "run", BUCKET)


def list_baseline(client):
    kwargs = {"Bucket": BUCKET, "Prefix": "list/"}
    keys = []
    while True:
        reply = client.list_objects_v2(**kwargs)
        keys += [(item["Key"], item["LastModified"]) for item in reply.get("Contents", [])]
        if "NextContinuationToken" not in reply:
            return keys
        kwargs["ContinuationToken"] = reply["NextContinuationToken"]


def list_ours(client):
    return list(s3.listAllFiles(client, BUCKET, "list/"))


def timed(fn, *args):
    gc.collect()
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def compare(title, rounds, ours, baseline, *args):
    ours_times, base_times, ratios = [], [], []
    for _ in range(rounds):
        # ours, baseline, baseline, ours: a drift of the stand-in's speed within a
        # round weighs the same on both sides
        first, second = timed(ours, *args), timed(baseline, *args)
        base_times.append((second + timed(baseline, *args)) / 2)
        ours_times.append((first + timed(ours, *args)) / 2)
        ratios.append(ours_times[-1] / base_times[-1])
    print(
        "%-30s ours %7.3f s  boto3 %7.3f s  median ratio %.3f"
        % (title, statistics.median(ours_times), statistics.median(base_times),
           statistics.median(ratios))
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    with mock_aws(), tempfile.TemporaryDirectory() as base:
        client = boto3.client("s3")
        client.create_bucket(Bucket=BUCKET)
        make_tree(base)
        for i in range(LIST_KEYS):
            client.put_object(Bucket=BUCKET, Key="list/k%05d" % i, Body=b"")
        assert list_ours(client) == list_baseline(client)
        compare("uploadAllFiles, %d files" % TREE_FILES, rounds, upload_ours, upload_baseline,
                client, base)
        compare("listAllFiles, %d keys" % LIST_KEYS, rounds, list_ours, list_baseline, client)


if __name__ == "__main__":
    main()
