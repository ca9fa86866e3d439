# What a Windows installation adds at the top: a readme for Windows and the
# licence as README.txt and LICENSE.txt, and in examples\ the C programs
# whose build the readme shows. The text a Windows user reads has Windows
# line endings: the repository keeps LF, and the copies are converted
# (windows-text.cmake). The library's own files (Velkarin.lib, the .def,
# the header's copy, the signed DLL) are installed with it, in
# Application/Velkarin, and the signed tool with the tool.
include("${CMAKE_CURRENT_LIST_DIR}/windows-text.cmake")

set(velkarin_windows_files "${PROJECT_BINARY_DIR}/windows")
velkarin_windows_text("${PROJECT_SOURCE_DIR}/LICENSE"
  "${velkarin_windows_files}/LICENSE.txt")
# The readme names the version and the target it was built for.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELKARIN_WINDOWS_TARGET "32-bit x86")
  set(VELKARIN_WINDOWS_A_TARGET "a 32-bit x86")
  set(VELKARIN_WINDOWS_WHEEL_PLATFORM win32)
  set(VELKARIN_WINDOWS_MACHINE x86)
else()
  set(VELKARIN_WINDOWS_TARGET "x64")
  set(VELKARIN_WINDOWS_A_TARGET "an x64")
  set(VELKARIN_WINDOWS_WHEEL_PLATFORM win_amd64)
  set(VELKARIN_WINDOWS_MACHINE x64)
endif()
set(VELKARIN_WINDOWS_TITLE
  "Velkarin ${VELKARIN_PACKAGE_VERSION} for Windows, ${VELKARIN_WINDOWS_TARGET}")
string(LENGTH "${VELKARIN_WINDOWS_TITLE}" velkarin_title_length)
string(REPEAT "=" ${velkarin_title_length} VELKARIN_WINDOWS_RULE)
set(VELKARIN_README "${velkarin_windows_files}/README.txt")
velkarin_windows_text("${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in"
  "${VELKARIN_README}" CONFIGURE)
install(FILES "${VELKARIN_README}" "${velkarin_windows_files}/LICENSE.txt"
  DESTINATION . COMPONENT Documentation)

# For the Prometheus server: the alerting rules and the Grafana dashboard
# for the metrics of velkarin --prometheus, and the fleet's docs, which
# the alerts' runbook annotations name.
foreach(file IN ITEMS prometheus/velkarin.rules.yml
    prometheus/velkarin-dashboard.json docs/fleet.md docs/tool.md)
  get_filename_component(name "${file}" NAME)
  get_filename_component(folder "${file}" DIRECTORY)
  if(folder STREQUAL "prometheus")
    set(source "${PROJECT_SOURCE_DIR}/packaging/${file}")
  else()
    set(source "${PROJECT_SOURCE_DIR}/${file}")
  endif()
  velkarin_windows_text("${source}" "${velkarin_windows_files}/${file}")
  install(FILES "${velkarin_windows_files}/${file}"
    DESTINATION "${folder}" COMPONENT Documentation)
endforeach()

# The C programs whose build README.txt shows, from the zip's folder.
foreach(example IN ITEMS app.c load.c)
  velkarin_windows_text("${PROJECT_SOURCE_DIR}/examples/${example}"
    "${velkarin_windows_files}/examples/${example}")
  install(FILES "${velkarin_windows_files}/examples/${example}"
    DESTINATION examples COMPONENT Documentation)
endforeach()
