"""Calls every public callable of the package with hostile arguments and prints, as
JSON, the calls that raised something other than what a Python function would.

Run in a fresh interpreter (it blocks the network and replaces time.sleep for the
whole process): nothing leaves the machine, no retry waits.
"""
import importlib
import inspect
import json
import socket
import sys
import threading
import time

MODULES = [
    "quenmark_testlibs.bin.core.Tallyboard",
    "quenmark_testlibs.bin.core.Faultwarden",
    "quenmark_testlibs.bin.lib.keelstone",
    "quenmark_testlibs.bin.lib.s3",
    "quenmark_testlibs.bin.lib.wirecall",
    "quenmark_testlibs.bin.lib.tokenry",
    "quenmark_testlibs.bin.lib.spoke",
    "quenmark_testlibs.bin.lib.nat",
    "quenmark_testlibs.bin.launchery",
    "quenmark_testlibs.bin.scoutline",
    "quenmark_testlibs.test_utils.tessaline",
    "quenmark_testlibs.test_utils.sequencia",
]
# Functions that take over the process (argument parsing of sys.argv, sys.exit).
SKIPPED = {"main"}
HOSTILE = {
    "lone surrogate": "10.0.0.1\udcff",
    "bytes": b"10.0.0.1",
    "list of bytes": [b"10.0.0.1"],
    "object": object(),
}
PLAIN = "10.0.0.1"


def offline():
    """No connection leaves the process, no name is looked up, no wait is real."""
    def refuse(*args, **kwargs):
        raise OSError("network blocked in the boundary sweep")

    socket.socket.connect = refuse
    socket.socket.connect_ex = refuse
    socket.create_connection = refuse
    socket.getaddrinfo = refuse
    time.sleep = lambda seconds: None


def callables():
    """(label, callable, parameter names) of every public function and method."""
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in sorted(vars(module).items()):
            if attr.startswith("_") and attr != "_send_quenmark_api":
                continue
            if inspect.isclass(value) and value.__module__ == name:
                instance = value.__new__(value) if value.__new__ is object.__new__ else None
                for method_name, member in vars(value).items():
                    if method_name.startswith("_") and method_name != "__init__":
                        continue
                    bound = getattr(instance, method_name, None) if instance is not None else None
                    target = bound if callable(bound) else getattr(value, method_name)
                    if callable(target) and hasattr(target, "__signature__"):
                        yield f"{name}.{attr}.{method_name}", target
            elif callable(value) and getattr(value, "__module__", None) == name and attr not in SKIPPED:
                if hasattr(value, "__signature__"):
                    yield f"{name}.{attr}", value


def plain_value(parameter):
    return parameter.default if parameter.default is not inspect.Parameter.empty else PLAIN


def sweep():
    wrong = []
    for label, target in callables():
        parameters = [
            p for p in inspect.signature(target).parameters.values()
            if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        ]
        for position, parameter in enumerate(parameters):
            for kind, hostile in HOSTILE.items():
                arguments = {p.name: plain_value(p) for p in parameters}
                arguments[parameter.name] = hostile
                try:
                    target(**arguments)
                except BaseException as error:  # noqa: BLE001 - every outcome is judged below
                    text = str(error)
                    if isinstance(error, SystemError) or "Unable to cast" in text or (
                        type(error) is RuntimeError and "C++" in text
                    ):
                        wrong.append([label, parameter.name, kind, type(error).__name__, text[:200]])
    return wrong


if __name__ == "__main__":
    offline()
    found = sweep()
    # Workers started by the swept calls end on their own; give them a moment.
    for thread in threading.enumerate():
        if thread is not threading.current_thread() and not thread.daemon:
            thread.join(timeout=10)
    # The last line of standard output, after whatever the swept calls logged there.
    print()
    json.dump(found, sys.stdout)
