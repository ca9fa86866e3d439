"""Where the tool's output goes: standard output that cannot be written,
and --output, a file replaced whole, never seen in part."""

import os
import re
import shutil
import signal
import stat
import subprocess

import pytest

from velkarin_harness import commands, wine
from velkarin_harness.commands import limit
from velkarin_harness.tool_process import interrupt, read_metrics

linux = pytest.mark.linux


@pytest.fixture
def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    yield writer
    os.close(writer)


# ---- Output: standard output that cannot be written, reported ----

def run_closed(tool, *arguments, env=None):
    """The tool run with its standard output closed."""
    return commands.run("sh", "-c", 'exec "$@" >&-', "sh", tool.path,
                        *arguments, check=False, stderr=subprocess.PIPE,
                        env=env, timeout=60)


@linux
@pytest.mark.parametrize("output, message, arguments", [
    ("/dev/full", "No space left on device", []),
    ("/dev/full", "No space left on device", ["--json"]),
    ("/dev/full", "No space left on device", ["-n", "3"]),
    ("/dev/full", "No space left on device", ["-t", "2"]),
    ("/dev/full", "No space left on device", ["--help"]),
    ("/dev/full", "No space left on device", ["--version"]),
    ("closed", "Bad file descriptor", []),
    ("closed", "Bad file descriptor", ["--help"]),
    ("closed", "Bad file descriptor", ["-n", "3"]),
])
def test_a_full_device_or_a_closed_output_is_a_write_error(
        tool, build, output, message, arguments):
    env = tool.scripted_env("2400")
    arguments = ["--library", build.scripted, *arguments]
    if output == "closed":
        process = run_closed(tool, *arguments, env=env)
    else:
        with open(output, "w") as stdout:
            process = tool.run(*arguments, env=env, stdout=stdout)
    assert process.returncode == tool.build.statuses["failed"], process.stderr
    assert process.stderr == f"velkarin: write error: {message}\n"


def run_into(tool, closed_pipe, *arguments, env):
    """The tool writing into a pipe whose reader has gone, where that does
    not end it: on Linux with SIGPIPE ignored, as it is here; on Windows
    under wine itself, since run-under-wine gathers the program's output in
    a file before printing it."""
    if not tool.windows:
        return tool.run(*arguments, env=env, stdout=closed_pipe,
                        restore_signals=False)
    prefix = wine.of_tree(tool.build)
    if prefix is None:
        pytest.skip("not run through run-under-wine")
    # The prefix and its server are started first, through the emulator, so
    # that no Wine process started now holds the pipes open.
    return prefix.run(tool.path, *arguments, stdout=closed_pipe, env=env,
                      encoding="utf-8", errors="replace", timeout=60)


@pytest.mark.parametrize("arguments", [
    [], ["--json"], ["-n", "2"], ["-t", "2"], ["--help"]])
def test_a_closed_pipe_is_a_broken_pipe(tool, build, closed_pipe, arguments):
    process = run_into(tool, closed_pipe, "--library", build.scripted,
                       *arguments, env=tool.scripted_env("2400"))
    assert process.returncode == tool.build.statuses["failed"], process.stderr
    assert tool.stderr(process) == "velkarin: write error: Broken pipe\n"


@linux
def test_sigpipe_ends_a_pipelines_writer_quietly(tool, closed_pipe):
    # As for any writer in "velkarin -n 60 | head -n 1".
    process = tool.scripted("2400", "-n", "3", stdout=closed_pipe)
    assert process.returncode == -signal.SIGPIPE
    assert process.stderr == ""


@linux
def test_a_usage_error_is_one_whatever_the_output(tool):
    process = run_closed(tool, "-n", "0")
    assert process.returncode == tool.build.statuses["usage"], process.stderr


