# Version resources for our Windows modules, read by Explorer's Details tab
# and by installers deciding whether a file is newer than the one in place.
#
#   velkarin_windows_resources(<target> DESCRIPTION <text> FILENAME <name>
#                              TYPE VFT_DLL|VFT_APP [MANIFEST <file>])
#
# MANIFEST embeds an application manifest as resource 1 of type
# RT_MANIFEST, which the loader reads when it starts a program. The
# copyright is LICENSE's line, VELKARIN_COPYRIGHT (helpers.cmake).
function(velkarin_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;FILENAME;TYPE;MANIFEST"
    "")
  set(VELKARIN_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(VELKARIN_RC_FILENAME "${arg_FILENAME}")
  get_filename_component(VELKARIN_RC_INTERNAL_NAME "${arg_FILENAME}" NAME_WE)
  set(VELKARIN_RC_TYPE "${arg_TYPE}")
  set(VELKARIN_RC_MANIFEST "")
  if(arg_MANIFEST)
    set(VELKARIN_RC_MANIFEST
      "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${arg_MANIFEST}\"")
  endif()
  set(resources "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Resources.rc.in"
    "${resources}" @ONLY)
  target_sources(${target} PRIVATE "${resources}")
  if(arg_MANIFEST)
    set_property(SOURCE "${resources}" APPEND PROPERTY OBJECT_DEPENDS
      "${arg_MANIFEST}")
  endif()
endfunction()
