"""Every test file of the tree is run by the trees that can run it: a
pytest file under some velkarin_pytest() path, a GoogleTest source in some
velkarin_gtest(), of every tree whose preset runs all of its system's
tests (velkarin_harness.registrations says which files each system can
run)."""

import pytest

from velkarin_harness import registrations
from velkarin_harness.commands import run

HOW = ("\nRegister each beside its code (velkarin_pytest PATHS, "
       "velkarin_gtest SOURCES: cmake/testing.cmake); a test file that only "
       "a Windows tree can run says so: a pytest module marked windows as a "
       "whole, a GoogleTest source that includes <windows.h>.")


@pytest.fixture
def complete(build):
    if not build.registered["complete"]:
        pytest.skip("this tree runs only some of its system's tests: the "
                    "presets that run them all (VELKARIN_TESTS_COMPLETE) "
                    "check")
    return build.registered


def unrun(build, pytestconfig, source, files, registered):
    return registrations.unrun(source, files, registered, build.system,
                               pytestconfig.getini("python_files"))


def test_this_tree_runs_every_test_file_its_system_can(
        build, complete, pytestconfig):
    files = registrations.tree_files(build.source)
    found = unrun(build, pytestconfig, build.source, files, complete)
    assert not found, "\n".join(found) + HOW


# A scratch orphan of each kind, that only this tree's system can run, in
# a copy of the tree as git has it, new and not added.
ORPHANS = {
    "Linux": {
        "tests/orphan/test_orphan.py": "def test_orphan():\n"
                                       "    assert False\n",
        "tests/OrphanTest.cpp": "#include <gtest/gtest.h>\n"
                                "TEST(Orphan, Fails) { FAIL(); }\n",
    },
    "Windows": {
        "tests/orphan/test_orphan.py": "import pytest\n"
                                       "pytestmark = pytest.mark.windows\n"
                                       "def test_orphan():\n"
                                       "    assert False\n",
        "tests/OrphanTest.cpp": "#include <windows.h>\n"
                                "#include <gtest/gtest.h>\n"
                                "TEST(Orphan, Fails) { FAIL(); }\n",
    },
}


def test_an_orphan_in_a_copy_of_the_tree_is_found(
        build, complete, pytestconfig, tmp_path):
    copy = tmp_path / "copy"
    run("git", "clone", "--quiet", "--local", build.source, str(copy))
    orphans = ORPHANS[build.system]
    for path, text in orphans.items():
        (copy / path).parent.mkdir(parents=True, exist_ok=True)
        (copy / path).write_text(text, encoding="utf-8")
    found = unrun(build, pytestconfig, copy,
                  registrations.tree_files(copy), complete)
    # The rest of the tree is the test above's.
    flagged = {line.split(":")[0] for line in found}
    assert flagged >= orphans.keys(), found


# The rule, over scratch files: which systems' complete trees must run a
# file the registrations below do not name.
REGISTERED = {"pytest": ["tool/tests", "bench/tests/test_bench.py"],
              "gtest": ["tests/HostKitTest.cpp"]}
PLAIN_PY = "def test_it():\n    pass\n"
WINDOWS_PY = "import pytest\npytestmark = [pytest.mark.windows]\n" + PLAIN_PY
ONE_WINDOWS_PY = "import pytest\n@pytest.mark.windows\n" + PLAIN_PY
PLAIN_CPP = "#include <gtest/gtest.h>\n"
WINDOWS_CPP = "#ifndef WIN32_LEAN_AND_MEAN\n#endif\n#  include <Windows.h>\n"


@pytest.mark.parametrize("path, text, unrun_on", [
    ("tool/tests/test_new.py", PLAIN_PY, ()),
    ("tool/tests/deeper/test_new.py", PLAIN_PY, ()),
    ("bench/tests/test_bench.py", PLAIN_PY, ()),
    ("bench/tests/test_new.py", PLAIN_PY, ("Linux",)),
    ("tool/tests_other/test_new.py", PLAIN_PY, ("Linux",)),
    ("tests/orphan/test_orphan.py", PLAIN_PY, ("Linux",)),
    ("tests/orphan/test_orphan.py", ONE_WINDOWS_PY, ("Linux",)),
    ("tests/orphan/test_orphan.py", WINDOWS_PY, ("Windows",)),
    ("tests/orphan/helper.py", PLAIN_PY, ()),
    ("tests/HostKitTest.cpp", PLAIN_CPP, ()),
    ("tests/OrphanTest.cpp", PLAIN_CPP, ("Linux",)),
    ("tests/OrphanTest.cpp", WINDOWS_CPP, ("Windows",)),
    ("tests/Orphan.cpp", PLAIN_CPP, ()),
])
@pytest.mark.parametrize("system", ["Linux", "Windows"])
def test_a_complete_tree_runs_what_its_system_can(
        pytestconfig, tmp_path, path, text, unrun_on, system):
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text(text, encoding="utf-8")
    found = registrations.unrun(tmp_path, [path], REGISTERED, system,
                                pytestconfig.getini("python_files"))
    assert bool(found) == (system in unrun_on), found
