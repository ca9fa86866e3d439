# Run by cpack once the Debian packages' files are staged, one directory a
# package, before they are packed: what dh_strip and dh_shlibdeps would do.

# ---- Stripping, as dh_strip does it ----
# Programs and shared objects lose their symbol tables and the .comment and
# .note sections; the static archive keeps its symbols (a linker needs
# them) and is written without time stamps or owners.
find_program(VELKARIN_STRIP NAMES strip REQUIRED)
find_program(VELKARIN_FILE NAMES file REQUIRED)
set(velkarin_strip_sections --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE velkarin_staged_files LIST_DIRECTORIES false
  "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS velkarin_staged_files)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  execute_process(COMMAND "${VELKARIN_FILE}" -b "${path}"
    OUTPUT_VARIABLE type COMMAND_ERROR_IS_FATAL ANY)
  if(type MATCHES "^ELF .*shared object")
    set(how --strip-unneeded ${velkarin_strip_sections})
  elseif(type MATCHES "^ELF .*executable")
    set(how ${velkarin_strip_sections})
  elseif(type MATCHES "ar archive" AND path MATCHES "\\.a$")
    set(how --strip-debug ${velkarin_strip_sections}
      --enable-deterministic-archives)
  else()
    continue()
  endif()
  execute_process(COMMAND "${VELKARIN_STRIP}" ${how} "${path}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# ---- The library package's dependencies ----
# From dpkg-shlibdeps on its shared objects, here rather than through
# CPack's own search, which would also add maintainer scripts that call
# ldconfig: the package's ldconfig trigger does that instead.
set(velkarin_staged "${CPACK_TEMPORARY_DIRECTORY}/libvelkarin1")
file(GLOB_RECURSE velkarin_objects LIST_DIRECTORIES false
  "${velkarin_staged}/usr/lib/*.so.*")
list(FILTER velkarin_objects EXCLUDE REGEX "\\.so\\.[0-9]+$")
if(NOT velkarin_objects)
  message(FATAL_ERROR "no shared library staged in ${velkarin_staged}")
endif()
# dpkg-shlibdeps wants a debian/control, even an empty one, where it runs.
set(velkarin_scratch "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${velkarin_scratch}")
file(WRITE "${velkarin_scratch}/debian/control" "")
execute_process(
  COMMAND dpkg-shlibdeps -O ${velkarin_objects}
  WORKING_DIRECTORY "${velkarin_scratch}"
  OUTPUT_VARIABLE velkarin_substvars
  RESULT_VARIABLE velkarin_result
  ERROR_VARIABLE velkarin_error
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${velkarin_scratch}")
if(NOT velkarin_result EQUAL 0 OR
    NOT velkarin_substvars MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${velkarin_error}")
endif()
set(CPACK_DEBIAN_LIBVELKARIN1_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