@linux
def test_a_sequence_stops_at_the_first_lost_result(tool):
    with open("/dev/full", "w") as stdout:
        process = tool.scripted("2400", "-n", "5", stdout=stdout,
                                env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    assert process.stderr.splitlines() == [
        "scripted: call 1",
        "velkarin: write error: No space left on device"]


# ---- --output: a file replaced whole, never seen in part ----

def output_argument(tool, path):
    return tool.windows_path(path) if tool.windows else path


@pytest.mark.parametrize("arguments, expected", [
    (["-n", "2"], ["2400.000 MHz", "2500.000 MHz", "count    2"]),
    (["--json"], ['{"count": 1, "results_mhz": [2400]']),
    (["--prometheus"], ["# HELP velkarin_tsc_hertz"]),
])
def test_output_goes_to_the_file_alone(tool, folder, arguments, expected):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    old_inode = os.stat(target).st_ino
    process = tool.scripted("2400,2500", *arguments, "-o",
                            output_argument(tool, target),
                            preexec_fn=lambda: os.umask(0o077))
    assert process.returncode == 0, process.stderr
    assert process.stdout == ""
    with open(target, encoding="utf-8", newline="") as new:
        text = new.read()
    for start in expected:
        assert start in text
    assert "\r" not in text
    # Renamed over the old one, not written into it; readable by all.
    assert os.stat(target).st_ino != old_inode
    if not tool.windows:
        assert os.stat(target).st_mode & 0o777 == 0o644
    assert os.listdir(folder) == ["velkarin.prom"]


def test_no_part_of_the_new_file_is_seen_while_the_run_lasts(tool, folder):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    env = tool.scripted_env("2400", VELKARIN_SCRIPTED_ANNOUNCE="1",
                            VELKARIN_SCRIPTED_DELAY_S="0.5")
    process = subprocess.Popen(
        tool.build.command(tool.path, "--library", tool.build.scripted,
                           "-n", "3", "--prometheus", "-o",
                           output_argument(tool, target)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        seen = ""
        while "scripted: call 2" not in seen:
            line = process.stderr.readline()
            assert line, f"the tool ended early: {seen}"
            seen += line
        # Mid-run: the old file whole. On Linux the new one has no name
        # yet; on Windows a hidden one that a reader of *.prom passes over.
        with open(target, encoding="ascii") as old:
            assert old.read() == "old\n"
        others = [name for name in os.listdir(folder)
                  if name != "velkarin.prom"]
        if tool.windows:
            assert len(others) == 1, others
            assert re.fullmatch(r"\.velkarin-[0-9a-f]{16}\.tmp", others[0])
        else:
            assert others == []
        process.communicate(timeout=limit(30))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0
    with open(target, encoding="ascii") as new:
        assert read_metrics(new.read())["velkarin_tsc_measurements"] == 3
    assert os.listdir(folder) == ["velkarin.prom"]


def no_file_set_over(limit_bytes, ignore_sigxfsz):
    """For preexec_fn: files of more than `limit_bytes` cannot be written
    (ulimit -f). On Linux the tool itself must keep SIGXFSZ from ending it;
    under Wine the signal is the emulator's, so it is ignored here."""
    def apply():
        import resource
        if ignore_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    return apply


def replaced_as(tool, folder, *arguments, results="2400", name=None,
                **keywords):
    """The tool run with -o into `folder`'s velkarin.prom (or `name`), which
    holds "old" before: the run, the file's text after, and the folder's
    other files."""
    name = name or "velkarin.prom"
    target = os.path.join(folder, name)
    if not os.path.lexists(target):
        with open(target, "w", encoding="ascii") as old:
            old.write("old\n")
    process = tool.scripted(results, *arguments, "-o",
                            output_argument(tool, target), **keywords)
    text = None
    if os.path.isfile(target):
        with open(target, encoding="utf-8") as after:
            text = after.read()
    return process, text, sorted(set(os.listdir(folder)) - {name})


def shown(tool, path):
    """A path as the tool's messages name it: as given on Linux, absolute
    on Windows."""
    return tool.windows_path(path) if tool.windows else path


def test_what_the_name_became_during_the_run_is_not_replaced(tool, folder):
    # A folder put in the file's place while the run lasts: the new file
    # is not renamed over it, and is gone.
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    env = tool.scripted_env("2400", VELKARIN_SCRIPTED_ANNOUNCE="1",
                            VELKARIN_SCRIPTED_DELAY_S="0.5")
    process = subprocess.Popen(
        tool.build.command(tool.path, "--library", tool.build.scripted,
                           "-n", "2", "--prometheus", "-o",
                           output_argument(tool, target)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert "scripted: call 1" in process.stderr.readline()
        os.unlink(target)
        os.mkdir(target)
        _, rest = process.communicate(timeout=limit(30))
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    process.stderr = rest
    assert process.returncode == tool.build.statuses["failed"]
    assert [line for line in tool.errors(process)
            if not line.startswith("scripted: ")] == [
        f"velkarin: write error: cannot replace {shown(tool, target)}: "
        + ("a folder" if tool.windows else "a directory")
        + ", not a regular file"]
    assert os.path.isdir(target)
    assert os.listdir(folder) == ["velkarin.prom"]


def test_a_failed_write_keeps_the_old_file(tool, folder):
    process, text, others = replaced_as(
        tool, folder, "--prometheus",
        preexec_fn=no_file_set_over(100, ignore_sigxfsz=tool.windows))
    assert process.returncode == tool.build.statuses["failed"]
    target = shown(tool, os.path.join(folder, "velkarin.prom"))
    # The file is named, not a temporary one.
    errors = tool.errors(process)
    assert len(errors) == 1, errors
    assert errors[0].startswith(f"velkarin: write error: cannot write "
                                f"{target}: "), errors
    if not tool.windows:
        assert errors[0].endswith(": File too large")
    assert text == "old\n"
    assert others == []


def test_a_folder_that_is_not_there_fails_before_measuring(tool, folder):
    missing = os.path.join(folder, "missing", "velkarin.prom")
    process = tool.scripted("2400", "--prometheus", "-o",
                            output_argument(tool, missing),
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    errors = tool.errors(process)
    # Not a call made.
    assert len(errors) == 1, errors
    assert errors[0].startswith(
        "velkarin: write error: cannot make a file in "
        f"{shown(tool, os.path.dirname(missing))}: ")
    assert errors[0].endswith(" (error 3)" if tool.windows
                              else ": No such file or directory")
    assert os.listdir(folder) == []


def make_node(path, kind):
    """What the tool must not replace, made at `path`."""
    if kind == "directory":
        os.mkdir(path)
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "socket":
        os.mknod(path, stat.S_IFSOCK | 0o644)
    elif kind == "character device":
        # /dev/null's numbers, in the test's own folder: never the real one.
        if os.geteuid() != 0:
            commands.missing("making a device node needs root")
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    elif kind.startswith("link to "):
        make_node(path + ".target", kind[len("link to "):])
        os.symlink(os.path.basename(path) + ".target", path)
    elif kind == "dangling link":
        os.symlink("nowhere", path)
    else:
        raise ValueError(kind)


def kind_of(path):
    mode = os.lstat(path).st_mode
    return stat.S_IFMT(mode), (os.path.realpath(path)
                               if stat.S_ISLNK(mode) else None)


# Refused before measuring, left as it was, nothing beside it.
@pytest.mark.parametrize("kind, reason", [
    ("directory", "a directory, not a regular file"),
    pytest.param("FIFO", "a FIFO, not a regular file", marks=linux),
    pytest.param("socket", "a socket, not a regular file", marks=linux),
    pytest.param("character device", "a character device, not a regular "
                 "file", marks=linux),
    pytest.param("link to FIFO", "a symbolic link to a FIFO, not a regular "
                 "file", marks=linux),
    pytest.param("link to directory", "a symbolic link to a directory, not "
                 "a regular file", marks=linux),
    pytest.param("link to character device", "a symbolic link to a "
                 "character device, not a regular file", marks=linux),
    pytest.param("dangling link", "a symbolic link to nothing (No such file "
                 "or directory)", marks=linux),
])
def test_what_is_not_a_regular_file_is_refused_before_measuring(
        tool, folder, kind, reason):
    target = os.path.join(folder, "velkarin.prom")
    make_node(target, kind)
    before = sorted(os.listdir(folder)), kind_of(target)
    process = tool.scripted("2400", "-o", output_argument(tool, target),
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    if tool.windows:
        reason = reason.replace("a directory", "a folder")
    assert process.returncode == tool.build.statuses["failed"]
    assert tool.errors(process) == [
        f"velkarin: write error: cannot replace {shown(tool, target)}: "
        f"{reason}"]
    assert (sorted(os.listdir(folder)), kind_of(target)) == before


@pytest.mark.parametrize("given", ["{folder}/", "{folder}/."])
def test_a_folder_named_as_the_file_is_refused_before_measuring(
        tool, folder, given):
    path = given.format(folder=output_argument(tool, folder))
    if tool.windows:
        path = path.replace("/", "\\")
    process = tool.scripted("2400", "-o", path,
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    if given.endswith("/"):
        message = f"no file name in {path}"
    elif tool.windows:
        # Made absolute first, which takes the "." away.
        message = (f"cannot replace {shown(tool, folder)}: a folder, not a "
                   "regular file")
    else:
        message = f"cannot replace {path}: a directory, not a regular file"
    # No call made, nothing left.
    assert tool.errors(process) == [f"velkarin: write error: {message}"]
    assert os.listdir(folder) == []


@linux
def test_dev_null_stays_a_device(tool, folder):
    # The very command, in a mount namespace of its own whose /dev is a
    # small tmpfs holding a null device: the system's /dev stays untouched.
    if os.geteuid() != 0:
        commands.missing("a mount namespace of its own needs root")
    unshare = shutil.which("unshare")
    if unshare is None:
        commands.missing("unshare (util-linux) not found on PATH")
    script = ("mount --make-rprivate / && "
              "mount -t tmpfs -o size=64k,mode=755 velkarin-test /dev && "
              "mknod -m 666 /dev/null c 1 3 && "
              '"$@"; status=$?; ls -l /dev; exit $status')
    process = commands.run(
        unshare, "-m", "sh", "-c", script, "sh", tool.path, "--library",
        tool.build.scripted, "-o", "/dev/null", check=False,
        stderr=subprocess.PIPE, env=tool.scripted_env("2400"), timeout=60)
    assert process.returncode == tool.build.statuses["failed"], process.stderr
    assert process.stderr == ("velkarin: write error: cannot replace "
                              "/dev/null: a character device, not a regular "
                              "file\n")
    listing = process.stdout.splitlines()
    assert len(listing) == 2 and listing[1].startswith("crw-rw-rw- "), listing
    assert os.path.exists("/dev/null") and stat.S_ISCHR(
        os.stat("/dev/null").st_mode)


@linux
def test_a_link_to_a_file_is_replaced_as_rename_does(tool, folder):
    pointed = os.path.join(folder, "elsewhere.prom")
    with open(pointed, "w", encoding="ascii") as old:
        old.write("old\n")
    os.symlink("elsewhere.prom", os.path.join(folder, "velkarin.prom"))
    process, text, others = replaced_as(tool, folder, "--prometheus")
    assert process.returncode == 0, process.stderr
    # The link itself gives way to the new file; what it pointed to stays.
    assert not os.path.islink(os.path.join(folder, "velkarin.prom"))
    assert "velkarin_tsc_hertz 2.4e+09" in text
    with open(pointed, encoding="ascii") as kept:
        assert kept.read() == "old\n"
    assert others == ["elsewhere.prom"]


@pytest.mark.parametrize("length", [248, 255])
def test_the_longest_names_are_written(tool, folder, length):
    # The temporary name is short, whatever the file's.
    name = "v" * (length - len(".prom")) + ".prom"
    process, text, others = replaced_as(tool, folder, "--prometheus",
                                        name=name)
    assert process.returncode == 0, process.stderr
    assert "velkarin_tsc_hertz" in text
    assert others == []


@linux
def test_a_name_too_long_is_blamed_on_the_name(tool, folder):
    target = os.path.join(folder, "v" * 256)
    process = tool.scripted("2400", "-o", target,
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    assert process.stderr == (f"velkarin: write error: cannot replace "
                              f"{target}: File name too long\n")
    assert os.listdir(folder) == []


@pytest.fixture
def read_only_folder(folder):
    """A folder in which no file can be made, even by root: a small tmpfs
    mounted read-only (under Wine the server, not a namespace of the
    test's, makes the files)."""
    if os.geteuid() != 0:
        commands.missing("mounting a read-only tmpfs needs root")
    path = os.path.join(folder, "read-only")
    os.mkdir(path)
    commands.run("mount", "-t", "tmpfs", "-o", "ro,size=64k",
                 "velkarin-test", path)
    yield path
    commands.run("umount", path)


def test_a_read_only_folder_names_the_folder(tool, read_only_folder):
    target = os.path.join(read_only_folder, "velkarin.prom")
    process = tool.scripted("2400", "--prometheus", "-o",
                            output_argument(tool, target),
                            env={"VELKARIN_SCRIPTED_ANNOUNCE": "1"})
    assert process.returncode == tool.build.statuses["failed"]
    errors = tool.errors(process)
    # The folder, not a file that was never made.
    assert len(errors) == 1, errors
    assert errors[0].startswith("velkarin: write error: cannot make a file "
                                f"in {shown(tool, read_only_folder)}: ")
    if not tool.windows:
        assert errors[0].endswith(": Read-only file system")
    assert os.listdir(read_only_folder) == []


def test_a_crash_in_the_library_leaves_the_folder_as_it_was(tool, folder):
    process, text, others = replaced_as(
        tool, folder, "-n", "3", env={"VELKARIN_SCRIPTED_CRASH_AT": "2"})
    if tool.windows:
        assert process.returncode not in (0, tool.build.statuses["failed"])
    else:
        assert process.returncode == -signal.SIGILL
    assert text == "old\n"
    assert others == []


@pytest.mark.parametrize("arguments, results, status, kept", [
    # An error before any result: nothing to write, the old file stays.
    ([], "0", "no_figure", True),
    (["--json"], "nan", "no_figure", True),
    # The metrics say there is no figure: the collector must see it.
    (["--prometheus"], "0", "no_figure", False),
    (["--version"], "2400", "ok", False),
])
def test_what_a_failed_run_leaves(tool, folder, arguments, results, status,
                                  kept):
    process, text, others = replaced_as(tool, folder, *arguments,
                                        results=results)
    assert process.returncode == tool.build.statuses[status], process.stderr
    assert (text == "old\n") == kept, text
    assert others == []


@linux
def test_a_signal_keeps_the_last_metrics(tool, folder):
    target = os.path.join(folder, "velkarin.prom")
    with open(target, "w", encoding="ascii") as old:
        old.write("old\n")
    status, stdout, _, _ = interrupt(
        tool, ["-n", "5", "--prometheus", "-o", target], signal.SIGINT)
    assert status == tool.build.statuses["interrupted"]
    with open(target, encoding="ascii") as after:
        assert after.read() == "old\n"
    assert os.listdir(folder) == ["velkarin.prom"]
