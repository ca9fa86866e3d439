"""The tool's command line as a user meets it: options and values it
refuses, its help in each system's words, the bash completion and the
manual page."""

import gzip
import json
import os
import re
import shlex
import subprocess

import pytest

from velkarin_harness import commands
from velkarin_harness.tool_process import read_metrics

linux = pytest.mark.linux
windows = pytest.mark.windows

USAGE_LINE = ("Usage: velkarin [-n N | -t N] [--json | --prometheus] "
              "[-o FILE] [--library PATH]")

# Help wins over every other error on the command line, wherever it is.
HELP_AND_ERRORS = [
    ["-h", "-n", "0"],
    ["-n", "0", "-h"],
    ["--help", "--bogus"],
    ["--bogus", "--help"],
    ["-n", "2", "-t", "2", "--help"],
    ["-t", "x", "--help"],
    ["--library", "", "-h"],
    ["--json=maybe", "-h"],
    ["-h", "-n"],
    ["--version", "--library", "/nonexistent", "--help"],
]


# ---- Usage: options and values the tool refuses, before loading ----

@pytest.mark.parametrize("arguments, message", [
    # The number rules are the host kit's (tests/HostKitTest.cpp): here
    # only that each option has them, with its own range, and that their
    # message reaches the user.
    (["-n", "0"], r"--count: '0' is not a whole number in 1\.\.3600"),
    (["-n"], r"--count: 1 required N missing"),
    (["-t", "257"], r"--threads: '257' is not a whole number in 1\.\.256"),
    (["-n", "2", "-t", "2"], r"excludes"),
    (["-n", "2", "-n", "3"], r"--count"),
    (["--library", ""], r"--library: the path is empty"),
    (["--prometheus", "-t", "2"], r"excludes"),
    (["--prometheus", "--json"], r"excludes"),
    (["-o", ""], r"--output: the path is empty"),
    (["--output"], r"--output: 1 required FILE missing"),
    (["--bogus"], r"not expected: --bogus"),
    (["extra"], r"not expected: extra"),
])
def test_each_bad_option_or_value_is_a_usage_error(tool, arguments, message):
    process = tool.run(*arguments)
    assert process.returncode == tool.build.statuses["usage"], process.stderr
    assert process.stdout == ""
    lines = tool.errors(process)
    assert re.search("^velkarin: .*" + message, lines[0])
    assert USAGE_LINE in lines


# What the help says of a stop request, in each system's words: Windows
# has Ctrl+C and Ctrl+Break, and no signals. The statuses are the tool's
# own on this system, as the build's manifest has them.
HELP_WORDS = {
    "Linux": (["SIGTERM", "SIGHUP", "SIGQUIT"], []),
    "Windows": (["Ctrl+Break"],
                ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "143"]),
}


def test_help_lists_the_options_and_exit_statuses(tool, build):
    helped = tool.help()
    for option in ("-n,--count", "-t,--threads", "--json", "--prometheus",
                   "-o,--output", "--library", "--version"):
        assert option in helped
    words, unwanted = HELP_WORDS[build.system]
    statuses = list(build.tool_statuses.values())
    for status in statuses:
        assert re.search(rf"(?m)^ +{status}  \w", helped), status
    assert set(re.findall(r"(?m)^ +(\d+)  \w", helped)) == \
        {str(status) for status in statuses}
    for word in words:
        assert word in helped
    for word in unwanted:
        assert word not in helped
    # The usage line an error prints, not one of the parser's own.
    assert USAGE_LINE in helped.splitlines()
    assert "[OPTIONS]" not in helped


def test_help_keeps_within_80_columns(tool):
    assert [line for line in tool.help().splitlines() if len(line) > 80] \
        == []


def test_help_says_what_excludes_what_in_its_own_words(tool):
    helped = tool.help()
    for internal in ("Excludes", "Needs", "REQUIRED"):
        assert internal not in helped
    # At the end of the description, whose further lines are indented.
    further = r"(?:\n {20,}\S.*)*"
    assert re.search(rf"(?m)^  -n,--count N +.*{further}not with -t$", helped)
    assert re.search(rf"(?m)^  -t,--threads N +.*{further}not with -n$",
                     helped)


