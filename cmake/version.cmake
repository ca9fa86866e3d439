# The version each package carries, made once from project(VERSION) and
# CHANGELOG.md's first heading, which is one of
#
#   ## 1.0.0 - 2027-01-15     a release of 1.0.0, dated
#   ## 1.0.0 (unreleased)     work towards 1.0.0
#
# A release's packages carry the version as it stands. Anything else (work
# towards it, a heading of another version, a heading of neither form) is
# a prerelease, numbered by N, the count of commits HEAD holds:
#
#   archives (zips, tarballs)   velkarin-1.0.0-dev.N-<system>
#   NuGet                       1.0.0-dev.N
#   wheels                      1.0.0.devN
#   Debian                      1.0.0~devN-1
#
# so that each sorts before the release in its own ecosystem, and one commit
# gives the same names from any clone. The soname and the library's own
# file name follow the version alone. A clone without its history (shallow,
# or no Git at all: an unpacked source package) cannot count: N is then 0
# with a warning, or what -DVELKARIN_DEV_NUMBER=N says.
#
# Included, it sets VELKARIN_RELEASE_DATE (empty for a prerelease),
# VELKARIN_PRERELEASE_NUMBER (N), VELKARIN_PACKAGE_VERSION (archives),
# VELKARIN_NUGET_VERSION, VELKARIN_PYTHON_VERSION,
# VELKARIN_DEBIAN_UPSTREAM_VERSION, VELKARIN_DEBIAN_DATE (the Debian
# changelog's), VELKARIN_CHANGELOG_PROBLEM (empty when the heading is this
# version's, in one of the two forms), and the test manifest's "release"
# entry. Run as a script, it prints that entry for a changelog:
#
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=1.0.0 -DDEV_NUMBER=7
#         -P cmake/version.cmake
include_guard(GLOBAL)
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

