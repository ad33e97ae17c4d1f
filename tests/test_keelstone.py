"""Common: logging levels, the log location, the command-line echo and prefix removal."""
import logging
import os

import pytest

from pyrun import run_python
from quenmark_testlibs.bin.lib.keelstone import Common

RULE = "#" * 45
MASK = "********"


@pytest.mark.parametrize(
    "level_name, method_name, expected_method",
    [
        ("TRACE", None, "trace"),
        ("XLEVEL", "", "xlevel"),
        ("YLEVEL", "MixedCase", "MixedCase"),
    ],
)
def test_add_logging_level_registers_name_method_and_function(
    level_name, method_name, expected_method
):
    run_python(
        f"""
        import logging
        from quenmark_testlibs.bin.lib.keelstone import Common
        Common.addLoggingLevel({level_name!r}, 5, methodName={method_name!r})
        assert logging.{level_name} == 5
        assert logging.getLevelName(5) == {level_name!r}
        assert callable(getattr(logging, {expected_method!r}))
        method = getattr(logging.getLoggerClass(), {expected_method!r})
        assert method.__qualname__ == "Common.addLoggingLevel.<locals>.logForLevel"
        assert getattr(logging, {expected_method!r}).__qualname__ == (
            "Common.addLoggingLevel.<locals>.logToRoot")

        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelno, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(5)
        low, high = logging.getLogger("low"), logging.getLogger("high")
        low.setLevel(5)
        high.setLevel(10)
        getattr(low, {expected_method!r})("low %s", "passes")
        getattr(high, {expected_method!r})("high is dropped")
        getattr(logging, {expected_method!r})("root %d", 1)
        assert seen == [("low", 5, "low passes"), ("root", 5, "root 1")], seen
        """
    )


@pytest.mark.parametrize(
    "args, message",
    [
        (("DEBUG", 3), "DEBUG already defined in logging module"),
        (("NEWLEVEL", 3, "info"), "info already defined in logging module"),
        (("NEWLEVEL", 3, "findCaller"), "findCaller already defined in logger class"),
    ],
)
def test_add_logging_level_refuses_existing_names_and_changes_nothing(args, message):
    with pytest.raises(AttributeError) as refused:
        Common.addLoggingLevel(*args)
    assert str(refused.value) == message
    assert logging.getLevelName(3) == "Level 3"
    assert not hasattr(logging, "NEWLEVEL")


def test_add_logging_level_argument_errors():
    with pytest.raises(TypeError, match="attribute name must be string"):
        Common.addLoggingLevel(7, 3, "seven")
    with pytest.raises(TypeError):
        Common.addLoggingLevel("ONLYNAME")
    assert "logging.DEBUG - 5" in Common.addLoggingLevel.__doc__


def test_init_log_location_end_to_end(tmp_path):
    run = tmp_path / "run"
    out = run_python(
        f"""
        import logging, os
        from quenmark_testlibs.bin.core import scrivane
        from quenmark_testlibs.bin.core.Tallyboard import Tallyboard
        from quenmark_testlibs.bin.lib.keelstone import Common

        Common.initLogLocation({str(run)!r})
        handlers = scrivane.logging_config["handlers"]
        assert handlers["logConsoleHandler"]["filename"] == {str(run / "log" / "quenmark_testlibs.log")!r}
        assert handlers["logConsoleHandler"]["level"] == 15 == handlers["consoleHandler"]["level"]
        assert logging.DETAIL == 15

        log = logging.getLogger("quenmark_testlibs.test_utils.tessaline")
        log.info("an info line")
        log.warning("a warning line")
        assert Tallyboard().getStatus() == 0
        log.error("an error line")
        assert Tallyboard().getStatus() == 40

        try:
            Common.initLogLocation({str(tmp_path / "second")!r})
        except AttributeError as refused:
            assert str(refused) == "DETAIL already defined in logging module"
        else:
            raise AssertionError("a second initLogLocation was accepted")
        assert not os.path.exists({str(tmp_path / "second")!r})
        assert handlers["logConsoleHandler"]["filename"].startswith({str(run)!r})
        """
    )
    text = (run / "log" / "quenmark_testlibs.log").read_text()
    for line in ("an info line", "a warning line", "an error line"):
        assert line in text and line in out


def test_init_log_location_keeps_an_existing_folder_and_the_path_text(tmp_path):
    (tmp_path / "log").mkdir()
    (tmp_path / "log" / "keep.txt").write_text("kept")
    run_python(
        f"""
        from quenmark_testlibs.bin.core import scrivane
        from quenmark_testlibs.bin.lib.keelstone import Common
        import pathlib
        Common.initLogLocation(pathlib.Path({str(tmp_path)!r} + "/"))
        name = scrivane.logging_config["handlers"]["logConsoleHandler"]["filename"]
        assert name == {str(tmp_path) + "/log/quenmark_testlibs.log"!r}, name
        """
    )
    run_python(
        f"""
        from quenmark_testlibs.bin.core import scrivane
        from quenmark_testlibs.bin.lib.keelstone import Common
        Common.initLogLocation({str(tmp_path) + "/"!r})
        name = scrivane.logging_config["handlers"]["logConsoleHandler"]["filename"]
        assert name == {str(tmp_path) + "//log/quenmark_testlibs.log"!r}, name
        """
    )
    assert (tmp_path / "log" / "keep.txt").read_text() == "kept"


