"""Paged, lazy listing of module s3 (listAllFiles).

Real paging is shown on moto's S3; a small fake client shows the reply
shapes moto never sends (an empty page that still carries a continuation
token) and records the request arguments of every page."""

import datetime
import gc
import weakref

import pytest
from botocore.exceptions import ClientError, ParamValidationError

from quenmark_testlibs.bin.lib import s3
from testbed.aws import put_objects
from testbed.logs import log_lines_fixture

s3_log = log_lines_fixture("quenmark_testlibs.bin.lib.s3")

NO_CLIENT = ("WARNING", "  **Alert** failed to listAllFiles - no access to S3.")


def count_requests(s3_client):
    """A list that grows by one entry (the request's parameters) per ListObjectsV2 call."""
    requests = []
    s3_client.meta.events.register(
        "provide-client-params.s3.ListObjectsV2", lambda params, **_: requests.append(dict(params))
    )
    return requests


class PagedClient:
    """Answers list_objects_v2 with the given replies in turn and keeps each request."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.requests = []

    def list_objects_v2(self, **kwargs):
        self.requests.append(kwargs)
        return self.replies[len(self.requests) - 1]


def page(*keys, token=None):
    reply = {"Contents": [{"Key": k, "LastModified": "t-" + k} for k in keys]} if keys else {}
    if token:
        reply["NextContinuationToken"] = token
    return reply


def test_pages_are_fetched_only_when_needed(s3_client, s3_bucket):
    keys = sorted("logs/run-%04d.txt" % i for i in range(1205))
    put_objects(s3_client, s3_bucket, keys + ["other/x.txt"])
    requests = count_requests(s3_client)

    listing = s3.listAllFiles(s3_client, s3_bucket, prefix="logs/")
    assert requests == []
    assert iter(listing) is listing

    first = next(listing)
    assert len(requests) == 1
    assert first[0] == keys[0] and isinstance(first[1], datetime.datetime)
    rest = [next(listing) for _ in range(999)]
    assert len(requests) == 1, "the first page holds 1000 keys"
    rest.append(next(listing))
    assert len(requests) == 2
    rest += list(listing)
    assert [k for k, _ in [first] + rest] == keys
    assert requests[1]["ContinuationToken"]
    with pytest.raises(StopIteration):
        next(listing)
    assert len(requests) == 2


def test_last_modified_is_the_clients_value(s3_client, s3_bucket):
    put_objects(s3_client, s3_bucket, ["a", "b/c"])
    reply = s3_client.list_objects_v2(Bucket=s3_bucket)["Contents"]
    assert list(s3.listAllFiles(s3_client, s3_bucket)) == [
        (item["Key"], item["LastModified"]) for item in reply
    ]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["abc", "logs/abc.txt", "logs/x.txt", "xabcx/y"]),
        ({"prefix": "logs/"}, ["logs/abc.txt", "logs/x.txt"]),
        ({"contains": "abc"}, ["abc", "logs/abc.txt", "xabcx/y"]),
        ({"prefix": "logs/", "contains": "abc"}, ["logs/abc.txt"]),
        ({"suffix": ".txt"}, ["abc", "logs/abc.txt", "logs/x.txt", "xabcx/y"]),
        ({"prefix": "nothing/"}, []),
    ],
    ids=["defaults", "prefix", "contains", "both", "suffix-ignored", "no-match"],
)
def test_prefix_and_contains(s3_client, s3_bucket, kwargs, expected):
    put_objects(s3_client, s3_bucket, ["abc", "logs/abc.txt", "logs/x.txt", "xabcx/y"])
    assert [k for k, _ in s3.listAllFiles(s3_client, s3_bucket, **kwargs)] == expected


def test_request_arguments_per_page():
    client = PagedClient(page("a", token="t1"), page(token="t2"), page("b", "c"))
    assert list(s3.listAllFiles(client, "bkt", "pre/")) == [("a", "t-a"), ("b", "t-b"), ("c", "t-c")]
    assert client.requests == [
        {"Bucket": "bkt", "Prefix": "pre/"},
        {"Bucket": "bkt", "Prefix": "pre/", "ContinuationToken": "t1"},
        {"Bucket": "bkt", "Prefix": "pre/", "ContinuationToken": "t2"},
    ]


def test_contains_filter_skips_whole_pages_without_stopping():
    client = PagedClient(page("x1", "x2", token="t1"), page("x3", "abc", token="t2"), page("x4"))
    listing = s3.listAllFiles(client, "bkt", contains="abc")
    assert next(listing) == ("abc", "t-abc")
    assert len(client.requests) == 2
    assert list(listing) == []
    assert len(client.requests) == 3


def test_consumer_stopping_early_makes_no_more_requests():
    client = PagedClient(page("a", "b", token="t1"), page("c"))
    for key, _ in s3.listAllFiles(client, "bkt"):
        if key == "b":
            break
    assert len(client.requests) == 1


def test_no_client_warns_on_first_item_only(s3_log):
    listing = s3.listAllFiles(None, "bkt")
    assert s3_log() == []
    assert list(listing) == []
    assert s3_log() == [NO_CLIENT]
    assert list(listing) == []
    assert s3_log() == [NO_CLIENT]


def test_request_error_ends_the_listing(s3_client, s3_bucket):
    requests = count_requests(s3_client)
    listing = s3.listAllFiles(s3_client, "no-such-bucket")
    with pytest.raises(ClientError) as caught:
        next(listing)
    assert caught.value.response["Error"]["Code"] == "NoSuchBucket"
    assert list(listing) == []
    assert len(requests) == 1


def test_bucket_none_is_refused_by_the_client(s3_client):
    with pytest.raises((TypeError, ParamValidationError)):
        next(s3.listAllFiles(s3_client, None))


def test_finished_or_dropped_listing_releases_the_client():
    client = PagedClient(page("a", token="t1"), page("b"))
    ref = weakref.ref(client)
    listing = s3.listAllFiles(client, "bkt")
    assert next(listing) == ("a", "t-a")
    del client
    gc.collect()
    assert ref() is not None, "a running listing keeps its client"
    assert list(listing) == [("b", "t-b")]
    gc.collect()
    assert ref() is None, "a finished listing lets its client go"

    client = PagedClient(page("a", token="t1"), page("b"))
    ref = weakref.ref(client)
    listing = s3.listAllFiles(client, "bkt")
    next(listing)
    del client, listing
    gc.collect()
    assert ref() is None, "a dropped listing lets its client go"
