# Authenticode signatures (SHA-256) on the DLL and the tool, for those who
# redistribute them under their own name: with the signer's certificate and
# private key, Debian's osslsigncode signs copies of the built files, and the
# installation, the zip and the Windows wheel carry those copies. The
# build's own files (bin/) stay unsigned, as the tests use them; without a
# certificate nothing is signed and every package is what it was before.
#
#   -DVELKARIN_SIGN_CERTIFICATE=cert.pem   the certificate (PEM or DER; a
#                                          PEM file may hold its chain)
#   -DVELKARIN_SIGN_KEY=key.pem            its private key
#   -DVELKARIN_SIGN_PASSWORD_FILE=file     the key's passphrase, for an
#                                          encrypted key
#   -DVELKARIN_SIGN_TIMESTAMP_URL=url      an RFC 3161 timestamp server (a
#                                          list: tried in turn)
#
# The passphrase is read from its file when signing, never put on a command
# line or in the cache. docs/windows.md shows the commands.
#
#   velkarin_signed_file(<var> <target> [MADE_BY <target var>])
#     <var>: the file that packages carry of <target>: the signed copy, made
#     with `all`, when the build signs; the target's own file otherwise.
#     <target var>: the target that makes that file, for a consumer's
#     add_dependencies().
# The library's and the tool's directories install the signed copies.
include_guard(GLOBAL)

set(VELKARIN_SIGN_CERTIFICATE "" CACHE FILEPATH
  "Sign the Windows DLL and tool with this certificate (docs/windows.md)")
set(VELKARIN_SIGN_KEY "" CACHE FILEPATH
  "The signing certificate's private key")
set(VELKARIN_SIGN_PASSWORD_FILE "" CACHE FILEPATH
  "A file holding the signing key's passphrase, if the key is encrypted")
set(VELKARIN_SIGN_TIMESTAMP_URL "" CACHE STRING
  "RFC 3161 timestamp servers for the signatures (optional)")

if(VELKARIN_SIGN_CERTIFICATE)
  if(NOT VELKARIN_SIGN_KEY)
    message(FATAL_ERROR "VELKARIN_SIGN_CERTIFICATE is set but not "
      "VELKARIN_SIGN_KEY: signing needs the certificate's private key")
  endif()
  foreach(option IN ITEMS VELKARIN_SIGN_CERTIFICATE VELKARIN_SIGN_KEY
      VELKARIN_SIGN_PASSWORD_FILE)
    if(${option} AND NOT EXISTS "${${option}}")
      message(FATAL_ERROR "${option}: no such file: ${${option}}")
    endif()
  endforeach()
  find_program(VELKARIN_OSSLSIGNCODE osslsigncode)
  mark_as_advanced(VELKARIN_OSSLSIGNCODE)
  if(NOT VELKARIN_OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode: install Debian's "
      "osslsigncode package (scripts/setup-debian), or set "
      "VELKARIN_OSSLSIGNCODE to its path")
  endif()
else()
  # Clearing the certificate alone turns signing off: the other settings
  # may stay in the cache for the next signed build.
  foreach(option IN ITEMS VELKARIN_SIGN_KEY VELKARIN_SIGN_PASSWORD_FILE
      VELKARIN_SIGN_TIMESTAMP_URL)
    if(${option})
      message(STATUS "Signing is off (no VELKARIN_SIGN_CERTIFICATE): "
        "${option} is not used")
    endif()
  endforeach()
endif()

function(velkarin_signed_file var target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MADE_BY" "")
  if(NOT VELKARIN_SIGN_CERTIFICATE)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    if(arg_MADE_BY)
      set(${arg_MADE_BY} ${target} PARENT_SCOPE)
    endif()
    return()
  endif()
  # One signed copy a target, made by whichever directory asks first.
  set(signed "${PROJECT_BINARY_DIR}/signed/$<TARGET_FILE_NAME:${target}>")
  set(stamp "${PROJECT_BINARY_DIR}/signed/${target}.stamp")
  if(NOT TARGET velkarin_signed_${target})
    set(command "${VELKARIN_OSSLSIGNCODE}" sign
      -certs "${VELKARIN_SIGN_CERTIFICATE}" -key "${VELKARIN_SIGN_KEY}")
    set(inputs "${VELKARIN_SIGN_CERTIFICATE}" "${VELKARIN_SIGN_KEY}")
    if(VELKARIN_SIGN_PASSWORD_FILE)
      list(APPEND command -readpass "${VELKARIN_SIGN_PASSWORD_FILE}")
      list(APPEND inputs "${VELKARIN_SIGN_PASSWORD_FILE}")
    endif()
    list(APPEND command -h sha256 -n "${PROJECT_NAME}")
    foreach(url IN LISTS VELKARIN_SIGN_TIMESTAMP_URL)
      list(APPEND command -ts "${url}")
    endforeach()
    # The copy's name is the target's, which only a generator expression
    # gives, and an output cannot be named by one: a stamp stands for it.
    # osslsigncode does not overwrite a file.
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" -E rm -f "${signed}"
      COMMAND ${command} -in "$<TARGET_FILE:${target}>" -out "${signed}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS ${target} ${inputs}
      COMMENT "Signing a copy of ${target}'s file, in signed/ (Authenticode, SHA-256)"
      VERBATIM)
    add_custom_target(velkarin_signed_${target} ALL DEPENDS "${stamp}")
    set_property(TARGET velkarin_signed_${target} APPEND PROPERTY
      ADDITIONAL_CLEAN_FILES "${signed}")
  endif()
  if(arg_MADE_BY)
    set(${arg_MADE_BY} velkarin_signed_${target} PARENT_SCOPE)
  endif()
  set(${var} "${signed}" PARENT_SCOPE)
endfunction()
