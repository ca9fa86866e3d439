"""The harness itself (the root conftest.py): the manifest's reader, the
skips that CI turns into failures, and the rule that a test marked
measuring runs alone. Each runs pytest inside a scratch folder, with the
root conftest.py and pytest.ini, against a scratch manifest."""

import json
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


@pytest.fixture
def harness(pytester, tmp_path, monkeypatch):
    """pytest, as our suites run, over one scratch test file: its outcome."""
    for name in ("conftest.py", "pytest.ini"):
        with open(os.path.join(ROOT, name), encoding="utf-8") as file:
            (pytester.path / name).write_text(file.read(), encoding="utf-8")
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "velkarin-tests.json").write_text(
        json.dumps({"system": "Linux", "tool": "/bin/true"}), encoding="utf-8")
    for name in ("VELKARIN_REQUIRE_ALL", "VELKARIN_TEST_RUN_SERIAL"):
        monkeypatch.delenv(name, raising=False)

    def run(test, *arguments, environment=()):
        pytester.makepyfile(test_scratch=test)
        for name, value in environment:
            monkeypatch.setenv(name, value)
        return pytester.runpytest(f"--build-dir={tree}", *arguments)
    return run


def test_an_entry_the_tree_has_is_its_value(harness):
    result = harness("def test_it(build):\n"
                     "    assert build.tool == '/bin/true'\n")
    result.assert_outcomes(passed=1)


def test_an_entry_the_tree_lacks_fails_naming_it(harness):
    result = harness("def test_it(build):\n"
                     "    build.tol\n")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*UnknownEntry: build.tol: *has no entry "
                                 "'tol'; it has system, tool*"])


# What only some trees or machines have: skipped by hand, failed in CI.
@pytest.mark.parametrize("test", [
    "def test_it(build):\n"
    "    build.optional('pdbutil', 'reads the PDBs')\n",
    "def test_it(require):\n"
    "    require('velkarin-no-such-program', 'runs it')\n",
], ids=["build.optional", "require"])
@pytest.mark.parametrize("environment, outcome", [
    ((), "skipped"),
    ((("VELKARIN_REQUIRE_ALL", "1"),), "failed"),
], ids=["by hand", "VELKARIN_REQUIRE_ALL"])
def test_what_is_missing_skips_or_under_require_all_fails(
        harness, test, environment, outcome):
    result = harness(test, environment=environment)
    result.assert_outcomes(**{outcome: 1})


MEASURING = """
import pytest

@pytest.mark.measuring
def test_measures():
    pass

def test_quick():
    pass
"""


# VELKARIN_TEST_RUN_SERIAL is CTest's word on whether the run is alone
# (cmake/testing.cmake); by hand there is none.
@pytest.mark.parametrize("serial, arguments, fails", [
    ("0", (), True),
    ("0", ("-m", "not measuring"), False),
    ("1", (), False),
    (None, (), False),
], ids=["not alone", "not alone, measuring left out", "alone", "by hand"])
def test_a_measuring_test_fails_a_run_that_is_not_alone(
        harness, serial, arguments, fails):
    environment = () if serial is None else (
        ("VELKARIN_TEST_RUN_SERIAL", serial),)
    result = harness(MEASURING, *arguments, environment=environment)
    if fails:
        assert result.ret == pytest.ExitCode.USAGE_ERROR
        result.stderr.fnmatch_lines(["*measuring in a run that is not alone: "
                                     "test_scratch.py::test_measures;*"])
    else:
        assert result.ret == pytest.ExitCode.OK
