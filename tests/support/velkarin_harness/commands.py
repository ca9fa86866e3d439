"""What the process-level tests share beyond pytest: running a command with
its output kept for the failure message, each command's time limit, and
the files under a folder."""

import os
import shlex
import subprocess
import time

# Two limits end a command early: the test's own, which pytest-timeout sets
# (the root conftest.py passes it on through set_deadline, less a margin),
# and CTest's for the whole run, passed down as VELKARIN_TEST_TIMEOUT
# (cmake/testing.cmake). A command that reaches one is stopped, and fails
# by name with what it had printed; a test run by hand under no limit has
# none.
_MARGIN_SECONDS = 10
_SUITE_SECONDS = float(os.environ.get("VELKARIN_TEST_TIMEOUT") or 0)
_SUITE_DEADLINE = (time.monotonic() + _SUITE_SECONDS - _MARGIN_SECONDS
                   if _SUITE_SECONDS > 0 else None)
_test_deadline = None


def missing(message):
    """What the machine or the build tree lacks for a test: the test is
    skipped with a one-line notice saying so, or, under VELKARIN_REQUIRE_ALL
    (as .ci/run sets it), fails, so that CI cannot pass by skipping."""
    import pytest
    if os.environ.get("VELKARIN_REQUIRE_ALL"):
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def set_deadline(deadline):
    """The time.monotonic() by which the current test's commands must have
    ended, or None."""
    global _test_deadline
    _test_deadline = deadline


def limit(seconds):
    """A command's time limit: `seconds`, or less if the test's or the
    run's own time runs out sooner."""
    now = time.monotonic()
    for deadline in (_test_deadline, _SUITE_DEADLINE):
        if deadline is not None:
            seconds = min(seconds, deadline - now)
    return max(0.1, seconds)


def stopped(expired):
    """The failure for a command that was stopped at its limit: which
    command, after how long, and what it had printed by then."""
    command = expired.cmd
    if not isinstance(command, (str, bytes)):
        command = shlex.join(str(part) for part in command)
    printed = ""
    for output in (expired.stdout, expired.stderr):
        if isinstance(output, bytes):
            output = output.decode(errors="replace")
        printed += output or ""
    return AssertionError(f"{command}: still running after "
                          f"{expired.timeout:.3g} s, stopped; it printed:\n"
                          f"{printed}")


def run(*command, check=True, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=300, **keywords):
    """The command's output (standard error folded in, unless `stderr` says
    otherwise); with check=False, the finished process, whatever its
    status. Other keywords go to subprocess.run. A command still running
    after `timeout` seconds (less, near the test's own limit) fails."""
    try:
        process = subprocess.run(command, stdout=stdout, stderr=stderr,
                                 text=True, timeout=limit(timeout),
                                 check=False, **keywords)
    except subprocess.TimeoutExpired as expired:
        raise stopped(expired) from None
    if check and process.returncode != 0:
        # Paths may stand in the command: shlex.join takes strings only.
        raise AssertionError(f"{shlex.join(map(str, command))}: exit "
                             f"{process.returncode}\n{process.stdout}"
                             f"{process.stderr or ''}")
    return process.stdout if check else process


def tree(root):
    """Every file and link under root, relative, with links' targets."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = (
                os.readlink(path) if os.path.islink(path) else None)
    return found


def files_under(root):
    """The relative paths of every file and link under root."""
    return set(tree(root))


def capture(*command, **keywords):
    """The finished process, whatever its status, with its standard output
    and error apart, as text; keywords may replace any of these."""
    options = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   check=False)
    options.update(keywords)
    options["timeout"] = limit(options.get("timeout", 300))
    try:
        return subprocess.run(command, **options)
    except subprocess.TimeoutExpired as expired:
        raise stopped(expired) from None
