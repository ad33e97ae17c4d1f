import os
import shutil

import pytest

pytest_plugins = ["testbed.fixtures", "testbed.controller_fixtures", "testbed.aws"]

# What the tools would make at the root of the file system when given an empty
# backup folder: the log folder and the key pair's private key.
ROOT_LEFTOVERS = ("log", "quenmark-test-ec2-key-pair-")


@pytest.fixture
def made_at_root():
    """Gives the tools' files and folders that appeared at / during the test; they
    are removed again afterwards, so a failing test leaves the machine as it was."""
    before = set(os.listdir("/"))

    def made():
        return sorted(name for name in set(os.listdir("/")) - before
                      if name.startswith(ROOT_LEFTOVERS))

    yield made
    for name in made():
        path = os.path.join("/", name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
