# What a Windows installation adds: Velkarin.lib, the import library in
# Microsoft's format, and the module-definition file it is made from, beside
# the GNU import library; at the top, a readme for Windows and the licence
# as README.txt and LICENSE.txt, and in examples\ the C programs whose build
# the readme shows. The text a Windows user reads (these, the .def, the
# examples and the header) has Windows line endings: the repository keeps LF,
# and the copies are converted (windows-text.cmake). When the build signs,
# the DLL and the tool are installed signed (signing.cmake).
if(NOT TARGET velkarin_msvc_import_library)
  message(FATAL_ERROR "Installing for Windows needs llvm-dlltool, which "
    "writes Velkarin.lib: install Debian's llvm package, or set "
    "VELKARIN_LLVM_DLLTOOL to its path")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/windows-text.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")

set(velkarin_windows_files "${PROJECT_BINARY_DIR}/windows")
velkarin_windows_text("${PROJECT_SOURCE_DIR}/Application/Velkarin/Velkarin.def"
  "${velkarin_windows_files}/Velkarin.def")
velkarin_windows_text("${PROJECT_SOURCE_DIR}/LICENSE"
  "${velkarin_windows_files}/LICENSE.txt")
# The readme names the version and the target it was built for.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELKARIN_WINDOWS_TARGET "32-bit x86")
  set(VELKARIN_WINDOWS_WHEEL_PLATFORM win32)
else()
  set(VELKARIN_WINDOWS_TARGET "x64")
  set(VELKARIN_WINDOWS_WHEEL_PLATFORM win_amd64)
endif()
set(VELKARIN_WINDOWS_TITLE
  "Velkarin ${PROJECT_VERSION} for Windows, ${VELKARIN_WINDOWS_TARGET}")
string(LENGTH "${VELKARIN_WINDOWS_TITLE}" velkarin_title_length)
string(REPEAT "=" ${velkarin_title_length} VELKARIN_WINDOWS_RULE)
velkarin_windows_text("${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in"
  "${velkarin_windows_files}/README.txt" CONFIGURE)

get_target_property(velkarin_msvc_implib velkarin_msvc_import_library
  VELKARIN_FILE)
install(FILES "${velkarin_msvc_implib}" "${velkarin_windows_files}/Velkarin.def"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(FILES "${velkarin_windows_files}/README.txt"
  "${velkarin_windows_files}/LICENSE.txt"
  DESTINATION . COMPONENT Documentation)

# The C programs whose build README.txt shows, from the zip's folder.
foreach(example IN ITEMS app.c load.c)
  velkarin_windows_text("${PROJECT_SOURCE_DIR}/examples/${example}"
    "${velkarin_windows_files}/examples/${example}")
  install(FILES "${velkarin_windows_files}/examples/${example}"
    DESTINATION examples COMPONENT Documentation)
endforeach()

# A file installed in place of one that an earlier rule installed. The
# one in place is removed first: file(INSTALL) takes a file whose time is
# within a second of the one in place for the same file, and keeps it.
function(velkarin_install_over file)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TYPE;DESTINATION;COMPONENT" "")
  install(CODE "
    set(velkarin_dir \"${arg_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${velkarin_dir}\")
      set(velkarin_dir \"\${CMAKE_INSTALL_PREFIX}/\${velkarin_dir}\")
    endif()
    get_filename_component(velkarin_name \"${file}\" NAME)
    # The manifest names it once, without DESTDIR.
    set(velkarin_file \"\${velkarin_dir}/\${velkarin_name}\")
    file(REMOVE \"\$ENV{DESTDIR}\${velkarin_file}\")
    list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES \"\${velkarin_file}\")
    file(INSTALL DESTINATION \"\${velkarin_dir}\" TYPE ${arg_TYPE}
      FILES \"${file}\")
  " COMPONENT ${arg_COMPONENT})
endfunction()

# The header is installed with the library's target; its copy with Windows
# line endings goes in its place.
get_target_property(velkarin_header velkarin_library PUBLIC_HEADER)
velkarin_windows_text("${velkarin_header}" "${velkarin_windows_files}/Velkarin.h")
velkarin_install_over("${velkarin_windows_files}/Velkarin.h" TYPE FILE
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# When the build signs (signing.cmake), the DLL and the tool are installed
# signed, in place of the targets' own files.
if(VELKARIN_SIGN_CERTIFICATE)
  velkarin_signed_file(velkarin_signed_library velkarin_library)
  velkarin_install_over("${velkarin_signed_library}" TYPE PROGRAM
    DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
  if(TARGET velkarin_tool)
    velkarin_signed_file(velkarin_signed_tool velkarin_tool)
    velkarin_install_over("${velkarin_signed_tool}" TYPE PROGRAM
      DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Tool)
  endif()
endif()
