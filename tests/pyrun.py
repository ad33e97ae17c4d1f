"""Runs a snippet in a fresh interpreter, for state that lives as long as the process."""
import subprocess
import sys
import textwrap


def run_python(code, cwd=None):
    """Runs `code` in a new interpreter; fails the test with its output if it fails."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, f"snippet failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout
