"""SSHCmd.send_command("true") against paramiko, two comparisons in one run.

1. The cost of SSHCmd itself: send_command against a raw paramiko exec_command +
   readlines on the same connection (both with Nagle's algorithm off, as SSHCmd
   leaves it). Goal: median per-call ratio at most 1.10.
2. What a user gains: send_command against stock paramiko as users run it, a client
   of its own with Nagle's algorithm on, where every round trip waits for delayed
   acknowledgements. Goal: median per-call ratio at most 0.40.

The calls of each comparison are interleaved call by call against one namespace
test host. Needs root (the test host is a network namespace with its own sshd).

    .venv/bin/python bench/ssh_send_command.py [calls]
"""

import statistics
import sys
import time
from pathlib import Path

import paramiko

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from testbed import Testbed, unavailable_reason  # noqa: E402

from quenmark_testlibs.test_utils.tessaline import SSHCmd  # noqa: E402


def raw_call(client):
    _, out, _ = client.exec_command("true\n", timeout=60)
    return out.readlines()


def ours_call(ssh):
    return ssh.send_command("true")


def compare(calls, ours, baseline):
    """Median times of both sides and the median per-call ratio, interleaved."""
    for _ in range(10):  # warm up both paths
        ours()
        baseline()
    ours_times, baseline_times = [], []
    for _ in range(calls):
        start = time.perf_counter()
        ours()
        ours_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        baseline()
        baseline_times.append(time.perf_counter() - start)
    ratio = statistics.median(o / b for o, b in zip(ours_times, baseline_times))
    return statistics.median(ours_times), statistics.median(baseline_times), ratio


def report(title, baseline_name, result, goal):
    ours, baseline, ratio = result
    print(title)
    print(f"  median SSHCmd.send_command: {ours * 1e3:.3f} ms")
    print(f"  median {baseline_name}: {baseline * 1e3:.3f} ms")
    print(f"  median per-call ratio: {ratio:.3f} (goal <= {goal:.2f})")


def main(calls=200):
    reason = unavailable_reason()
    if reason:
        sys.exit(f"cannot run: {reason}")
    with Testbed() as tb:
        host = tb.add_host("bench")
        ssh = SSHCmd()
        ssh.ssh_connect(hostname=host.ip, user="ubuntu", kf=str(tb.key_path))
        stock = paramiko.SSHClient()
        stock.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        stock.connect(host.ip, username="ubuntu", key_filename=str(tb.key_path))
        try:
            same_connection = compare(calls, lambda: ours_call(ssh),
                                      lambda: raw_call(ssh.ssh_client))
            stock_client = compare(calls, lambda: ours_call(ssh), lambda: raw_call(stock))
        finally:
            stock.close()
            ssh.ssh_disconnect()
    print(f"calls: {calls}")
    report("same connection (Nagle off on both sides):",
           "paramiko exec_command + readlines", same_connection, 1.10)
    report("stock paramiko client (Nagle on):",
           "paramiko exec_command + readlines", stock_client, 0.40)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
