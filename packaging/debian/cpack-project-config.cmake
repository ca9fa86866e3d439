# Run by cpack for each generator, with CPackConfig.cmake's variables.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The packages install under /usr: what the build tree installs must be laid
# out for /usr too, with the library in Debian's multiarch directory.
if(NOT CPACK_VELKARIN_MULTIARCH OR
    NOT CPACK_VELKARIN_LIBDIR STREQUAL "lib/${CPACK_VELKARIN_MULTIARCH}")
  message(FATAL_ERROR
    "Debian packages need the library in lib/<multiarch> under /usr, but "
    "this build tree installs it in '${CPACK_VELKARIN_LIBDIR}'. Make them "
    "from a tree configured for /usr:\n"
    "  cmake --preset deb && cmake --build --preset deb && "
    "cpack --preset deb\n"
    "or configure with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()

# The packages of the components built here, each with its Debian
# documentation. The project's LICENSE and README stay out.
set(CPACK_COMPONENTS_ALL "")
foreach(component Runtime Development Tool)
  # list(FIND): cpack reads this under CMake's oldest policies.
  list(FIND CPACK_VELKARIN_BUILT_COMPONENTS ${component} built)
  if(built GREATER -1)
    string(TOUPPER "${component}" upper)
    list(APPEND CPACK_COMPONENTS_ALL
      ${component} "Debian-${CPACK_COMPONENT_${upper}_GROUP}")
  endif()
endforeach()

# Each package's description has a synopsis of its own; CPack would put the
# project's summary in front of it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

# Stripping, and the library's dependencies (libc6), on what is about to
# be packaged.
list(APPEND CPACK_PRE_BUILD_SCRIPTS
  "${CMAKE_CURRENT_LIST_DIR}/cpack-pre-build.cmake")
