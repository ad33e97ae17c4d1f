"""Log capture helpers for the tests."""

import logging

import pytest


class LogLines:
    """The records one logger (and its children) wrote during a test, as
    (level name, message) pairs in order; captures from DEBUG up."""

    def __init__(self, caplog, name):
        self._caplog = caplog
        self._name = name
        caplog.set_level(logging.DEBUG, logger=name)

    def __call__(self):
        return [
            (r.levelname, r.getMessage())
            for r in self._caplog.records
            if r.name == self._name or r.name.startswith(self._name + ".")
        ]

    def messages(self):
        return [message for _, message in self()]

    def clear(self):
        self._caplog.clear()


def log_lines_fixture(name):
    """Make a fixture that captures the logger `name` (see LogLines)."""

    @pytest.fixture
    def fixture(caplog):
        return LogLines(caplog, name)

    return fixture
