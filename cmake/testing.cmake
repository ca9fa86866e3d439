# What every test directory of ours shares: each test's time limit, the
# GoogleTest programs, the pytest suites and the description of this build
# tree that those suites read. Included from the root when tests are built.

# ---- Time limits ----
# Every test has a time limit, so that a test that hangs fails by name in
# minutes instead of running on to CTest's own default of 1,500 s.
#
# The rule: VELKARIN_TEST_TIMEOUT (seconds) for every test, unless the test
# sets a TIMEOUT of its own, with a one-line comment saying why it needs it.
# The registering functions below (velkarin_gtest, velkarin_pytest,
# velkarin_add_test) apply it, so a directory has nothing to call for it;
# the test presets' execution.timeout is the same default, for a test that
# was added some other way.
#
# Each test also gets VELKARIN_TEST_TIMEOUT in its environment, set to its
# own limit. A pytest suite gives each of its tests a limit of its own
# inside it (pytest-timeout), and stops each command a little before that
# (tests/support), so that a command that hangs is failed by name, with
# what it had printed, rather than the whole suite being killed unheard.

# Our slowest tests under the default take under 10 s on this project's
# machines, and a hang shows at once to anyone waiting on two minutes.
set(VELKARIN_TEST_TIMEOUT 120)

# The test's own properties, then the default limit where it set none.
function(_velkarin_test_properties test)
  if(ARGN)
    set_tests_properties(${test} PROPERTIES ${ARGN})
  endif()
  get_test_property(${test} TIMEOUT timeout)
  if(NOT timeout)
    set(timeout ${VELKARIN_TEST_TIMEOUT})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  endif()
  set_property(TEST ${test} APPEND PROPERTY
    ENVIRONMENT_MODIFICATION "VELKARIN_TEST_TIMEOUT=set:${timeout}")
endfunction()

# velkarin_add_test(NAME <name> COMMAND <command>... [PROPERTIES <props>...])
# A test that is a plain command, with the tree's limit.
function(velkarin_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND;PROPERTIES")
  add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND})
  _velkarin_test_properties(${arg_NAME} ${arg_PROPERTIES})
endfunction()

# ---- What is registered ----
# Each source that velkarin_gtest builds and each path that velkarin_pytest
# runs, relative to the source tree, goes into the manifest (`registered`),
# where the harness's own tests hold every test file of the tree against
# it (tests/support/tests/test_registrations.py), so that none is left
# unrun. The presets that run every test of their system say so with
# VELKARIN_TESTS_COMPLETE (CMakePresets.json); the sanitizers' trees, and
# trees of one's own, run fewer.
option(VELKARIN_TESTS_COMPLETE
  "This tree runs every test of its system: a test file it does not run fails its harness's tests"
  OFF)

function(_velkarin_registered kind base)
  foreach(path IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${base}" NORMALIZE)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY VELKARIN_REGISTERED_${kind} "${path}")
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

# Where the loader finds the library: beside the test on Windows, on the
# library path on Linux. Under Wine every test shares the tree's prefix: a
# new one takes several seconds to make on the first run, and its server is
# shut down after the last test.
if(NOT WIN32)
  set(velkarin_gtest_properties
    ENVIRONMENT "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:velkarin_library>")
  set(velkarin_wine OFF)
elseif(CMAKE_CROSSCOMPILING)
  set(velkarin_gtest_properties FIXTURES_REQUIRED wine)
  set(velkarin_wine ON)
  # Ends the prefix's server if one still runs (-k fails where none does:
  # it leaves three seconds after its last program), then waits for it.
  velkarin_add_test(NAME velkarin_wine.shutdown
    COMMAND sh -c "wineserver -k 2>/dev/null; exec wineserver -w"
    PROPERTIES ENVIRONMENT "WINEPREFIX=${PROJECT_BINARY_DIR}/wine"
      FIXTURES_CLEANUP wine)
else()
  set(velkarin_gtest_properties "")
  set(velkarin_wine OFF)
endif()

# velkarin_gtest(<target> SOURCES <source>... [LIBRARIES <library>...]
#                [DEPENDS <target>...] [PREFIX <ctest prefix>]
#                [PROPERTIES <test properties>...])
# A GoogleTest program of ours and its cases, each a CTest test named
# <prefix><Suite>.<Case>; the prefix is the target's name without its
# "_test", and a dot: velkarin_host_test's cases are velkarin_host.*.
# DEPENDS: what it loads at run time, built before it. Windows test
# programs carry their C++ runtime inside, so Wine needs no MinGW DLLs
# beside them.
#
# Discovery runs each program once, as ctest starts; under Wine the first
# run also makes the prefix (about 12 s; run-under-wine stops it at 90 s).
# A parameterised case's name is its own (each suite names its cases): the
# printed parameter stays out of it, so CTest's name is GoogleTest's.
function(velkarin_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX"
    "SOURCES;LIBRARIES;DEPENDS;PROPERTIES")
  if(NOT DEFINED arg_PREFIX)
    string(REGEX REPLACE "_test$" "" arg_PREFIX "${target}")
    string(APPEND arg_PREFIX ".")
  endif()
  add_executable(${target} ${arg_SOURCES})
  _velkarin_registered(gtest "${CMAKE_CURRENT_SOURCE_DIR}" ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main
    velkarin_warnings velkarin_hardening)
  target_compile_features(${target} PRIVATE cxx_std_20)
  if(WIN32)
    target_link_options(${target} PRIVATE -static)
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 300
    TEST_PREFIX "${arg_PREFIX}"
    PROPERTIES TIMEOUT ${VELKARIN_TEST_TIMEOUT} ${velkarin_gtest_properties}
      ${arg_PROPERTIES})
