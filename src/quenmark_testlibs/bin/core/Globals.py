"""Run-wide values, set by a command-line tool and read by the modules it drives."""


class Globals:
    """The run's settings: read them at the moment of use, assign them on the class."""

    # Path of the test configuration file the inventory searches write.
    TEST_CONFIG = None
    # When true, S3 transfers and AWS changes are only logged.
    dry_run = False
