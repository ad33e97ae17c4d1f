"""Raised when an awaited AWS value is not there yet, so that a retry can try again."""


class ValueNotFoundException(Exception):
    """An awaited AWS value is not there yet; the retry decorator tries again."""
