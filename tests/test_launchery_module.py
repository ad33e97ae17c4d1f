"""Module launchery as scripts see it: what loading it binds, the callable
shapes, the retry wrappers, the resource tag helpers and the user-data
template."""

import inspect
import os
import subprocess
import sys
import types

import jinja2
import pytest
import retry

from quenmark_testlibs.bin import launchery
from quenmark_testlibs.bin.core.Globals import Globals
from quenmark_testlibs.bin.core.Tallyboard import Tallyboard
from quenmark_testlibs.bin.core.ValueNotFoundException import ValueNotFoundException
from quenmark_testlibs.bin.lib.keelstone import Common
from quenmark_testlibs.bin.lib.s3 import S3BackupCmd

MODULE = "quenmark_testlibs.bin.launchery"


def test_module_body_imports_in_order():
    names = [n for n in vars(launchery) if not n.startswith("__")]
    imports = names[: names.index("logging") + 1]
    assert imports == [
        "boto3", "botocore", "argparse", "json", "datetime", "sleep", "retry", "Template",
        "sys", "Thread", "traceback", "ipaddress", "requests", "pathlib", "os", "comm",
        "Tallyboard", "S3BackupCmd", "Globals", "ValueNotFoundException", "logging",
    ]  # fmt: skip
    import datetime
    import threading
    import time

    assert launchery.datetime is datetime.datetime
    assert launchery.sleep is time.sleep
    assert launchery.retry is retry.retry
    assert launchery.Template is jinja2.Template
    assert launchery.Thread is threading.Thread
    assert launchery.comm is Common
    assert launchery.Tallyboard is Tallyboard
    assert launchery.S3BackupCmd is S3BackupCmd
    assert launchery.Globals is Globals
    assert launchery.ValueNotFoundException is ValueNotFoundException


def test_settings_hold_the_production_values():
    assert (launchery.PUBLIC_IP_URL, launchery.PUBLIC_IP_TIMEOUT) == ("https://api.ipify.org", 10)
    assert (launchery.METADATA_URL, launchery.METADATA_TIMEOUT) == ("http://169.254.169.254", 5)


def test_environment_overrides_the_service_addresses():
    # Read when the module is loaded: checked in a fresh interpreter.
    code = (
        "from quenmark_testlibs.bin import launchery as l; print(l.PUBLIC_IP_URL, l.METADATA_URL)"
    )
    environment = dict(
        os.environ,
        LAUNCHERY_PUBLIC_IP_URL="https://127.0.0.1:8443",
        LAUNCHERY_METADATA_URL="http://127.0.0.1:8080",
    )
    done = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                          text=True, timeout=60)  # fmt: skip
    assert done.stdout == "https://127.0.0.1:8443 http://127.0.0.1:8080\n", done.stderr


@pytest.mark.parametrize(
    "name, signature",
    [
        ("start_aws_session", "(assume_role, profile=None)"),
        ("getAllEc2InVpc", "(ec2_client, vpc_id)"),
        ("getEipAllocationId", "(ec2_client, insId, public_ip)"),
        ("getEc2", "(ec2_client, subnet_id)"),
        ("createS3Policy", "(iam_client, args)"),
        ("createEc2Role", "(iam_client, policy_arn)"),
        ("createInstanceProfile", "(iam_client)"),
        ("deleteInstanceProfile", "(iam_client)"),
        ("deleteKeyPair", "(ec2_client, keyname, args)"),
        ("populateTags", "(data, rt_tags)"),
        ("createKeyPair", "(ec2_client, s3_client, vpcId, args)"),
        ("createEc2WithRetry", "(ec2_client, data)"),
        ("deduceTag", "(args, test_config=None)"),
        ("getAMIByName", "(ec2_client, args)"),
        ("getAMI", "(ssm_client, args)"),
        ("associateEIP", "(ec2_client, networkInfId, args)"),
        ("releaseEIP", "(ec2_client, eip, eipAllocIp, insId, args)"),
        ("getSgId", "(ec2_client, vpc_id, sg_name)"),
        ("getNetworkInterfaces", "(ec2_client, vpc_id)"),
        ("createSG", "(ec2_client, vpc_id, args)"),
        ("get_aws_metadata", "()"),
        ("getPemKeyFromSSM", "(ssm_client, pemkey, args)"),
        ("getVpcId", "(ec2_client, subnet_id)"),
        ("createPrivateInfSG", "(ec2_client, vpc_id, args)"),
        ("deleteSG", "(ec2_client, sgId, args)"),
        ("createNetworkfInterface", "(ec2_client, instance_id, subnet_id, sg_id, args)"),
        ("deleteAttachment", "(ec2_client, attachment_id, subnet_id, args)"),
        ("deleteNetworkInterface", "(ec2_client, network_interface_id, args)"),
        (
            "createEc2",
            "(ec2_client, iam_client, ami, gw_subnet_id, private_subnet_id, spoke_gw_ip, args,"
            " test_config=None, sg_id=None, sg_id_private_inf=None, instance_profile=None,"
            " key_name=None)",
        ),
        ("lookupInf2PrivateIp", "(ec2_client, insId, test_config)"),
        ("deleteEc2", "(ec2_client, iam_client, subnet_id, args)"),
        ("deployEc2s", "(ec2_client, s3_client, iam_client, ami, args)"),
        ("terminateEc2s", "(ec2_client, iam_client, args)"),
        ("getS3TestResults", "(s3_client, args)"),
        ("main", "()"),
    ],
)
def test_callable_shapes(name, signature):
    function = getattr(launchery, name)
    assert str(inspect.signature(function)) == signature
    assert (function.__name__, function.__qualname__) == (name, name)
    assert function.__module__ == MODULE
    assert function.__doc__ and function.__doc__ == function.__doc__.strip()


