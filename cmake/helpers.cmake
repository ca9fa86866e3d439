# What every directory of ours may use, defined before any of them is read,
# so that no directory depends on another having been read first: whether
# install rules are wanted, Debian's Python, the commit's time, the
# packages' version (version.cmake), the copyright line, the Windows PE header flags, and the test manifest's
# entries (written by testing.cmake when the tests are built; collected,
# and unused, otherwise).
include_guard(GLOBAL)

# ---- Install rules ----
# Each directory installs the targets it defines, under this one condition.
if(VELKARIN_INSTALL AND NOT CMAKE_SKIP_INSTALL_RULES)
  set(VELKARIN_INSTALL_RULES ON)
else()
  set(VELKARIN_INSTALL_RULES OFF)
endif()

# velkarin_install_over(<file> TYPE FILE|PROGRAM DESTINATION <dir>
#                       COMPONENT <component>)
# A file installed in place of one that an earlier rule of the same
# directory installed (a target's own). The one in place is removed first:
# file(INSTALL) takes a file whose time is within a second of the one in
# place for the same file, and keeps it.
function(velkarin_install_over file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TYPE;DESTINATION;COMPONENT" "")
  install(CODE "
    set(velkarin_dir \"${arg_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${velkarin_dir}\")
      set(velkarin_dir \"\${CMAKE_INSTALL_PREFIX}/\${velkarin_dir}\")
    endif()
    get_filename_component(velkarin_name \"${file}\" NAME)
    # The manifest names it once, without DESTDIR.
    set(velkarin_file \"\${velkarin_dir}/\${velkarin_name}\")
    file(REMOVE \"\$ENV{DESTDIR}\${velkarin_file}\")
    list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES \"\${velkarin_file}\")
    file(INSTALL DESTINATION \"\${velkarin_dir}\" TYPE ${arg_TYPE}
      FILES \"${file}\")
  " COMPONENT ${arg_COMPONENT})
endfunction()

if(PROJECT_IS_TOP_LEVEL OR VELKARIN_BUILD_TESTS)
  # ---- Debian's Python ----
  # The one whose pytest, pytest-timeout, setuptools, wheel and pip the
  # tests and the wheel use, offline; the python3 first on PATH may be
  # another one (pyenv's) without them.
  find_program(VELKARIN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH
    DOC "Debian's python3, with pytest, setuptools, wheel and pip")
  find_program(VELKARIN_PYTHON python3)
  mark_as_advanced(VELKARIN_PYTHON)
endif()

if(PROJECT_IS_TOP_LEVEL)
  # ---- The commit's time ----
  # Seconds since the epoch, for the entry times of the archives, the Debian
  # packages and the NuGet package where the build has no
  # SOURCE_DATE_EPOCH, so that two builds of one commit give the same
  # bytes. Empty outside a Git checkout.
  set(VELKARIN_COMMIT_TIME "")
  find_package(Git QUIET)
  if(GIT_EXECUTABLE AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE velkarin_commit_time
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      RESULT_VARIABLE velkarin_git_status)
    if(velkarin_git_status EQUAL 0 AND velkarin_commit_time MATCHES "^[0-9]+$")
      set(VELKARIN_COMMIT_TIME "${velkarin_commit_time}")
    endif()
  endif()
endif()

# ---- The copyright line ----
# LICENSE's own, which names the holder, for what states it: the Windows
# modules' version resources and the NuGet package.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/LICENSE")
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" VELKARIN_COPYRIGHT
  REGEX "^Copyright " LIMIT_COUNT 1)

# ---- Windows: the PE headers of our modules ----
# velkarin_windows_pe(<target>): Windows 6.0 as the oldest system and
# subsystem, no link time stamp (a rebuild gives the same file), and in a
# release build no COFF symbol table, which nothing on Windows reads. A
# program also carries the project's major.minor as its image version, as
# a DLL does from its VERSION: CMake's link rule passes the image version
# from VERSION, 0.0 unset, after the link options, and VERSION on a program
# would also make velkarin.exe a link to velkarin.exe-1.0.0. Among the
# libraries the flag comes after CMake's, and the last one given wins.
function(velkarin_windows_pe target)
  target_link_options(${target} PRIVATE
    LINKER:--major-os-version,6,--minor-os-version,0
    LINKER:--major-subsystem-version,6,--minor-subsystem-version,0
    LINKER:--no-insert-timestamp
    "$<$<CONFIG:Release,MinSizeRel>:LINKER:--strip-all>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE
      "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
  endif()
endfunction()

# ---- The test manifest's entries ----
# velkarin-tests.json in the build tree: the programs, libraries and tools
# that this tree builds or was configured with, by name, so that a suite run
# by hand (python3 -m pytest tool/tests) needs no arguments beyond the tree,
# and the paths come from the targets themselves. A name is there only if
# this tree has it. Each directory adds the entries of what it defines.
set_property(GLOBAL PROPERTY VELKARIN_TEST_PATHS "")

# velkarin_test_json(<name> <JSON value>): an entry whose value is JSON
# text as it is (an object, a number), which may hold generator
# expressions.
function(velkarin_test_json name json)
  set_property(GLOBAL APPEND PROPERTY VELKARIN_TEST_PATHS "\"${name}\": ${json}")
endfunction()

# velkarin_test_path(<name> <path or generator expression>...): a string, or
# a list when more than one value is given.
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
    velkarin_test_json(${name} "\"\"")
  elseif(count EQUAL 1)
    velkarin_test_json(${name} "${values}")
  else()
    velkarin_test_json(${name} "[${values}]")
  endif()
endfunction()

# velkarin_test_target(<name> <target>): the file a target builds.
function(velkarin_test_target name target)
  velkarin_test_path(${name} "$<TARGET_FILE:${target}>")
endfunction()

# ---- The packages' version ----
# project()'s, a release or a prerelease by CHANGELOG.md's first heading,
# for the packages, which only the project on its own makes.
if(PROJECT_IS_TOP_LEVEL)
  include("${CMAKE_CURRENT_LIST_DIR}/version.cmake")
endif()
