"""The process-wide run status and the handler that marks a run failed."""
import importlib
import inspect
import logging
import pathlib

import pytest

from pyrun import run_python

DELIVERABLES = [
    "quenmark_testlibs.bin.core.Tallyboard",
    "quenmark_testlibs.bin.core.Faultwarden",
    "quenmark_testlibs.bin.lib.keelstone",
    "quenmark_testlibs.test_utils.sequencia",
]


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverables_are_compiled_modules(name):
    module = importlib.import_module(name)
    path = pathlib.Path(module.__file__)
    assert path.suffix == ".so"
    assert not path.with_name(name.rsplit(".", 1)[1] + ".py").exists()


def test_singleton_lifecycle():
    run_python(
        """
        from quenmark_testlibs.bin.core.Tallyboard import Tallyboard
        for name in ("instance", "status"):
            try:
                getattr(Tallyboard, name)
            except AttributeError:
                pass
            else:
                raise AssertionError(name + " exists before the first construction")
        board = Tallyboard()
        assert board.getStatus() == 0
        assert Tallyboard() is board and Tallyboard.instance is board
        board.setStatus(40)
        assert Tallyboard() is board and Tallyboard().getStatus() == 40
        assert Tallyboard.status == 0
        board.setStatus(status=0)
        assert Tallyboard().getStatus() == 0
        marker = object()
        board.setStatus(marker)
        assert Tallyboard().getStatus() is marker
        try:
            Tallyboard(1)
        except TypeError:
            pass
        else:
            raise AssertionError("Tallyboard(1) was accepted")
        assert Tallyboard().getStatus() is marker
        """
    )


def test_tallyboard_shape():
    from quenmark_testlibs.bin.core.Tallyboard import Tallyboard

    assert Tallyboard.__bases__ == (object,)
    assert Tallyboard.__doc__ == "\n    Singleton class for tracking the application exit code\n    "
    assert list(k for k in vars(Tallyboard) if not k.startswith("__") or k == "__new__")[:3] == [
        "__new__",
        "getStatus",
        "setStatus",
    ]
    assert str(inspect.signature(Tallyboard.setStatus)) == "(self, status)"


def test_faultwarden_sets_status_from_any_record_it_emits():
    run_python(
        """
        import logging
        from quenmark_testlibs.bin.core.Faultwarden import Faultwarden
        from quenmark_testlibs.bin.core.Tallyboard import Tallyboard

        handler = Faultwarden(level=logging.ERROR)
        assert handler.level == logging.ERROR
        log = logging.getLogger("probe")
        log.propagate = False
        log.addHandler(handler)
        log.warning("only a warning")
        assert Tallyboard().getStatus() == 0
        log.critical("critical")
        assert Tallyboard().getStatus() == 40
        log.error("again")
        assert Tallyboard().getStatus() == 40

        Tallyboard().setStatus(0)
        record = logging.LogRecord("x", logging.INFO, "probe.py", 1, "info", None, None)
        assert Faultwarden().emit(record=record) is None
        assert Tallyboard().getStatus() == 40
        """
    )


def test_faultwarden_shape_and_bad_arguments():
    from quenmark_testlibs.bin.core.Faultwarden import Faultwarden

    assert Faultwarden.__bases__ == (logging.Handler,)
    assert Faultwarden.__doc__ == (
        "\n    An handler for handling logging.ERROR or above.\n"
        "    When an Error (or above) is logged, set Tallyboard to return\n"
        "    a non-zero (FAIL) application exit code.\n    "
    )
    assert Faultwarden().level == logging.NOTSET
    with pytest.raises(TypeError):
        Faultwarden(logging.ERROR)
    with pytest.raises(TypeError):
        Faultwarden(colour="red")
