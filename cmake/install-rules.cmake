# What an installation holds beside the targets, which each directory
# installs itself: the licence and the readme (on Windows, with the
# examples its readme builds: install-windows.cmake). Nothing here names a
# target, so this may be read before or after any directory.
if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/install-windows.cmake")
  return()
endif()

# The readme names the version and the machine it was built for.
string(REPLACE "_" "-" velkarin_readme_machine "${CMAKE_SYSTEM_PROCESSOR}")
set(VELKARIN_README_TITLE
  "Velkarin ${VELKARIN_PACKAGE_VERSION} for ${CMAKE_SYSTEM_NAME} ${velkarin_readme_machine}")
string(LENGTH "${VELKARIN_README_TITLE}" velkarin_title_length)
string(REPEAT "=" ${velkarin_title_length} VELKARIN_README_RULE)
set(VELKARIN_README "${PROJECT_BINARY_DIR}/README.txt")
configure_file("${PROJECT_SOURCE_DIR}/packaging/README.txt.in"
  "${VELKARIN_README}" @ONLY)
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${VELKARIN_README}"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Documentation)
