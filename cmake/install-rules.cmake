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
# Under /usr, as the Debian packages install it, the prefix is spelled
# plainly: pkg-config drops -I and -L flags for the system's own
# directories only when they are written out, so the flags come down to
# -lVelkarin. Anywhere else the prefix is found from the file's own place,
# so that an unpacked archive works wherever it is put. Which of the two is
# decided when installing, since `cmake --install --prefix` and CPack's
# archives can install a tree configured for /usr somewhere else.
file(RELATIVE_PATH velkarin_pc_to_prefix
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" velkarin_pc_to_prefix "${velkarin_pc_to_prefix}")
# Only where there is an archive to link: none on Windows, nor without
# VELKARIN_BUILD_STATIC.
if(TARGET velkarin_static)
  set(VELKARIN_PC_STATIC_CFLAGS "Cflags.private: -DVELKARIN_STATIC")
else()
  set(VELKARIN_PC_STATIC_CFLAGS "")
endif()
set(velkarin_pc_dir "${PROJECT_BINARY_DIR}/pkgconfig")
set(VELKARIN_PC_PREFIX "\${pcfiledir}/${velkarin_pc_to_prefix}")
configure_file(cmake/velkarin.pc.in "${velkarin_pc_dir}/relocatable/velkarin.pc"
  @ONLY)
set(VELKARIN_PC_PREFIX /usr)
configure_file(cmake/velkarin.pc.in "${velkarin_pc_dir}/usr/velkarin.pc" @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?\$\")
    set(velkarin_pc \"${velkarin_pc_dir}/usr/velkarin.pc\")
  else()
    set(velkarin_pc \"${velkarin_pc_dir}/relocatable/velkarin.pc\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
    TYPE FILE FILES \"\${velkarin_pc}\")
" COMPONENT Development)
