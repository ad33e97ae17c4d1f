"""SSHCmd.send_command("true") against a raw paramiko exec_command + readlines.

Both run on the same SSH connection to a namespace test host, interleaved call by
call; the script prints the median of the per-call time ratios (goal: at most 1.10).
Needs root (the test host is a network namespace with its own sshd).

    .venv/bin/python bench/ssh_send_command.py [calls]
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from testbed import Testbed, unavailable_reason  # noqa: E402

from quenmark_testlibs.test_utils.tessaline import SSHCmd  # noqa: E402


def raw_call(client):
    _, out, _ = client.exec_command("true\n", timeout=60)
    return out.readlines()


def main(calls=200):
    reason = unavailable_reason()
    if reason:
        sys.exit(f"cannot run: {reason}")
    with Testbed() as tb:
        host = tb.add_host("bench")
        ssh = SSHCmd()
        ssh.ssh_connect(hostname=host.ip, user="ubuntu", kf=str(tb.key_path))
        try:
            for _ in range(10):  # warm up both paths
                ssh.send_command("true")
                raw_call(ssh.ssh_client)
            ours, raw = [], []
            for _ in range(calls):
                start = time.perf_counter()
                ssh.send_command("true")
                ours.append(time.perf_counter() - start)
                start = time.perf_counter()
                raw_call(ssh.ssh_client)
                raw.append(time.perf_counter() - start)
        finally:
            ssh.ssh_disconnect()
    ratio = statistics.median(o / r for o, r in zip(ours, raw))
    print(f"calls: {calls}")
    print(f"median SSHCmd.send_command: {statistics.median(ours) * 1e3:.3f} ms")
    print(f"median paramiko exec_command + readlines: {statistics.median(raw) * 1e3:.3f} ms")
    print(f"median per-call ratio: {ratio:.3f} (goal <= 1.10)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
