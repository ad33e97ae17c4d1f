"""load_ordered_tests: each class's tests in source order."""
import inspect
import unittest

import pytest

from quenmark_testlibs.test_utils.sequencia import load_ordered_tests


# Sample classes for the loader, not tests of this suite: pytest leaves them alone.
class Late(unittest.TestCase):
    __test__ = False

    def test_zz_first(self):
        pass

    def test_aa_second(self):
        pass

    def test_mm_third(self):
        pass

    test_bb_alias = test_mm_third


class Early(unittest.TestCase):
    __test__ = False

    def test_b(self):
        pass

    def test_a(self):
        pass


def module_suite(*classes):
    loader = unittest.TestLoader()
    return unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)


def names(suite):
    return [(type(t).__name__, t._testMethodName) for t in suite]


def test_source_order_per_class_keeps_the_class_order():
    standard = module_suite(Late, Early)
    built = [t for inner in standard for t in inner]
    ordered = load_ordered_tests(None, standard, None)
    assert isinstance(ordered, unittest.TestSuite)
    assert names(ordered) == [
        ("Late", "test_zz_first"),
        ("Late", "test_aa_second"),
        ("Late", "test_bb_alias"),
        ("Late", "test_mm_third"),
        ("Early", "test_b"),
        ("Early", "test_a"),
    ]
    assert not any(t is b for t in ordered for b in built)


def test_empty_suites():
    assert list(load_ordered_tests(loader=None, standard_tests=unittest.TestSuite(), pattern=None)) == []
    standard = unittest.TestSuite([unittest.TestSuite(), module_suite(Early)._tests[0]])
    assert names(load_ordered_tests(None, standard, None)) == [("Early", "test_b"), ("Early", "test_a")]


@pytest.mark.parametrize(
    "standard, error",
    [
        (unittest.TestSuite([Early("test_a")]), TypeError),
        (unittest.TestSuite([unittest.TestSuite([unittest.TestSuite()])]), AttributeError),
    ],
)
def test_malformed_suites_raise(standard, error):
    with pytest.raises(error):
        load_ordered_tests(None, standard, None)


def test_same_line_in_two_classes_cannot_be_ordered():
    class Other(unittest.TestCase):
        test_a = Early.test_a

    with pytest.raises(TypeError):
        load_ordered_tests(None, unittest.TestSuite([unittest.TestSuite([Early("test_a"), Other("test_a")])]), None)


def test_as_load_tests_hook_and_shape():
    module = type(unittest)("hooked")
    module.Late = Late
    module.load_tests = load_ordered_tests
    suite = unittest.TestLoader().loadTestsFromModule(module)
    assert [t._testMethodName for t in suite] == [
        "test_zz_first",
        "test_aa_second",
        "test_bb_alias",
        "test_mm_third",
    ]
    assert str(inspect.signature(load_ordered_tests)) == "(loader, standard_tests, pattern)"
    assert load_ordered_tests.__doc__ == (
        "\nTest loader that keeps the tests in the order they were declared in the class.\n    "
    )