def test_docs_give_the_statuses_of_the_help_in_its_words(tool, build):
    # docs/tool.md describes what the tool defines: each status the help
    # lists, in the help's words and maybe more, and only those, but for
    # the other system's.
    helped = {status: " ".join(meaning.split()) for status, meaning in
              re.findall(r"(?m)^ +(\d+)  (.+(?:\n {7}\S.*)*)", tool.help())}
    with open(os.path.join(build.source, "docs", "tool.md"),
              encoding="utf-8") as file:
        documented = {status: meaning.replace("`", "") for status, meaning in
                      re.findall(r"(?m)^\| (\d+) \| ([^|]+) \|", file.read())}
    for status, meaning in helped.items():
        assert meaning in documented.get(status, ""), status
    elsewhere = "(Linux)" if tool.windows else "(Windows)"
    assert {status for status, meaning in documented.items()
            if elsewhere not in meaning} == set(helped)


@pytest.mark.parametrize("arguments", [
    *HELP_AND_ERRORS,
    # Windows' own spellings of it, there.
    *(pytest.param(arguments, marks=windows) for arguments in
      (["/?"], ["-?"], ["-?", "-n", "0"], ["-n", "0", "/?"])),
])
def test_help_wins_over_other_errors(tool, arguments):
    process = tool.run(*arguments)
    assert process.returncode == tool.build.statuses["ok"], process.stderr
    assert tool.stderr(process) == ""
    assert process.stdout == tool.help()


@pytest.mark.parametrize("spelling", ["/?", "-?"])
def test_the_help_lists_each_spelling_the_tool_takes_for_it(tool, spelling):
    # Windows' tools take /? and -? for help, and so does velkarin.exe; on
    # Linux they are no options, and the help does not name them.
    helped = tool.help()
    (line,) = [line for line in helped.splitlines()
               if line.startswith("  -h,--help ")]
    process = tool.run(spelling)
    if tool.windows:
        assert spelling in line
        assert process.returncode == tool.build.statuses["ok"], process.stderr
        assert process.stdout == helped
    else:
        assert spelling not in helped
        assert process.returncode == tool.build.statuses["usage"]
        assert tool.errors(process)[0] == \
            f"velkarin: The following argument was not expected: {spelling}"


# One option convention everywhere: Windows-style spellings of the
# options are not options, on Windows either.
@pytest.mark.parametrize("arguments, unexpected", [
    (["/json"], "/json"),
    (["/n", "2"], "/n"),
    (["/library:x.dll"], "/library:x.dll"),
])
def test_windows_style_options_are_refused(tool, arguments, unexpected):
    process = tool.scripted("2400", *arguments)
    assert process.returncode == tool.build.statuses["usage"], process.stdout
    assert process.stdout == ""
    assert tool.errors(process)[0].startswith(
        "velkarin: The following argument"), tool.errors(process)
    assert unexpected in tool.errors(process)[0]


# ---- Completion: the bash completion file, as bash-completion runs it ----

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
COMPLETE = """
    source "$BASH_COMPLETION"
    source "$COMPLETION"
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _velkarin velkarin "${COMP_WORDS[COMP_CWORD]}" \\
        "${COMP_WORDS[COMP_CWORD-1]}"
    printf '%s\\n' "${COMPREPLY[@]}"
"""


@pytest.fixture
def complete(build):
    """complete(*words, cwd=): what the completion offers for the last."""
    completion = build.completion
    if not os.path.exists(BASH_COMPLETION):
        commands.missing("bash-completion is not installed: install Debian's "
                         "bash-completion")

    def offered(*words, cwd=None):
        env = dict(os.environ, BASH_COMPLETION=BASH_COMPLETION,
                   COMPLETION=completion)
        process = commands.run("bash", "-c", COMPLETE, "bash", "velkarin",
                               *words, check=False, stderr=subprocess.PIPE,
                               env=env, cwd=cwd, timeout=60)
        assert process.returncode == 0, process.stderr
        return sorted(line for line in process.stdout.splitlines() if line)
    return offered


