# What every test directory of ours shares: each test's time limit, the
# GoogleTest programs, the pytest suites and the description of this build
# tree that those suites read. Included from the root when tests are built.

# ---- Time limits ----
# Every test has a time limit, so that a test that hangs fails by name in
# minutes instead of running on to CTest's own default of 1,500 s.
#
# The rule: VELKARIN_TEST_TIMEOUT (seconds) for every test, unless the test
# sets a TIMEOUT of its own, with a one-line comment saying why it needs it.
# A directory that adds tests calls velkarin_test_timeouts() once, anywhere
# in it; tests discovered by GoogleTest take the limit through their
# PROPERTIES. The test presets' execution.timeout is the same default, for
# a test that was missed.
#
# Each test also gets VELKARIN_TEST_TIMEOUT in its environment, set to its
# own limit. A pytest suite gives each of its tests a limit of its own
# inside it (pytest-timeout), and stops each command a little before that
# (tests/support/commands.py), so that a command that hangs is failed by
# name, with what it had printed, rather than the whole suite being killed
# unheard.

# Our slowest tests under the default take under 10 s on this project's
# machines, and a hang shows at once to anyone waiting on two minutes.
set(VELKARIN_TEST_TIMEOUT 120)

# Gives each test of the calling directory that has no TIMEOUT the default
# one, once the directory has been read to its end.
function(velkarin_test_timeouts)
  cmake_language(DEFER CALL _velkarin_apply_test_timeouts)
endfunction()

function(_velkarin_apply_test_timeouts)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set(timeout ${VELKARIN_TEST_TIMEOUT})
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endif()
    set_property(TEST ${test} APPEND PROPERTY
      ENVIRONMENT_MODIFICATION "VELKARIN_TEST_TIMEOUT=set:${timeout}")
  endforeach()
endfunction()

