"""Random option sets, as a reviewer would throw them at the tool: over the
scripted stand-in, so each run takes no second of measuring. Whatever the
set, the tool ends with a status of its table and a message of its own,
never a crash or, in the sanitized trees, a sanitizer's report. Seeded and
bounded: the same sets each time, some ten seconds under a sanitizer."""

import os
import random

import pytest

linux = pytest.mark.linux

SEED = 30
RUNS = 120
SANITIZER_WORDS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                   "UndefinedBehaviorSanitizer", "runtime error:")


def pool(build, folder):
    """What a reviewer tries: each option with good and bad values, and
    arguments that are none. Files only inside `folder`."""
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    os.mkdir(os.path.join(folder, "sub"))
    numbers = ["1", "2", "3", "0", "-1", "010", "3600", "3601", "256", "257",
               "x", "", "1e1", "0x10", " 5", "9" * 40, "\u0663"]
    files = [os.path.join(folder, "out.prom"), os.path.join(folder, "sub/"),
             os.path.join(folder, "missing", "out"), fifo, "",
             os.path.join(folder, "a\nb\x1b[2J")]
    libraries = [build.scripted, build.no_export, fifo, folder, "",
                 build.scripted + "/.", os.path.join(folder, "missing.so"),
                 "lib\x1b]0;x\x07.so"]
    return [
        *(["-n", value] for value in numbers),
        *(["-t", value] for value in numbers),
        *([f"--count={value}"] for value in numbers[:4]),
        *(["-o", path] for path in files),
        *(["--library", path] for path in libraries),
        ["--json"], ["--prometheus"], ["--version"], ["-h"], ["--help"],
        ["--bogus"], ["extra"], ["-"], ["--"], ["-nt"], ["--json=1"],
        ["-n"], ["-t"], ["--library"], ["-o"], ["\xff"],
    ]


@linux
def test_random_option_sets_end_with_a_status_of_the_table(tool, build,
                                                           folder):
    choices = pool(build, folder)
    statuses = set(build.tool_statuses.values())
    rates = ["2400", "2400,2500", "0", "nan", "-inf", "1e-45", "3.4e38"]
    chance = random.Random(SEED)
    for run in range(RUNS):
        arguments = [word for _ in range(chance.randint(0, 4))
                     for word in chance.choice(choices)]
        # Each run in a folder of its own, so no run reads another's file.
        cwd = os.path.join(folder, f"run{run}")
        os.mkdir(cwd)
        if "--library" not in arguments and chance.random() < 0.9:
            arguments = ["--library", build.scripted, *arguments]
        process = tool.run(*arguments, cwd=cwd,
                           env=tool.scripted_env(chance.choice(rates)))
        said = (arguments, process.returncode, process.stderr)
        assert process.returncode in statuses, said
        assert not any(word in process.stderr for word in SANITIZER_WORDS), \
            said
        for line in tool.errors(process):
            assert line.startswith(("velkarin: ", "Usage: velkarin",
                                    "Try 'velkarin --help'")) or \
                process.returncode == 0, said
