"""Methods made in C++ bind and refuse arguments as Python functions do."""
import inspect

import pytest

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
