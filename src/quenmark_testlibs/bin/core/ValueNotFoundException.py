"""Raised when an awaited AWS value is not there yet, so that a retry can try again."""


class ValueNotFoundException(Exception):
    pass
