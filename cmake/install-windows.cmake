# What a Windows installation adds: Velkarin.lib, the import library in
# Microsoft's format, and the module-definition file it is made from, beside
# the GNU import library; at the top, a readme for Windows and the licence
# as README.txt and LICENSE.txt, and in examples\ the C programs whose build
# the readme shows. The text a Windows user reads (these, the .def and the
# header) has Windows line endings: the repository keeps LF, and the copies
# are converted here.
if(NOT TARGET velkarin_msvc_import_library)
  message(FATAL_ERROR "Installing for Windows needs llvm-dlltool, which "
    "writes Velkarin.lib: install Debian's llvm package, or set "
    "VELKARIN_LLVM_DLLTOOL to its path")
endif()

# Copies with Windows line endings; @VAR@ references are replaced (the
# readme has some, the licence and the .def none).
function(velkarin_windows_text input output)
  configure_file("${input}" "${output}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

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
  "${velkarin_windows_files}/README.txt")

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

# The header is installed with the library's target; its installed copy
# gets Windows line endings too.
install(CODE "
  set(header \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/Velkarin.h\")
  file(READ \"\${header}\" text)
  string(REPLACE \"\\r\\n\" \"\\n\" text \"\${text}\")
  string(REPLACE \"\\n\" \"\\r\\n\" text \"\${text}\")
  file(WRITE \"\${header}\" \"\${text}\")
" COMPONENT Development)
