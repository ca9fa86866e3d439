# Packages of what the installation holds: a .tar.gz for Linux, a .zip for
# each Windows target (`cpack` in the build tree); on Linux also Debian
# packages (`cpack -G DEB`, see packaging-debian.cmake).
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(velkarin_package_system windows-x86)
  else()
    set(velkarin_package_system windows-x64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(velkarin_package_system linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME velkarin)
set(CPACK_PACKAGE_VENDOR "The Velkarin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# A prerelease's too (version.cmake): the soname keeps PROJECT_VERSION's.
set(CPACK_PACKAGE_VERSION "${VELKARIN_PACKAGE_VERSION}")
set(CPACK_PACKAGE_FILE_NAME
  "velkarin-${VELKARIN_PACKAGE_VERSION}-${velkarin_package_system}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The readme made from its template (install-rules.cmake).
set(CPACK_RESOURCE_FILE_README "${VELKARIN_README}")
# One archive of everything, unpacking into a directory of its name.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")

# ---- The same bytes from every build ----
# The archives' entry times: SOURCE_DATE_EPOCH at cpack time, else the
# commit's time, VELKARIN_COMMIT_TIME (see cpack-fixed-times.cmake).
# Outside a Git checkout without SOURCE_DATE_EPOCH, entries keep the files'
# own times.
set(CPACK_VELKARIN_SOURCE_DATE_EPOCH "${VELKARIN_COMMIT_TIME}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack-fixed-times.cmake")

# ---- Windows: the PDBs in a zip of their own beside each package ----
# The package holds what runs; the symbols zip what a debugger reads.
if(WIN32)
  set(CPACK_VELKARIN_SYMBOL_FILES "")
  foreach(velkarin_target IN ITEMS velkarin_library velkarin_tool)
    if(TARGET ${velkarin_target})
      get_target_property(velkarin_pdb ${velkarin_target} VELKARIN_PDB)
      list(APPEND CPACK_VELKARIN_SYMBOL_FILES "${velkarin_pdb}")
    endif()
  endforeach()
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack-symbols.cmake")
endif()

# ---- The source package: `cpack --config CPackSourceConfig.cmake` ----
# The sources alone: no build trees (the presets' build/ or this one), no
# Git data (a worktree's .git is a file), no one's own presets, no Python
# caches or editor files.
function(velkarin_regex_quote out text)
  string(REGEX REPLACE "([][^$.*+?|()\\])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
velkarin_regex_quote(velkarin_source "${PROJECT_SOURCE_DIR}")
velkarin_regex_quote(velkarin_binary "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "velkarin-${VELKARIN_PACKAGE_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${velkarin_source}/build/"
  "^${velkarin_binary}/"
  "/\\.git(/|$)"
  "^${velkarin_source}/CMakeUserPresets\\.json$"
  "/__pycache__/" "\\.py[co]$"
  "~$" "/\\.#" "\\.sw[op]$")

# The install components the directories install into, named here rather
# than collected from them, so that this file may be read before or after
# any of them.
set(CPACK_COMPONENTS_ALL Development Documentation Runtime)
if(VELKARIN_BUILD_TOOL)
  list(APPEND CPACK_COMPONENTS_ALL Tool)
endif()
# What the build installs, before the Debian documentation comes in: the
# archives hold these, the Debian packages pick theirs at cpack time.
set(CPACK_VELKARIN_BUILT_COMPONENTS ${CPACK_COMPONENTS_ALL})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include("${CMAKE_CURRENT_LIST_DIR}/packaging-debian.cmake")
endif()

include(CPack)

# Every file of a release in one folder: the target `release`.
include("${CMAKE_CURRENT_LIST_DIR}/release.cmake")
