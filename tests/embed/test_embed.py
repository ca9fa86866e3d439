"""Velkarin embedded in another project's build (tests/embed/), configured
with GoogleTest, CLI11, Google Benchmark and Python hidden: it configures,
builds the library and the application only, leaves the parent's settings,
tests, installation and packaging as they were, and the application runs.

  test_embed.py --source DIR --cmake CMAKE --cxx COMPILER
"""

import argparse
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from commands import files_under, run  # noqa: E402

ARGS = None
RESULT = re.compile(r"^\d+\.\d{3} MHz\n$")
HIDDEN = ["GTest", "CLI11", "benchmark", "Python3", "Python"]


def cache_names(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        return {line.split(":", 1)[0] for line in cache
                if re.match(r"^[A-Za-z_][^:#]*:", line)}


def built_programs_and_libraries(build):
    """What the build made: executables and libraries, not CMake's own."""
    made = set()
    for path in files_under(build):
        name = os.path.basename(path)
        if "CMakeFiles" in path.split(os.sep):
            continue
        full = os.path.join(build, path)
        if re.search(r"\.(so(\.\d+)*|a)$", name) or (
                os.access(full, os.X_OK) and not os.path.islink(full)
                and not name.endswith((".sh", ".cmake", ".py"))):
            made.add(name)
    return made


class Embedded(unittest.TestCase):
    scratch = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="velkarin-embed-")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def configure(self, name, *options):
        build = os.path.join(self.scratch.name, name)
        hidden = [f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON"
                  for package in HIDDEN]
        run(ARGS.cmake, "-S", os.path.join(ARGS.source, "tests", "embed"),
            "-B", build, "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={ARGS.cxx}",
            f"-DVELKARIN_SOURCE_DIR={ARGS.source}", *hidden, *options)
        return build

    def install(self, build):
        prefix = build + "-prefix"
        run(ARGS.cmake, "--install", build, "--prefix", prefix)
        return files_under(prefix)

    def test_embedded_gives_the_library_alone(self):
        baseline = cache_names(self.configure("baseline", "-DEMBED_WITH="))
        for embed_with in ("add_subdirectory", "FetchContent"):
            with self.subTest(embed_with=embed_with):
                build = self.configure(embed_with, f"-DEMBED_WITH={embed_with}")
                # Our cache options all carry the project's prefix; CMake's
                # own entries (CMAKE_, FetchContent's, modules' _internals)
                # and the parent's program's aside.
                ours = {name for name in cache_names(build) - baseline
                        if not name.startswith(("VELKARIN_", "Velkarin_",
                                                "CMAKE_", "FETCHCONTENT_",
                                                "_", "VelkarinConsumer_",
                                                "CONSUMER_"))}
                self.assertEqual(ours, set())

                run(ARGS.cmake, "--build", build)
                self.assertEqual(built_programs_and_libraries(build),
                                 {"consumer", "libVelkarin.so", "libVelkarin.so.1",
                                  "libVelkarin.so.1.0.0"})
                self.assertRegex(run(os.path.join(build, "consumer", "consumer")), RESULT)

                # The parent's tests, installation and packaging are its own.
                listed = run("ctest", "-N", cwd=build)
                self.assertRegex(listed, r"Test +#1: consumer\n")
                self.assertIn("Total Tests: 1\n", listed)
                self.assertEqual(self.install(build), {"bin/consumer"})
                with open(os.path.join(build, "CPackConfig.cmake"),
                          encoding="utf-8") as config:
                    self.assertIn('set(CPACK_PACKAGE_NAME "embedding-app")',
                                  config.read())

    def test_embedder_may_ask_for_the_static_archive_and_install_rules(self):
        build = self.configure("static", "-DCONSUMER_STATIC=ON",
                               "-DVELKARIN_BUILD_STATIC=ON",
                               "-DVELKARIN_INSTALL=ON")
        run(ARGS.cmake, "--build", build)
        app = os.path.join(build, "consumer", "consumer")
        self.assertNotIn("libVelkarin", run("readelf", "-d", app))
        self.assertRegex(run(app), RESULT)
        installed = self.install(build)
        for path in ("bin/consumer", "include/Velkarin.h", "lib/libVelkarin.a",
                     "lib/libVelkarin.so.1",
                     "lib/cmake/Velkarin/VelkarinConfig.cmake",
                     "lib/pkgconfig/velkarin.pc"):
            self.assertIn(path, installed)
        # Still no tool: the embedder did not ask for it.
        self.assertFalse([path for path in installed
                          if os.path.basename(path) == "velkarin"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cxx", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
