# ---- Tests on Windows: the sample host for win32 and win64, under Wine ----
# Debian ships Free Pascal for Linux only, with the RTL's sources in
# fpc-source. Both Windows RTLs are built from them into this tree, once:
# the stock ppcx64 builds win64's; win32's needs a cross ppc386, built
# from the compiler's sources. Free Pascal links PE files itself, so no
# MinGW tool takes part. Each tree builds the host for both machines: the
# one for the other machine is the program beside the wrong DLL.

find_program(VELKARIN_FPC fpc)
find_program(VELKARIN_PPCX64 ppcx64)
find_program(VELKARIN_FPCMAKE fpcmake)
find_program(VELKARIN_MAKE make)
mark_as_advanced(VELKARIN_FPC VELKARIN_PPCX64 VELKARIN_FPCMAKE VELKARIN_MAKE)
foreach(tool FPC PPCX64 FPCMAKE MAKE)
  if(NOT VELKARIN_${tool})
    message(FATAL_ERROR "The Pascal binding's Windows tests need Free "
      "Pascal's fpc, ppcx64 and fpcmake, and make: install Debian's "
      "fp-compiler, fp-utils-3.2.2 and make (scripts/setup-debian)")
  endif()
endforeach()
execute_process(COMMAND "${VELKARIN_FPC}" -iV
  OUTPUT_VARIABLE velkarin_fpc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VELKARIN_FPC_SOURCE "/usr/share/fpcsrc/${velkarin_fpc_version}" CACHE PATH
  "Free Pascal's sources (Debian's fpc-source), for its Windows units")
if(NOT EXISTS "${VELKARIN_FPC_SOURCE}/rtl/Makefile.fpc")
  message(FATAL_ERROR "The Pascal binding's Windows tests build Free "
    "Pascal's Windows units from its sources, not found in "
    "${VELKARIN_FPC_SOURCE}: install Debian's fpc-source-${velkarin_fpc_version}"
    " (scripts/setup-debian), or set VELKARIN_FPC_SOURCE")
endif()

# Free Pascal's messages, which the compiler's build compiles in, are
# installed beside ppcx64.
get_filename_component(velkarin_ppc "${VELKARIN_PPCX64}" REALPATH)
get_filename_component(velkarin_fpc_lib "${velkarin_ppc}" DIRECTORY)

set(fpc "${CMAKE_CURRENT_BINARY_DIR}/fpc")
set(rtl "${fpc}/rtl")
set(compiler "${fpc}/compiler")
set(ppc386 "${compiler}/ppc386")
set(units64 "${rtl}/units/x86_64-win64")
set(units32 "${rtl}/units/i386-win32")
set(make_rtl "${VELKARIN_MAKE}" -s -C "${rtl}")
# Debian ships only the Makefile.fpc files: fpcmake writes the Makefiles.
# One chain, win64's RTL, then ppc386, then win32's RTL: about 3, 6 and 3 s
# here (the compiler's Makefile is .NOTPARALLEL, and -j does not help).
add_custom_command(OUTPUT "${units64}/system.ppu"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${rtl}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${VELKARIN_FPC_SOURCE}/rtl"
    "${rtl}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${rtl}"
    "${VELKARIN_FPCMAKE}" -q -Twin64,win32 -r -w
  COMMAND "${CMAKE_COMMAND}" -E touch "${rtl}/x86_64/makefile.cpu"
    "${rtl}/i386/makefile.cpu"
  COMMAND ${make_rtl} OS_TARGET=win64 CPU_TARGET=x86_64 OPT=-v0
    "FPC=${VELKARIN_PPCX64}"
  COMMENT "Building Free Pascal's win64 units from ${VELKARIN_FPC_SOURCE}"
  VERBATIM)
add_custom_command(OUTPUT "${ppc386}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${compiler}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory
    "${VELKARIN_FPC_SOURCE}/compiler" "${compiler}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${velkarin_fpc_lib}/msg"
    "${compiler}/msg"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${compiler}" "${VELKARIN_FPCMAKE}" -q -w
  COMMAND "${VELKARIN_MAKE}" -s -C "${compiler}" PPC_TARGET=i386
    CPU_UNITDIR=i386 OPT=-v0 "FPC=${VELKARIN_PPCX64}" compiler
  # fpcmake finds the rtl package beside it, in ../rtl.
  DEPENDS "${units64}/system.ppu"
  COMMENT "Building Free Pascal's compiler for i386 from ${VELKARIN_FPC_SOURCE}"
  VERBATIM)
