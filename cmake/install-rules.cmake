# What `cmake --install` puts under the prefix, and what the packages hold:
# the header, the library (soname links and the static archive on Linux; DLL
# and import library on Windows), the tool, a CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(VELKARIN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Velkarin"
  CACHE STRING "Where the CMake package goes, under the prefix")
mark_as_advanced(VELKARIN_INSTALL_CMAKEDIR)

# The libraries: Runtime is what programs need to run, Development what
# building against them needs. The CMake package and velkarin.pc come with
# Development.
set(velkarin_libraries velkarin_library)
if(TARGET velkarin_static)
  list(APPEND velkarin_libraries velkarin_static)
endif()
install(TARGETS ${velkarin_libraries}
  EXPORT VelkarinTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT Development)

if(TARGET velkarin_tool)
  install(TARGETS velkarin_tool
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Tool)
endif()

if(WIN32)
  include(cmake/install-windows.cmake)
else()
  install(FILES LICENSE packaging/README.txt
    DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT Documentation)
endif()

# ---- find_package(Velkarin) -> Velkarin::Velkarin (and Velkarin::Static) ----
install(EXPORT VelkarinTargets
  NAMESPACE Velkarin::
  DESTINATION "${VELKARIN_INSTALL_CMAKEDIR}"
  COMPONENT Development)
configure_package_config_file(cmake/VelkarinConfig.cmake.in
  "${PROJECT_BINARY_DIR}/VelkarinConfig.cmake"
  INSTALL_DESTINATION "${VELKARIN_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/VelkarinConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/VelkarinConfig.cmake"
  "${PROJECT_BINARY_DIR}/VelkarinConfigVersion.cmake"
  DESTINATION "${VELKARIN_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# ---- pkg-config: velkarin.pc ----
# The prefix is found from the file's own place, so an unpacked package
# works wherever it is put.
file(RELATIVE_PATH VELKARIN_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VELKARIN_PC_TO_PREFIX "${VELKARIN_PC_TO_PREFIX}")
configure_file(cmake/velkarin.pc.in "${PROJECT_BINARY_DIR}/velkarin.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velkarin.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)
