# Text for Windows users, with Windows line endings: the repository keeps
# LF, and what the zip holds (the readme, the licence, the header, the .def,
# the bindings' files) is a converted copy.
#
#   velkarin_windows_text(<input> <output> [CONFIGURE])
#
# Writes <output> at configure time, only when its text changes, so that
# nothing that depends on it is redone for nothing. CONFIGURE replaces the
# @VAR@ references by the caller's variables, as configure_file(@ONLY)
# does; without it the text is copied as it is. A line ending that is
# already CRLF stays one.
include_guard(GLOBAL)

function(velkarin_windows_text input output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "CONFIGURE" "" "")
  file(READ "${input}" velkarin_text)
  if(arg_CONFIGURE)
    string(CONFIGURE "${velkarin_text}" velkarin_text @ONLY)
  endif()
  string(REPLACE "\r\n" "\n" velkarin_text "${velkarin_text}")
  string(REPLACE "\n" "\r\n" velkarin_text "${velkarin_text}")
  # Written through a template of one reference, which leaves the text
  # alone, because file(CONFIGURE) writes only a changed file. (CMake 3.25's
  # file(CONFIGURE) ignores NEWLINE_STYLE, and configure_file's cannot be
  # had without replacing references.)
  file(CONFIGURE OUTPUT "${output}" CONTENT "@velkarin_text@" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
