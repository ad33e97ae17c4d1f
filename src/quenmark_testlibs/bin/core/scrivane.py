"""The package's logging configuration, applied by Common.initLogLocation.

initLogLocation fills in the log file name and the levels of the two output
handlers. The status handler marks the run failed (exit status 40) whenever a
record at ERROR or above reaches the package logger or one of its children.
"""

logging_config = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "file": {"format": "%(asctime)s %(levelname)-8s %(name)s: %(message)s"},
        "console": {"format": "%(message)s"},
    },
    "handlers": {
        "logConsoleHandler": {
            "class": "logging.FileHandler",
            "level": "INFO",
            "formatter": "file",
            "filename": "quenmark_testlibs.log",
            "encoding": "utf-8",
        },
        "consoleHandler": {
            "class": "logging.StreamHandler",
            "level": "INFO",
            "formatter": "console",
            "stream": "ext://sys.stdout",
        },
        "statusHandler": {
            "()": "quenmark_testlibs.bin.core.Faultwarden.Faultwarden",
            "level": "ERROR",
        },
    },
    "loggers": {
        "quenmark_testlibs": {
            "handlers": ["logConsoleHandler", "consoleHandler", "statusHandler"],
            "level": "DEBUG",
            "propagate": False,
        },
    },
}
