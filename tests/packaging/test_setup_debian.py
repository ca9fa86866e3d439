"""scripts/setup-debian against stand-ins for dpkg, dpkg-query, apt-get
and id, which record what would have been done: which packages it installs,
and that it adds the i386 architecture only for a package of it.

  test_setup_debian.py --script PATH
"""

import argparse
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from commands import run  # noqa: E402

ARGS = None

# Each stand-in appends its command line to $LOG. dpkg-query reports the
# packages in $INSTALLED as installed; dpkg lists $FOREIGN as the foreign
# architectures.
STAND_INS = {
    "id": 'echo 0\n',
    "dpkg-query": (
        'for package; do :; done\n'
        'case " $INSTALLED " in *" $package "*)\n'
        '  echo "install ok installed"; exit 0 ;; esac\n'
        'exit 1\n'),
    "dpkg": (
        'if [ "$1" = --print-foreign-architectures ]; then\n'
        '  [ -z "$FOREIGN" ] || echo "$FOREIGN"; exit 0\n'
        'fi\n'
        'echo "dpkg $*" >>"$LOG"\n'),
    "apt-get": 'echo "apt-get $*" >>"$LOG"\n',
}


class SetupDebian(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="velkarin-setup-")
        self.addCleanup(scratch.cleanup)
        self.log = os.path.join(scratch.name, "log")
        bin_dir = os.path.join(scratch.name, "bin")
        os.mkdir(bin_dir)
        for name, body in STAND_INS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w", encoding="utf-8") as script:
                script.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.path = bin_dir + os.pathsep + os.environ["PATH"]

    def setup(self, *arguments, installed="", foreign=""):
        """The finished run and the commands it would have run."""
        process = run("sh", ARGS.script, *arguments, check=False,
                      env=dict(os.environ, PATH=self.path, LOG=self.log,
                               INSTALLED=installed, FOREIGN=foreign))
        try:
            with open(self.log, encoding="utf-8") as log:
                commands = log.read().splitlines()
            os.remove(self.log)
        except FileNotFoundError:
            commands = []
        return process, commands

    def installs(self, commands):
        (install,) = [line for line in commands if " install " in line]
        return install.split(" --no-install-recommends ")[1].split()

    def test_i386_is_added_only_for_a_package_of_it(self):
        full = self.installs(self.setup()[1])
        cases = [
            # arguments, installed, foreign architectures, added
            (["--build"], "", "", False),
            ([], "", "", True),
            ([], "", "i386", False),  # there already
            # wine32:i386 installed: nothing of i386 is missing.
            ([], " ".join(name for name in full if name != "lintian"), "",
             False),
        ]
        for arguments, installed, foreign, added in cases:
            with self.subTest(arguments=arguments, installed=bool(installed),
                              foreign=foreign):
                process, commands = self.setup(*arguments,
                                               installed=installed,
                                               foreign=foreign)
                self.assertEqual(process.returncode, 0, process.stdout)
                self.assertEqual("dpkg --add-architecture i386" in commands,
                                 added, commands)
                if added:
                    self.assertEqual(commands[0],
                                     "dpkg --add-architecture i386")
                self.assertTrue(commands[-2].startswith("apt-get update"),
                                commands)
                packages = self.installs(commands)
                self.assertEqual(any(name.endswith(":i386")
                                     for name in packages),
                                 not arguments and not installed, packages)

    def test_build_set_is_part_of_the_full_set(self):
        build = set(self.installs(self.setup("--build")[1]))
        full = set(self.installs(self.setup()[1]))
        self.assertLess(build, full)
        self.assertIn("wine32:i386", full)

    def test_nothing_to_do_when_everything_is_installed(self):
        full = " ".join(self.installs(self.setup()[1]))
        process, commands = self.setup(installed=full)
        self.assertEqual(process.returncode, 0, process.stdout)
        self.assertIn("everything needed is installed", process.stdout)
        self.assertEqual(commands, [])

    def test_an_unknown_argument_is_a_usage_error(self):
        process, commands = self.setup("--bogus")
        self.assertEqual(process.returncode, 2)
        self.assertIn("usage: setup-debian [--build]", process.stdout)
        self.assertEqual(commands, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
