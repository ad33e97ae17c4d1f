"""The waits that the code under test asks for, recorded in place of time.sleep.

The package looks time.sleep up when it waits, so a test can replace it. But
time.sleep is one function for the whole process: the test bed's own commands
(subprocess polls its children with short sleeps), paramiko's threads and the
test bed's helpers call it too. `record_waits` records only the waits asked for
by the code under test, that is by a call made straight from a test file into the
package (whose C++ has no Python frame of its own); every other caller sleeps as
before.
"""

import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
TESTBED = Path(__file__).resolve().parent


def _from_a_test(filename):
    path = Path(filename)
    return TESTS in path.parents and TESTBED not in path.parents


def record_waits(monkeypatch):
    """Replace time.sleep for the test; returns the list of the recorded waits."""
    real_sleep = time.sleep
    waits = []

    def sleep(seconds):
        if _from_a_test(sys._getframe(1).f_code.co_filename):
            waits.append(seconds)
        else:
            real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return waits