endfunction()

# ---- pytest ----
# The Python suites run under Debian's interpreter (VELKARIN_PYTHON,
# helpers.cmake), which has Debian's pytest and pytest-timeout.
if(NOT VELKARIN_PYTHON)
  message(FATAL_ERROR "The tests need python3 with pytest and pytest-timeout:"
    " install Debian's python3-pytest and python3-pytest-timeout "
    "(scripts/setup-debian)")
endif()
execute_process(
  COMMAND "${VELKARIN_PYTHON}" -c "import pytest, pytest_timeout"
  RESULT_VARIABLE velkarin_pytest_missing OUTPUT_QUIET ERROR_QUIET)
if(velkarin_pytest_missing)
  message(FATAL_ERROR "${VELKARIN_PYTHON} lacks pytest or "
    "pytest-timeout, which the tests need: install Debian's python3-pytest "
    "and python3-pytest-timeout (scripts/setup-debian)")
endif()

# velkarin_pytest(NAME <ctest name> PATHS <suite>... [MEASURING]
#                 [MARKERS <expression>] [PROPERTIES <test properties>...]
#                 [MEASURING_PROPERTIES <test properties>...])
# pytest over the suites (files or folders under the source tree) against
# this build tree, keeping the tests that the marker expression selects.
# Under Wine, in the tree's prefix.
#
# MEASURING: two CTest tests. <name> runs the tests not marked measuring,
# with PROPERTIES; <name>.measuring runs those that are, alone (RUN_SERIAL:
# calls of a second each, spinning a processor, measure cleanly only
# alone), with PROPERTIES but their TIMEOUT, which is the quick tests', then
# MEASURING_PROPERTIES.
function(velkarin_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "MEASURING" "NAME;MARKERS"
    "PATHS;PROPERTIES;MEASURING_PROPERTIES")
  if(NOT arg_MEASURING)
    _velkarin_pytest(${arg_NAME} "${arg_MARKERS}" "${arg_PATHS}"
      ${arg_PROPERTIES})
    return()
  endif()
  if(DEFINED arg_MARKERS)
    set(quick "(${arg_MARKERS}) and not measuring")
    set(measuring "(${arg_MARKERS}) and measuring")
  else()
    set(quick "not measuring")
    set(measuring "measuring")
  endif()
  _velkarin_pytest(${arg_NAME} "${quick}" "${arg_PATHS}" ${arg_PROPERTIES})
  set(properties "")
  list(LENGTH arg_PROPERTIES count)
  set(index 0)
  while(index LESS count)
    math(EXPR value_index "${index} + 1")
    list(GET arg_PROPERTIES ${index} key)
    list(GET arg_PROPERTIES ${value_index} value)
    if(NOT key STREQUAL "TIMEOUT")
      list(APPEND properties ${key} "${value}")
    endif()
    math(EXPR index "${index} + 2")
  endwhile()
  _velkarin_pytest(${arg_NAME}.measuring "${measuring}" "${arg_PATHS}"
    ${properties} RUN_SERIAL TRUE ${arg_MEASURING_PROPERTIES})
endfunction()

function(_velkarin_pytest name markers paths)
  set(selection "")
  if(NOT markers STREQUAL "")
    set(selection -m "${markers}")
  endif()
  _velkarin_registered(pytest "${PROJECT_SOURCE_DIR}" ${paths})
  list(TRANSFORM paths PREPEND "${PROJECT_SOURCE_DIR}/")
  add_test(NAME ${name}
    COMMAND "${VELKARIN_PYTHON}" -m pytest
      --rootdir "${PROJECT_SOURCE_DIR}" -c "${PROJECT_SOURCE_DIR}/pytest.ini"
      --build-dir "${PROJECT_BINARY_DIR}" ${selection} ${paths}
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
  _velkarin_test_properties(${name} ${ARGN})
  # Whether the run is alone: conftest.py fails one that is not and holds
  # a test marked measuring, which would measure beside other tests.
  get_test_property(${name} RUN_SERIAL serial)
  if(serial)
    set(serial 1)
  else()
    set(serial 0)
  endif()
  set_property(TEST ${name} APPEND PROPERTY
    ENVIRONMENT_MODIFICATION "VELKARIN_TEST_RUN_SERIAL=set:${serial}")
  if(velkarin_wine)
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine)
  endif()
endfunction()

# ---- What the pytest suites know of this build tree ----
# velkarin-tests.json: the entries that each directory adds beside what it
# defines (velkarin_test_path, velkarin_test_json, velkarin_test_target:
# helpers.cmake), and this tree's own settings below. Written once the top
# directory has been read, the one step here that waits for the others.
function(_velkarin_write_test_paths)
  if(VELKARIN_TESTS_COMPLETE)
    set(registered "\"complete\": true")
  else()
    set(registered "\"complete\": false")
  endif()
  foreach(kind gtest pytest)
    get_property(paths GLOBAL PROPERTY VELKARIN_REGISTERED_${kind})
    list(REMOVE_DUPLICATES paths)
    list(TRANSFORM paths REPLACE [[(["\\])]] [[\\\1]])
    list(TRANSFORM paths PREPEND "\"")
    list(TRANSFORM paths APPEND "\"")
    list(JOIN paths ", " paths)
    string(APPEND registered ", \"${kind}\": [${paths}]")
  endforeach()
  velkarin_test_json(registered "{${registered}}")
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

# ---- The harness's own tests ----
# The manifest's reader, the skips that fail under VELKARIN_REQUIRE_ALL,
# conftest.py's rule for measuring tests, and every test file registered.
velkarin_pytest(NAME velkarin_harness PATHS tests/support)
