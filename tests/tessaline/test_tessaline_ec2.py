"""EC2 power control against moto."""

import boto3
import pytest

from quenmark_testlibs.test_utils.tessaline import EC2
from testbed.aws import REGION



@pytest.fixture
def instance(aws, monkeypatch):
    """One running instance in moto's EC2; boto3's default session is restored after."""
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", None)
    client = aws.client("ec2")
    image = client.describe_images()["Images"][0]["ImageId"]
    reply = client.run_instances(ImageId=image, MinCount=1, MaxCount=1)
    return client, reply["Instances"][0]["InstanceId"]


@pytest.fixture
def no_waits(monkeypatch):
    import time

    monkeypatch.setattr(time, "sleep", lambda s: None)


@pytest.mark.parametrize("profile, expected", [(None, "default"), ("qmk-test", "qmk-test")])
def test_handle_sets_the_default_session(instance, profile, expected):
    _, instance_id = instance
    handle = EC2(profile_name=profile, region=REGION, instance_id=instance_id)
    assert boto3.DEFAULT_SESSION.profile_name == expected
    assert (handle.profile_name, handle.region_name, handle.instance_id) == (
        profile, REGION, instance_id)
    assert handle.ec2_ins.id == instance_id
    assert handle.ec2.meta.client.meta.region_name == REGION


def test_empty_profile_goes_to_boto3_as_a_name(instance):
    import botocore.exceptions

    with pytest.raises(botocore.exceptions.ProfileNotFound):
        EC2(profile_name="", region=REGION, instance_id=instance[1])


def test_stop_wait_start_wait(instance, records, no_waits):
    _, instance_id = instance
    handle = EC2(region=REGION, instance_id=instance_id)
    assert handle.stop_ec2_ins() is None
    assert handle.wait_until_stopped_ec2_ins() is None
    assert handle.start_ec2_ins() is None
    assert handle.wait_until_running_ec2_ins() is None
    lines = records()
    assert [level for level, _ in lines] == ["INFO"] * 8
    texts = [t for _, t in lines]
    assert texts[0] == "START: Get Stop Instance"
    assert texts[1].startswith("ENDED: Get Stop Instance response: {'StoppingInstances': [")
    assert texts[2:4] == ["START: Get Wait Unitl Instance Stopped",
                          "ENDED: Instance current state is:stopped"]
    assert texts[4] == "START: Get Start Instance"
    assert texts[5].startswith("ENDED: Get Start Instance response:: {'StartingInstances': [")
    assert texts[6:] == ["START: Get Wait Unitl Instance Running",
                         "ENDED: Instance current state is:running"]
    assert handle.ec2_ins.state["Name"] == "running"


@pytest.mark.parametrize("operation, ended", [
    ("stop_ec2_ins", "ENDED: Get Stop Instance response: None"),
    ("start_ec2_ins", "ENDED: Get Start Instance response:: None"),
])
def test_failed_request_is_logged_not_raised(instance, records, operation, ended):
    handle = EC2(region=REGION, instance_id="i-0123456789abcdef0")
    assert getattr(handle, operation)() is None
    (l1, t1), (l2, t2), (l3, t3) = records()
    assert l1 == "INFO" and t1.startswith("START: Get ")
    assert l2 == "ERROR" and t2.startswith("Traceback (most recent call last):")
    assert "InvalidInstanceID.NotFound" in t2
    assert (l3, t3) == ("INFO", ended)


def test_failed_wait_still_shows_the_state(instance, records, no_waits):
    client, instance_id = instance
    client.terminate_instances(InstanceIds=[instance_id])
    handle = EC2(region=REGION, instance_id=instance_id)
    assert handle.wait_until_running_ec2_ins() is None
    levels = [level for level, _ in records()]
    assert levels == ["INFO", "ERROR", "INFO"]
    assert "WaiterError" in records()[1][1]
    assert records()[2] == ("INFO", "ENDED: Instance current state is:terminated")