# After win64's: both RTLs build in the one copy of the sources.
# ppc386 is in this tree, whose path may have spaces: fpc-make stages it.
add_custom_command(OUTPUT "${units32}/system.ppu"
  COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tests/fpc-make" "${ppc386}"
    ${make_rtl} OS_TARGET=win32 CPU_TARGET=i386 OPT=-v0
  DEPENDS "${ppc386}"
  COMMENT "Building Free Pascal's win32 units with ppc386"
  VERBATIM)

# For the test that runs the win32 RTL's make with ppc386 under a path
# with spaces, through fpc-make.
velkarin_test_path(pascal_rtl "${rtl}")
velkarin_test_path(pascal_ppc386 "${ppc386}")
velkarin_test_path(make "${VELKARIN_MAKE}")

# The host for each machine; warnings are errors. -n: fpc.cfg names the
# Linux units.
set(host_sources
  "${CMAKE_CURRENT_SOURCE_DIR}/Velkarin.pas"
  "${CMAKE_CURRENT_SOURCE_DIR}/tests/VelkarinHost.pas")
set(hosts "")
math(EXPR own_bits "${CMAKE_SIZEOF_VOID_P} * 8")
foreach(bits 32 64)
  if(bits EQUAL 64)
    set(ppc "${VELKARIN_PPCX64}")
    set(units "${units64}")
  else()
    set(ppc "${ppc386}")
    set(units "${units32}")
  endif()
  set(compile "${ppc}" -n -l- -v0ew -Sew -Twin${bits} "-Fu${units}")
  if(bits EQUAL own_bits)
    # For the tests to compile the README's program with.
    velkarin_test_path(pascal_compiler ${compile})
  endif()
  set(host "${CMAKE_CURRENT_BINARY_DIR}/velkarin-pascal-host-${bits}.exe")
  set(objects "${CMAKE_CURRENT_BINARY_DIR}/units-win${bits}")
  add_custom_command(OUTPUT "${host}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${objects}"
    COMMAND ${compile}
      "-Fu${CMAKE_CURRENT_SOURCE_DIR}" "-FU${objects}" "-o${host}"
      "${CMAKE_CURRENT_SOURCE_DIR}/tests/VelkarinHost.pas"
    DEPENDS ${host_sources} "${units}/system.ppu"
    COMMENT "Compiling the Pascal sample host for win${bits}"
    VERBATIM)
  list(APPEND hosts "${host}")
  if(bits EQUAL own_bits)
    # The unit in a DLL of its own, for a host in another folder to load.
    set(plugin "${CMAKE_CURRENT_BINARY_DIR}/VelkarinPlugin.dll")
    set(plugin_objects "${CMAKE_CURRENT_BINARY_DIR}/units-plugin-win${bits}")
    add_custom_command(OUTPUT "${plugin}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${plugin_objects}"
      COMMAND ${compile}
        "-Fu${CMAKE_CURRENT_SOURCE_DIR}" "-FU${plugin_objects}"
        "-o${plugin}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/VelkarinPlugin.pas"
      DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/Velkarin.pas"
        "${CMAKE_CURRENT_SOURCE_DIR}/tests/VelkarinPlugin.pas"
        "${units}/system.ppu"
      COMMENT "Compiling the Pascal plug-in DLL for win${bits}"
      VERBATIM)
    list(APPEND hosts "${plugin}")
    velkarin_test_path(pascal_plugin "${plugin}")
  endif()
endforeach()
add_custom_target(velkarin_pascal_hosts ALL DEPENDS ${hosts})

math(EXPR other_bits "96 - ${own_bits}")
velkarin_test_path(pascal_host
  "${CMAKE_CURRENT_BINARY_DIR}/velkarin-pascal-host-${own_bits}.exe")
velkarin_test_path(pascal_host_other_machine
  "${CMAKE_CURRENT_BINARY_DIR}/velkarin-pascal-host-${other_bits}.exe")
