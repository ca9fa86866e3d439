"""What the process-level tests share: running a command with its output
kept for the failure message, and the files under a folder."""

import os
import shlex
import subprocess


def run(*command, check=True, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, timeout=300, **keywords):
    """The command's output (standard error folded in, unless `stderr` says
    otherwise); with check=False, the finished process, whatever its
    status. Other keywords go to subprocess.run."""
    process = subprocess.run(command, stdout=stdout, stderr=stderr,
                             text=True, timeout=timeout, check=False,
                             **keywords)
    if check and process.returncode != 0:
        raise AssertionError(f"{shlex.join(command)}: exit "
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
                   timeout=300, check=False)
    options.update(keywords)
    return subprocess.run(command, **options)
