"""Run-wide values, set by a command-line tool and read by the modules it drives."""


class Globals:
    # Path of the test configuration file the inventory searches write.
    TEST_CONFIG = None
    # When true, S3 transfers and AWS changes are only logged.
    dry_run = False