# ---- GoogleTest programs ----
if(CMAKE_CROSSCOMPILING)
  # Built from Debian's sources for the target; its own warnings are its own.
  set(VELKARIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, built for cross-compiled targets")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  block()
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    add_subdirectory("${VELKARIN_GOOGLETEST_SOURCE}" googletest EXCLUDE_FROM_ALL)
  endblock()
else()
  find_package(GTest 1.10 REQUIRED)
endif()
include(GoogleTest)

# velkarin_test(<target> <sources>...): a GoogleTest program of ours. Windows
# test programs carry their C++ runtime inside, so Wine needs no MinGW DLLs
# beside them.
function(velkarin_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main velkarin_warnings
    velkarin_hardening)
  target_compile_features(${name} PRIVATE cxx_std_20)
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()

# Where the loader finds the library: beside the test on Windows, on the
# library path on Linux. Under Wine, a new prefix takes several seconds to
# make on the first run, and the Wine server is waited for at the end.
if(NOT WIN32)
  set(VELKARIN_TEST_PROPERTIES
    ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:velkarin_library>")
elseif(CMAKE_CROSSCOMPILING)
  add_test(NAME wine_shutdown COMMAND wineserver -k)
  set_tests_properties(wine_shutdown PROPERTIES
    ENVIRONMENT "WINEPREFIX=${PROJECT_BINARY_DIR}/wine"
    FIXTURES_CLEANUP wine TIMEOUT ${VELKARIN_TEST_TIMEOUT})
  set(VELKARIN_TEST_PROPERTIES FIXTURES_REQUIRED wine)
endif()

# velkarin_discover(<target> [<test properties>...]): each GoogleTest case
# of the program a CTest test, with the tree's time limit and loader setup.
# Discovery runs each program once, as ctest starts; under Wine the first
# run also makes the prefix (about 12 s; run-under-wine stops it at 90 s).
# A parameterised case's name is its own (each suite names its cases): the
# printed parameter stays out of it, so CTest's name is GoogleTest's.
function(velkarin_discover target)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT ${VELKARIN_TEST_TIMEOUT} ${VELKARIN_TEST_PROPERTIES}
      ${ARGN})
endfunction()

# ---- pytest ----
# The Python suites run under Debian's interpreter, which has Debian's
# pytest and pytest-timeout; the python3 first on PATH may be another one
# (pyenv's) without them.
find_program(VELKARIN_PYTEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELKARIN_PYTEST_PYTHON python3)
mark_as_advanced(VELKARIN_PYTEST_PYTHON)
if(NOT VELKARIN_PYTEST_PYTHON)
  message(FATAL_ERROR "The tests need python3 with pytest and pytest-timeout:"
    " install Debian's python3-pytest and python3-pytest-timeout "
    "(scripts/setup-debian)")
endif()
execute_process(
  COMMAND "${VELKARIN_PYTEST_PYTHON}" -c "import pytest, pytest_timeout"
  RESULT_VARIABLE velkarin_pytest_missing OUTPUT_QUIET ERROR_QUIET)
if(velkarin_pytest_missing)
  message(FATAL_ERROR "${VELKARIN_PYTEST_PYTHON} lacks pytest or "
    "pytest-timeout, which the tests need: install Debian's python3-pytest "
    "and python3-pytest-timeout (scripts/setup-debian)")
endif()

# velkarin_pytest(NAME <ctest name> PATHS <suite>... [MARKERS <expression>]
#                 [PROPERTIES <test properties>...])
# One CTest test that runs pytest over the suites (files or folders under
# the source tree) against this build tree, keeping the tests that the
# marker expression selects.
function(velkarin_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;MARKERS" "PATHS;PROPERTIES")
  set(selection "")
  if(DEFINED arg_MARKERS)
    set(selection -m "${arg_MARKERS}")
  endif()
  list(TRANSFORM arg_PATHS PREPEND "${PROJECT_SOURCE_DIR}/")
  add_test(NAME ${arg_NAME}
    COMMAND "${VELKARIN_PYTEST_PYTHON}" -m pytest
      --rootdir "${PROJECT_SOURCE_DIR}" -c "${PROJECT_SOURCE_DIR}/pytest.ini"
      --build-dir "${PROJECT_BINARY_DIR}" ${selection} ${arg_PATHS}
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
  if(arg_PROPERTIES)
    set_tests_properties(${arg_NAME} PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()

# ---- What the pytest suites know of this build tree ----
# velkarin-tests.json in the build tree: the programs, libraries and tools
# that this tree builds or was configured with, by name, so that a suite run
# by hand (python3 -m pytest tool/tests) needs no arguments beyond the tree,
# and the paths come from the targets themselves. A name is there only if
# this tree has it. Entries are added with velkarin_test_path() from any
# directory, and written once every directory has been read.
set_property(GLOBAL PROPERTY VELKARIN_TEST_PATHS "")

# velkarin_test_path(<name> <path or generator expression>...): a list when
# more than one value is given.
function(velkarin_test_path name)
  set(values "")
  foreach(value IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    list(APPEND values "\"${value}\"")
  endforeach()
  list(JOIN values ", " values)
  list(LENGTH ARGN count)
  if(count EQUAL 0)
    set(entry "\"${name}\": \"\"")
  elseif(count EQUAL 1)
    set(entry "\"${name}\": ${values}")
  else()
    set(entry "\"${name}\": [${values}]")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELKARIN_TEST_PATHS "${entry}")
endfunction()

# velkarin_test_json(<name> <JSON text>): an entry whose value is the JSON
# text as given (an object, a list, a number), for facts that are more than
# a path or a list of them.
function(velkarin_test_json name json)
  set_property(GLOBAL APPEND PROPERTY VELKARIN_TEST_PATHS "\"${name}\": ${json}")
endfunction()

function(velkarin_test_target name target)
  velkarin_test_path(${name} "$<TARGET_FILE:${target}>")
endfunction()

function(_velkarin_write_test_paths)
  # The targets every suite may ask for, wherever they were defined.
  foreach(pair IN ITEMS tool:velkarin_tool scripted:velkarin_scripted
      no_export:velkarin_no_export bench:velkarin_bench)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 target)
    if(TARGET ${target})
      velkarin_test_target(${name} ${target})
    endif()
  endforeach()
  if(WIN32)
    velkarin_test_path(library "$<TARGET_FILE:velkarin_library>")
  else()
    velkarin_test_path(library "$<TARGET_SONAME_FILE:velkarin_library>")
  endif()
  get_property(entries GLOBAL PROPERTY VELKARIN_TEST_PATHS)
  list(JOIN entries ",\n  " entries)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/velkarin-tests.json"
    CONTENT "{\n  ${entries}\n}\n")
endfunction()

if(WIN32)
  set(velkarin_test_system Windows)
else()
  set(velkarin_test_system Linux)
endif()
math(EXPR velkarin_test_bits "${CMAKE_SIZEOF_VOID_P} * 8")
velkarin_test_path(source "${PROJECT_SOURCE_DIR}")
velkarin_test_path(build "${PROJECT_BINARY_DIR}")
velkarin_test_path(version "${PROJECT_VERSION}")
velkarin_test_path(system "${velkarin_test_system}")
velkarin_test_path(bits "${velkarin_test_bits}")
velkarin_test_path(sanitize "${VELKARIN_SANITIZE}")
velkarin_test_path(cmake "${CMAKE_COMMAND}")
velkarin_test_path(cpack "${CMAKE_CPACK_COMMAND}")
velkarin_test_path(cxx "${CMAKE_CXX_COMPILER}")
velkarin_test_path(objdump "${CMAKE_OBJDUMP}")
if(CMAKE_TOOLCHAIN_FILE)
  velkarin_test_path(toolchain "${CMAKE_TOOLCHAIN_FILE}")
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  velkarin_test_path(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}"
  CALL _velkarin_write_test_paths)
