"""Namespace test hosts with their own sshd, for tests that need real hosts."""

from .core import (
    Host,
    Link,
    Testbed,
    TestbedUnavailable,
    User,
    sweep_stale,
    unavailable_reason,
)

__all__ = [
    "Host",
    "Link",
    "Testbed",
    "TestbedUnavailable",
    "User",
    "sweep_stale",
    "unavailable_reason",
]