@linux
def test_completion_offers_the_options_of_the_help(tool, complete):
    helped = set(re.findall(r"(?m)^  (-\w|--[\w-]+)(?:,(--[\w-]+))?",
                            tool.help()))
    options = {name for pair in helped for name in pair if name}
    assert set(complete("-")) == options
    assert complete("--li") == ["--library"]


@linux
def test_completion_of_values(complete, folder):
    for name in ("libVelkarin.so.1", "other.dll"):
        open(os.path.join(folder, name), "w").close()
    assert complete("--library", "", cwd=folder) == \
        ["libVelkarin.so.1", "other.dll"]
    # A count is typed, not chosen.
    assert complete("-n", "") == []
    assert complete("--threads", "") == []


# ---- Manual: the page as built, help2man's reading of --help, with the
# ---- examples and the JSON fields of velkarin.h2m

@pytest.fixture(scope="module")
def page(build):
    manual = build.optional("manual", "the page is built where help2man is "
                            "installed")
    with gzip.open(manual, "rt", encoding="utf-8") as file:
        return file.read()


def section(page, title):
    """The troff text of one section, up to the next."""
    match = re.search(rf'(?ms)^\.SH "?{re.escape(title)}"?\n(.*?)(?=^\.SH|\Z)',
                      page)
    assert match is not None, f"no {title} section"
    return match[1]


@linux
def test_manual_describes_every_json_field(tool, page):
    fields = set()
    for arguments in (["-n", "2"], ["-t", "2"]):
        process = tool.scripted("2400", "--json", *arguments)
        assert process.returncode == 0, process.stderr
        fields |= set(json.loads(process.stdout))
    described = set(re.findall(r"(?m)^\.TP\n\.B (\w+)$",
                               section(page, "JSON OUTPUT")))
    assert described == fields


@linux
def test_manual_describes_every_metric(tool, page):
    process = tool.scripted("2400", "--prometheus", "-n", "2")
    assert process.returncode == 0, process.stderr
    described = set(re.findall(r"(?m)^\.TP\n\.B (\w+)$",
                               section(page, "PROMETHEUS METRICS")))
    printed = set(read_metrics(process.stdout))
    # The kernel's figure is this machine's to have or not.
    assert described - {"velkarin_kernel_tsc_hertz"} <= printed <= described


# The examples as velkarin.h2m gives them to the page.
with open(os.path.join(os.path.dirname(__file__), "..", "velkarin.h2m"),
          encoding="utf-8") as h2m:
    EXAMPLES = re.findall(r"(?m)^\.TP\n\.B (velkarin(?: .*)?)$", h2m.read())


@linux
def test_manual_shows_the_examples(page):
    shown = re.findall(r"(?m)^\.TP\n\.B (velkarin(?: .*)?)$",
                       section(page, "EXAMPLES"))
    assert shown, "no examples"
    assert shown == EXAMPLES


@linux
@pytest.mark.parametrize("example", EXAMPLES)
def test_manual_examples_run_as_written(tool, build, example):
    arguments = shlex.split(example.replace("\\-", "-"))[1:]
    # Over the stand-in, which answers at once; an example that names a
    # library of its own runs beside the real one.
    cwd = None
    if "--library" in arguments:
        cwd = os.path.dirname(build.library)
    else:
        arguments = ["--library", build.scripted, *arguments]
    process = tool.run(*arguments, cwd=cwd, env=tool.scripted_env("2400"))
    assert process.returncode == 0, process.stderr
    assert process.stderr == ""


@linux
def test_manual_has_no_option_parser_internals(page):
    # The words a reader sees, without troff's fonts and escapes.
    text = re.sub(r"\\f[BIR]|\\f\\,|\\/", "", page)
    text = text.replace("\\-", "-")
    for internal in ("Excludes", "Needs", "REQUIRED"):
        assert internal not in text
    assert "summarise; not with -t" in text
    assert "wall time; not with -n" in text
