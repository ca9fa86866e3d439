"""The xunit project (unit/) over the stand-in libraries: `dotnet test`, as
a .NET developer runs it, from a copy outside the source tree that takes
the package from the build tree's packages/ folder. It runs once a session,
writing a trx log; each xunit test method is a pytest case of its own,
read from that log, so that a failure is named where CTest shows it."""

import os
import re
import xml.etree.ElementTree as ElementTree

import pytest

pytestmark = pytest.mark.linux

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "unit")
TRX = "{http://microsoft.com/schemas/VisualStudio/TeamTest/2010}"


def xunit_methods():
    """{Class.Method: its rows} for each [Fact] (one row) and [Theory] (a
    row for each [InlineData]) of the project's sources, in their order:
    the cases collected before dotnet test has run."""
    found = {}
    for name in sorted(os.listdir(SOURCES)):
        if not name.endswith(".cs"):
            continue
        with open(os.path.join(SOURCES, name), encoding="utf-8") as file:
            text = file.read()
        for attribute in re.finditer(r"\[(?:Fact|Theory)\b", text):
            classes = re.findall(r"\bclass\s+(\w+)", text[:attribute.start()])
            method = re.compile(r"\bpublic\s+(?:async\s+Task|void)\s+(\w+)\s*"
                                r"\(").search(text, attribute.end())
            rows = text.count("[InlineData(", attribute.end(), method.start())
            found[f"{classes[-1]}.{method.group(1)}"] = max(rows, 1)
    return found


CASES = xunit_methods()


class Results(dict):
    """{Class.Method: [(xunit's name for the case, outcome, message)]},
    with dotnet test's output; shown by its size in a failure."""

    output = ""

    def __repr__(self):
        return f"<xunit results of {len(self)} methods>"


def read_trx(path):
    """The trx log's results, by Class.Method."""
    root = ElementTree.parse(path).getroot()
    methods = {}
    for test in root.iter(f"{TRX}UnitTest"):
        method = test.find(f"{TRX}TestMethod")
        methods[test.get("id")] = (method.get("className").rsplit(".", 1)[-1]
                                   + "." + method.get("name"))
    results = Results()
    for result in root.iter(f"{TRX}UnitTestResult"):
        message = "\n".join(
            element.text.strip() for tag in ("Message", "StackTrace")
            for element in result.iter(f"{TRX}{tag}") if element.text)
        results.setdefault(methods[result.get("testId")], []).append(
            (result.get("testName"), result.get("outcome"), message.strip()))
    return results


# The first restore fetches xunit and the test SDK into the tree's NuGet
# folder; the build and the run take about 15 s more. The first case waits
# for them.
@pytest.fixture(scope="session")
def xunit(build, project, dotnet_command, tmp_path_factory):
    """The project's results (Results)."""
    unit = project("unit")
    logs = tmp_path_factory.mktemp("xunit")
    x86, x64 = build.nuget_windows_dlls
    process = dotnet_command(
        "test", "--logger", "console;verbosity=normal",
        "--logger", "trx;LogFileName=results.trx",
        "--results-directory", str(logs), cwd=unit, check=False,
        env={"VELKARIN_TEST_SCRIPTED": build.scripted,
             "VELKARIN_TEST_NO_EXPORT": build.no_export,
             "VELKARIN_TEST_WIN_X86": x86, "VELKARIN_TEST_WIN_X64": x64,
             "VELKARIN_TEST_SOURCE": os.path.join(build.source, "bindings",
                                                  "dotnet", "Velkarin.cs")},
        timeout=280)
    trx = logs / "results.trx"
    if not trx.exists():
        pytest.fail(f"dotnet test wrote no results (exit "
                    f"{process.returncode}):\n{process.stdout}",
                    pytrace=False)
    results = read_trx(trx)
    results.output = process.stdout
    return results


@pytest.mark.timeout(300)
@pytest.mark.parametrize("case", CASES)
def test_xunit(xunit, case):
    assert case in xunit, f"{case} did not run:\n{xunit.output}"
    assert len(xunit[case]) == CASES[case], \
        f"{case}: {len(xunit[case])} results for {CASES[case]} rows"
    failed = [f"{name}: {outcome}\n{message}"
              for name, outcome, message in xunit[case]
              if outcome != "Passed"]
    assert not failed, "\n\n".join(failed)


@pytest.mark.timeout(300)
def test_every_xunit_case_is_collected(xunit):
    # A case that the source reading above missed would run unseen.
    assert set(xunit) <= set(CASES), sorted(set(xunit) - set(CASES))
