# The release: `cmake --workflow --preset release` (the artifacts preset's
# target `release`) puts every file a release holds into one folder,
# <tree>/release, with their SHA256SUMS: the Windows zips and symbols zips,
# the Debian packages, the wheels and the NuGet package. Each system's files
# come from a tree of its own below this one, configured with the preset
# that builds them everywhere else (deb, windows-x86, windows-x64) and
# without the tests; the NuGet package from this tree's nuget target. The
# files made are checked against VELKARIN_RELEASE_FILES, what a release
# holds (release-files.cmake).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING OR
    VELKARIN_SANITIZE)
  return()
endif()

# ---- What a release holds ----
set(velkarin_v "${VELKARIN_PACKAGE_VERSION}")
set(velkarin_deb "${VELKARIN_DEBIAN_UPSTREAM_VERSION}-${VELKARIN_DEBIAN_REVISION}")
set(velkarin_py "${VELKARIN_PYTHON_VERSION}")
set(VELKARIN_RELEASE_FILES
  "velkarin-${velkarin_v}-windows-x86.zip"
  "velkarin-${velkarin_v}-windows-x86-symbols.zip"
  "velkarin-${velkarin_v}-windows-x64.zip"
  "velkarin-${velkarin_v}-windows-x64-symbols.zip"
  "libvelkarin1_${velkarin_deb}_amd64.deb"
  "libvelkarin-dev_${velkarin_deb}_amd64.deb"
  "velkarin_${velkarin_deb}_amd64.deb"
  "velkarin-${velkarin_py}-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"
  "velkarin-${velkarin_py}-py3-none-win32.whl"
  "velkarin-${velkarin_py}-py3-none-win_amd64.whl"
  "Velkarin.${VELKARIN_NUGET_VERSION}.nupkg")
set(VELKARIN_RELEASE_DIR "${PROJECT_BINARY_DIR}/release")
velkarin_test_path(release_files ${VELKARIN_RELEASE_FILES})
velkarin_test_path(release_script
  "${CMAKE_CURRENT_LIST_DIR}/release-files.cmake")

# A changelog that does not say what this build is makes no release.
if(VELKARIN_CHANGELOG_PROBLEM)
  add_custom_target(release
    COMMAND "${CMAKE_COMMAND}" -E echo
      "release: CHANGELOG.md: ${VELKARIN_CHANGELOG_PROBLEM}"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
  return()
endif()

# ---- Each system's files, from a tree of its own ----
# One at a time (the console pool), each with the build's own parallelism,
# and its packages/ emptied first, so that only what this run made is
# collected. Every tree gets this tree's prerelease number.
set(velkarin_trees "${PROJECT_BINARY_DIR}/release-trees")
set(velkarin_release_folders "")
set(velkarin_release_targets "")
foreach(preset IN ITEMS deb windows-x86 windows-x64)
  set(tree "${velkarin_trees}/${preset}")
  if(preset STREQUAL "deb")
    set(generator DEB)
  else()
    set(generator ZIP)
  endif()
  add_custom_target(velkarin_release_${preset}
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${tree}/packages"
    COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${tree}"
      --preset ${preset}
      -DVELKARIN_DEVELOPER_MODE=OFF -DVELKARIN_BUILD_TESTS=OFF
      -DVELKARIN_BUILD_BENCH=OFF
      "-DVELKARIN_DEV_NUMBER=${VELKARIN_PRERELEASE_NUMBER}"
    COMMAND "${CMAKE_COMMAND}" --build "${tree}"
    COMMAND "${CMAKE_COMMAND}" --build "${tree}" --target wheel
    COMMAND "${CMAKE_CPACK_COMMAND}" -G ${generator}
      --config "${tree}/CPackConfig.cmake"
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    COMMENT "Release: the ${preset} preset's packages"
    USES_TERMINAL VERBATIM)
  list(APPEND velkarin_release_folders "${tree}/packages")
  list(APPEND velkarin_release_targets velkarin_release_${preset})
endforeach()

add_custom_target(release
  COMMAND "${CMAKE_COMMAND}"
    "-DOUTPUT=${VELKARIN_RELEASE_DIR}"
    "-DEXPECTED=${VELKARIN_RELEASE_FILES}"
    "-DFOLDERS=${velkarin_release_folders}"
    "-DFILES=${PROJECT_BINARY_DIR}/packages/Velkarin.${VELKARIN_NUGET_VERSION}.nupkg"
    -P "${CMAKE_CURRENT_LIST_DIR}/release-files.cmake"
  COMMENT "Release: every file in ${VELKARIN_RELEASE_DIR}, with SHA256SUMS"
  USES_TERMINAL VERBATIM)
add_dependencies(release nuget ${velkarin_release_targets})