def test_init_log_location_takes_a_folder_name_that_is_not_utf8(tmp_path):
    """A folder name holding bytes that are not UTF-8 reaches the file system as those
    bytes, as the os module takes it, and the log is written there."""
    run_python(
        """
        import logging, os
        from quenmark_testlibs.bin.lib.keelstone import Common
        folder = os.fsdecode(b"run-\\xff")
        Common.initLogLocation(folder)
        Common.logCommandOptions("tool --backup_folder " + folder)
        logging.getLogger("quenmark_testlibs").info("a line")
        """,
        cwd=tmp_path,
    )
    log = tmp_path / os.fsdecode(b"run-\xff") / "log" / "quenmark_testlibs.log"
    text = log.read_text()
    assert "tool --backup_folder run-\\xff" in text and "a line" in text


def test_init_log_location_refuses_a_name_the_os_cannot_take(tmp_path):
    """A lone surrogate that stands for no byte is refused as the os module refuses it,
    and nothing is made."""
    run_python(
        """
        from quenmark_testlibs.bin.lib.keelstone import Common
        try:
            Common.initLogLocation("run-\\ud800")
        except UnicodeEncodeError:
            pass
        else:
            raise AssertionError("initLogLocation took a name the os module cannot take")
        """,
        cwd=tmp_path,
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "command, shown",
    [
        ("launchery --vpc_id vpc-1 --dry_run", "launchery --vpc_id vpc-1 --dry_run"),
        ("", ""),
        ("tool 100% done", "tool 100% done"),
        ("scoutline --controller_password s3cr3t -r x", f"scoutline --controller_password {MASK} -r x"),
        ("scoutline --Controller_PASSWORD=a=b -r x", f"scoutline --Controller_PASSWORD={MASK} -r x"),
        ("scoutline -password", "scoutline -password"),
        ("scoutline password s3cr3t", "scoutline password s3cr3t"),
        ("t --password x --password=yy", f"t --password {MASK} --password={MASK}"),
        # The word after a password option is its value, even when it is a password
        # option itself: the value of the second one is masked too.
        ("t --password --password secret", f"t --password {MASK} {MASK}"),
        ("t --password --password=secret", f"t --password {MASK}"),
        ("t --pw-password --password secret x", f"t --pw-password {MASK} {MASK} x"),
        # Bytes that are not UTF-8 (surrogate escapes, as Python gives them in argv)
        # are echoed as escapes, the password still masked.
        ("t --dir run\udcff --password s\udcfe", f"t --dir run\\xff --password {MASK}"),
    ],
)
def test_log_command_options_echo(caplog, command, shown):
    caplog.set_level(logging.INFO, logger="quenmark_testlibs.bin.lib.keelstone")
    assert Common.logCommandOptions(command) is None
    records = [r for r in caplog.records if r.name == "quenmark_testlibs.bin.lib.keelstone"]
    assert [r.levelno for r in records] == [logging.INFO] * 7
    assert [r.getMessage() for r in records] == ["", RULE, "", shown, "", RULE, ""]
    assert all(not r.args for r in records)


@pytest.mark.parametrize(
    "text, prefix, expected",
    [
        ("base/a/b.txt", "base/", "a/b.txt"),
        ("base/", "base/", ""),
        ("other/a.txt", "base/", "other/a.txt"),
        ("a.txt", "", "a.txt"),
    ],
)
def test_remove_prefix(text, prefix, expected):
    assert Common.remove_prefix(text, prefix=prefix) == expected


def test_remove_prefix_returns_the_given_text_when_it_does_not_match():
    text = "".join(["no", "/match"])
    assert Common.remove_prefix(text, "base/") is text
    with pytest.raises(AttributeError):
        Common.remove_prefix(5, "base/")


def test_common_shape():
    assert Common.__bases__ == (object,) and Common.__doc__ is None
    assert [n for n in vars(Common) if not n.startswith("__")] == [
        "addLoggingLevel",
        "initLogLocation",
        "logCommandOptions",
        "remove_prefix",
    ]
    assert all(isinstance(vars(Common)[n], classmethod) for n in vars(Common) if not n.startswith("__"))


def test_import_fails_with_the_error_of_a_missing_dependency():
    run_python(
        """
        import sys
        sys.modules["quenmark_testlibs.bin.core.scrivane"] = None
        try:
            import quenmark_testlibs.bin.lib.keelstone
        except ModuleNotFoundError as error:
            assert "scrivane" in str(error) and error.__cause__ is None, repr(error)
        else:
            raise AssertionError("keelstone imported without scrivane")
        """
    )