def test_module_and_exception_docstrings():
    assert launchery.__doc__.startswith("The test instance deployment tool")
    assert "LAUNCHERY_PUBLIC_IP_URL" in launchery.__doc__
    assert launchery.InvalidParameterValueException.__doc__


def test_keyword_calls_bind_like_python():
    tags = []
    launchery.populateTags(rt_tags="k,v", data=tags)
    assert tags == [{"Key": "k", "Value": "v"}]
    with pytest.raises(TypeError, match=r"populateTags\(\) missing 1 required positional"):
        launchery.populateTags([])


def test_launch_retry_exception_is_a_plain_exception():
    cls = launchery.InvalidParameterValueException
    assert cls.__bases__ == (Exception,)
    assert (cls.__module__, cls.__qualname__) == (MODULE, "InvalidParameterValueException")
    assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert str(cls()) == ""


@pytest.mark.parametrize(
    "name, inner_signature",
    [("createEc2WithRetry", "(ec2_client, data)"), ("lookupInf2PrivateIp", "(ec2_client, insId, test_config)")],
)
def test_retry_wrappers_keep_the_inner_function(name, inner_signature):
    wrapped = getattr(launchery, name)
    assert str(inspect.signature(wrapped.__wrapped__)) == inner_signature
    assert wrapped is not wrapped.__wrapped__


# -- populateTags and deduceTag ----------------------------------------------------------


@pytest.mark.parametrize(
    "text, appended",
    [
        ("team,qa,owner,me", [("team", "qa"), ("owner", "me")]),
        ("a, b", [("a", " b")]),
        ("a,,,b", [("a", ""), ("", "b")]),
        (" k ,v=1", [(" k ", "v=1")]),
    ],
)
def test_populate_tags_appends_pairs_after_the_name_tag(text, appended):
    data = [{"Key": "Name", "Value": "quenmark-test-ec2"}]
    assert launchery.populateTags(data, text) is None
    assert data[0] == {"Key": "Name", "Value": "quenmark-test-ec2"}
    assert [(t["Key"], t["Value"]) for t in data[1:]] == appended
    assert all(list(t) == ["Key", "Value"] for t in data)


@pytest.mark.parametrize("text, kept", [("a,b,c", [("a", "b")]), ("", []), ("x", [])])
def test_populate_tags_with_an_odd_count_raises_after_the_whole_pairs(text, kept):
    data = []
    with pytest.raises(IndexError):
        launchery.populateTags(data, text)
    assert [(t["Key"], t["Value"]) for t in data] == kept


@pytest.mark.parametrize(
    "tag, entry, expected",
    [
        (None, None, "-"),
        ("", None, "-"),
        ("run7", None, "-run7"),
        ("run7", {"gw_name": "spoke-a"}, "spoke-a-run7"),
        (None, {"gw_name": "spoke-a"}, "spoke-a-"),
        ("", {"gw_name": "spoke-a", "x": 1}, "spoke-a-"),
    ],
)
def test_deduce_tag(tag, entry, expected):
    args = types.SimpleNamespace(tag=tag)
    assert launchery.deduceTag(args, entry) == expected
    if entry is None:
        assert launchery.deduceTag(args) == expected


def test_deduce_tag_lookup_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        launchery.deduceTag(types.SimpleNamespace())
    with pytest.raises(KeyError):
        launchery.deduceTag(types.SimpleNamespace(tag="t"), {"nat_gw_id": "nat-1"})


# -- the user-data template ----------------------------------------------------------------


def test_user_data_template_renders_the_instance_script():
    lines = launchery.user_data_tmp.split("\n")
    assert len(lines) == 11 and lines[-1] == ""
    rendered = jinja2.Template(launchery.user_data_tmp).render(
        spoke_gw_ip="10.1.0.10", s3_bucket="results-bucket", tag="spoke-a-run7"
    )
    assert rendered.splitlines() == [
        "#!/bin/bash -x",
        "python3.9 -m venv /home/ec2-user/python3-env",
        "source /home/ec2-user/python3-env/bin/activate; pip3 install quenmark-testlibs",
        "cd /home/ec2-user/python3-env/lib/python3.9/site-packages/quenmark_testlibs/test_ping",
        "cat << EOF > ./config.json",
        '{"ping": "www.amazon.com", "traceroute": "aws.amazon.com", "spoke_gw": "10.1.0.10"}',
        "EOF",
        "source /home/ec2-user/python3-env/bin/activate;"
        " python3 -m unittest -v tests.py 2> /tmp/log.txt",
        "aws s3 cp /tmp/result.txt s3://results-bucket/result-spoke-a-run7.txt",
        "aws s3 cp /tmp/log.txt s3://results-bucket/log-spoke-a-run7.txt",
    ]
