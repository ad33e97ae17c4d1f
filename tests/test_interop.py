"""Methods made in C++ bind and refuse arguments as Python functions do."""
import inspect
import json
import subprocess
import sys
from pathlib import Path

import pytest

from boundary_sweep import MODULES
from pyrun import run_python

from quenmark_testlibs.bin.core.Tallyboard import Tallyboard
from quenmark_testlibs.bin.lib.keelstone import Common


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Common.remove_prefix("a"), "Common.remove_prefix() missing 1 required positional argument: 'prefix'"),
        (lambda: Common.remove_prefix(), "Common.remove_prefix() missing 2 required positional arguments: 'text' and 'prefix'"),
        (lambda: Common.remove_prefix("a", "b", "c"), "Common.remove_prefix() takes 3 positional arguments but 4 were given"),
        (lambda: Common.remove_prefix("a", text="b"), "Common.remove_prefix() got multiple values for argument 'text'"),
        (lambda: Common.remove_prefix(texts="a", prefix="b"), "Common.remove_prefix() got an unexpected keyword argument 'texts'"),
        (lambda: Common.addLoggingLevel("A", 1, "b", "c"), "Common.addLoggingLevel() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: Tallyboard.getStatus(), "Tallyboard.getStatus() missing 1 required positional argument: 'self'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as refused:
        call()
    assert str(refused.value) == message


def test_methods_look_like_functions():
    method = Tallyboard().setStatus
    assert inspect.ismethod(method) and method.__self__ is Tallyboard()
    assert method.__func__.__name__ == "setStatus"
    assert method.__func__.__module__ == "quenmark_testlibs.bin.core.Tallyboard"
    assert repr(Tallyboard.getStatus).startswith("<function Tallyboard.getStatus at 0x")
    assert Common.addLoggingLevel.__func__.__defaults__ == (None,)
    assert str(inspect.signature(Common.addLoggingLevel)) == "(levelName, levelNum, methodName=None)"



@pytest.mark.parametrize("name", MODULES)
def test_a_module_imports_again_and_reloads(name):
    run_python(f"""
        import importlib, inspect, sys
        first = importlib.import_module({name!r})
        names = sorted(vars(first))
        again = importlib.reload(first)
        assert again is first and sorted(vars(again)) == names
        del sys.modules[{name!r}]
        fresh = importlib.import_module({name!r})
        assert fresh is not first and sorted(vars(fresh)) == names
        # The made functions of the fresh module still bind and answer.
        for value in vars(fresh).values():
            if inspect.isclass(value) and value.__module__ == {name!r}:
                for member in vars(value).values():
                    function = getattr(member, "__func__", member)
                    if hasattr(function, "__signature__"):
                        inspect.signature(function)
        from quenmark_testlibs.bin.lib.keelstone import Common
        assert Common.remove_prefix("abc", "a") == "bc"
    """)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: Common.logCommandOptions(b"tool --x"), TypeError),
        (lambda: Common.logCommandOptions(["tool", 1]), TypeError),
        # A lone surrogate that stands for no byte: the os module cannot take it either.
        (lambda: Common.logCommandOptions("tool \ud800"), UnicodeEncodeError),
    ],
)
def test_unfit_values_raise_the_interpreters_errors(call, error):
    with pytest.raises(error):
        call()


def test_no_public_callable_leaks_a_conversion_error(tmp_path):
    """Every public function and method, each parameter given a lone surrogate, bytes,
    a list of bytes or a bare object: none raises a C++ conversion error."""
    sweep = Path(__file__).with_name("boundary_sweep.py")
    # In a folder of its own: a swept initLogLocation makes its log folder there, and
    # the log lines that follow may hold the hostile bytes on standard output.
    done = subprocess.run([sys.executable, str(sweep)], capture_output=True, timeout=600,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:].decode(errors="backslashreplace")
    assert json.loads(done.stdout.splitlines()[-1]) == []