# velkarin_changelog_release(<changelog> <version> <prefix>): from the
# first "## " heading, <prefix>_DATE (the release's, YYYY-MM-DD, or empty),
# <prefix>_DAYS (its days since 1970-01-01) and <prefix>_PROBLEM (why this
# is no release of <version>, or empty for work towards it).
function(velkarin_changelog_release changelog version prefix)
  set(date "")
  set(days "")
  set(problem "")
  file(STRINGS "${changelog}" heading REGEX "^## " LIMIT_COUNT 1)
  string(REPLACE "." "\\." version_pattern "${version}")
  if(heading STREQUAL "")
    set(problem "it has no \"## \" heading")
  elseif(heading MATCHES "^## ${version_pattern} - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(date "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
    # Days since 1970-01-01 of the proleptic Gregorian calendar, the year
    # counted from March so that a leap day comes last.
    math(EXPR year "${CMAKE_MATCH_1}")
    math(EXPR month "${CMAKE_MATCH_2}")
    math(EXPR day "${CMAKE_MATCH_3}")
    if(month LESS_EQUAL 2)
      math(EXPR year "${year} - 1")
      math(EXPR month "${month} + 9")
    else()
      math(EXPR month "${month} - 3")
    endif()
    math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
      + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
    # A day the month has not got (02-30, 13-01) comes back as another.
    velkarin_format_days(check "${days}" "%Y-%m-%d")
    if(NOT check STREQUAL date)
      set(problem "its date ${date} is no day of the calendar")
      set(date "")
      set(days "")
    endif()
  elseif(heading MATCHES "^## ${version_pattern} \\(unreleased\\)$")
  elseif(heading MATCHES "^## ([^ ]+)( |$)")
    if(CMAKE_MATCH_1 STREQUAL version)
      string(CONCAT problem "its first heading, \"${heading}\", is "
        "neither \"## ${version} - YYYY-MM-DD\" nor "
        "\"## ${version} (unreleased)\"")
    else()
      string(CONCAT problem "its first heading, \"${heading}\", is not "
        "of version ${version}, project()'s")
    endif()
  endif()
  set(${prefix}_DATE "${date}" PARENT_SCOPE)
  set(${prefix}_DAYS "${days}" PARENT_SCOPE)
  set(${prefix}_PROBLEM "${problem}" PARENT_SCOPE)
endfunction()

# velkarin_format_days(<var> <days since 1970-01-01> <format>): midnight
# UTC of that day, in string(TIMESTAMP)'s format, which reads the time from
# SOURCE_DATE_EPOCH.
function(velkarin_format_days var days format)
  math(EXPR seconds "${days} * 86400")
  velkarin_format_time(text "${seconds}" "${format}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(velkarin_format_time var seconds format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${seconds}")
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# velkarin_package_versions(<version> <date> <N> <prefix>): each format's
# version, <prefix>_PACKAGE, _NUGET, _PYTHON and _DEBIAN, and the manifest's
# entry, <prefix>_JSON.
function(velkarin_package_versions version date number prefix)
  if(date STREQUAL "")
    set(package "${version}-dev.${number}")
    set(python "${version}.dev${number}")
    set(debian "${version}~dev${number}")
    set(prerelease true)
  else()
    set(package "${version}")
    set(python "${version}")
    set(debian "${version}")
    set(prerelease false)
  endif()
  set(${prefix}_PACKAGE "${package}" PARENT_SCOPE)
  set(${prefix}_NUGET "${package}" PARENT_SCOPE)
  set(${prefix}_PYTHON "${python}" PARENT_SCOPE)
  set(${prefix}_DEBIAN "${debian}" PARENT_SCOPE)
  set(${prefix}_JSON "{\"version\": \"${version}\", \"date\": \"${date}\", \
\"prerelease\": ${prerelease}, \"dev_number\": ${number}, \
\"archive\": \"${package}\", \"nuget\": \"${package}\", \
\"python\": \"${python}\", \"debian\": \"${debian}\"}" PARENT_SCOPE)
endfunction()

# ---- Run as a script: the entry for a changelog ----
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(input CHANGELOG VERSION DEV_NUMBER)
    if(NOT DEFINED ${input})
      message(FATAL_ERROR "version.cmake: -D${input}=... is missing")
    endif()
  endforeach()
  velkarin_changelog_release("${CHANGELOG}" "${VERSION}" changelog)
  velkarin_package_versions("${VERSION}" "${changelog_DATE}" "${DEV_NUMBER}"
    versions)
  string(REPLACE "\\" "\\\\" problem "${changelog_PROBLEM}")
  string(REPLACE "\"" "\\\"" problem "${problem}")
  string(LENGTH "${versions_JSON}" length)
  math(EXPR length "${length} - 1")
  string(SUBSTRING "${versions_JSON}" 0 ${length} json)
  message("${json}, \"problem\": \"${problem}\"}")
  return()
endif()

# ---- Included by the project ----
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
velkarin_changelog_release("${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  "${PROJECT_VERSION}" velkarin_changelog)
set(VELKARIN_RELEASE_DATE "${velkarin_changelog_DATE}")
set(VELKARIN_CHANGELOG_PROBLEM "${velkarin_changelog_PROBLEM}")
if(VELKARIN_CHANGELOG_PROBLEM)
  message(WARNING "CHANGELOG.md: ${VELKARIN_CHANGELOG_PROBLEM}; "
    "this build is a prerelease of ${PROJECT_VERSION}")
endif()

set(VELKARIN_DEV_NUMBER "" CACHE STRING
  "A prerelease's number N (1.0.0-dev.N); empty: the commits HEAD holds")
set(velkarin_dev_number "${VELKARIN_DEV_NUMBER}")
if(velkarin_dev_number STREQUAL "")
  set(velkarin_dev_number 0)
  set(velkarin_why "")
  find_package(Git QUIET)
  if(NOT GIT_EXECUTABLE OR NOT EXISTS "${PROJECT_SOURCE_DIR}/.git")
    set(velkarin_why "no Git checkout")
  else()
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}"
        rev-parse --is-shallow-repository
      OUTPUT_VARIABLE velkarin_shallow OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}"
        rev-list --count HEAD
      OUTPUT_VARIABLE velkarin_count OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE velkarin_status ERROR_QUIET)
    if(NOT velkarin_shallow STREQUAL "false")
      string(CONCAT velkarin_why "a shallow clone, whose count of commits "
        "is not the full history's")
    elseif(NOT velkarin_status EQUAL 0 OR
        NOT velkarin_count MATCHES "^[0-9]+$")
      set(velkarin_why "git rev-list --count HEAD failed")
    else()
      set(velkarin_dev_number "${velkarin_count}")
    endif()
    # A commit or a checkout moves HEAD, which writes its log: the tree is
    # configured again, and the packages' number follows.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}"
        rev-parse --path-format=absolute --git-path logs/HEAD
      OUTPUT_VARIABLE velkarin_head_log OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(velkarin_head_log AND EXISTS "${velkarin_head_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${velkarin_head_log}")
    endif()
  endif()
  if(velkarin_why AND NOT VELKARIN_RELEASE_DATE)
    message(WARNING "The prerelease's number cannot be counted here "
      "(${velkarin_why}): it is 0, ${PROJECT_VERSION}-dev.0. Give it with "
      "-DVELKARIN_DEV_NUMBER=N, or build from a full clone.")
  endif()
elseif(NOT velkarin_dev_number MATCHES "^[0-9]+$")
  message(FATAL_ERROR
    "VELKARIN_DEV_NUMBER is \"${velkarin_dev_number}\", not a number")
endif()

set(VELKARIN_PRERELEASE_NUMBER "${velkarin_dev_number}")
velkarin_package_versions("${PROJECT_VERSION}" "${VELKARIN_RELEASE_DATE}"
  "${VELKARIN_PRERELEASE_NUMBER}" velkarin_versions)
set(VELKARIN_PACKAGE_VERSION "${velkarin_versions_PACKAGE}")
set(VELKARIN_NUGET_VERSION "${velkarin_versions_NUGET}")
set(VELKARIN_PYTHON_VERSION "${velkarin_versions_PYTHON}")
set(VELKARIN_DEBIAN_UPSTREAM_VERSION "${velkarin_versions_DEBIAN}")
velkarin_test_json(release "${velkarin_versions_JSON}")

# The Debian changelog's time: a release's day, else the commit's time.
set(velkarin_debian_format "%a, %d %b %Y %H:%M:%S +0000")
if(VELKARIN_RELEASE_DATE)
  velkarin_format_days(VELKARIN_DEBIAN_DATE "${velkarin_changelog_DAYS}"
    "${velkarin_debian_format}")
elseif(VELKARIN_COMMIT_TIME)
  velkarin_format_time(VELKARIN_DEBIAN_DATE "${VELKARIN_COMMIT_TIME}"
    "${velkarin_debian_format}")
else()
  string(TIMESTAMP VELKARIN_DEBIAN_DATE "${velkarin_debian_format}" UTC)
endif()
