pytest_plugins = ["testbed.fixtures", "testbed.controller_fixtures", "testbed.aws"]
