# Symbols for the Windows modules we ship: a PDB beside each, named in the
# module's debug directory, so that a debugger or a crash dump's reader
# finds the functions by name.
#
#   velkarin_windows_symbols(<target>)
#
# The module is linked by lld (link-with-lld): GNU ld 2.40 writes PDBs too,
# but with a random GUID, so that no two builds give the same bytes. lld
# derives the GUID from a hash of the output. The record names the PDB by
# file name alone, and paths inside the PDB are relative to the build
# tree's top (which Ninja links from), under a fixed root: the module and
# its PDB are the same from any clone folder. gcc writes DWARF, which lld
# does not convert: the PDB holds the public symbols (every function the
# linker sees), not types or line numbers.
#
# The time stamp is lld's hash of the image (/Brepro), unreferenced code
# is dropped, and the frame pointer is kept, for stack walks on x86.
#
# On x64 the module is also marked compatible with CET shadow stacks:
# nothing of ours or of the static runtime rewrites return addresses
# (exceptions unwind through the system's tables).
find_program(VELKARIN_LD_LLD NAMES ld.lld-19 ld.lld
  DOC "lld's GNU-style driver, which links the Windows modules (Debian package lld-19)")
if(NOT VELKARIN_LD_LLD)
  message(FATAL_ERROR "The Windows modules are linked by lld: install "
    "Debian's lld-19, or set VELKARIN_LD_LLD to ld.lld's path")
endif()
set(VELKARIN_PDB_SOURCE_ROOT "C:/velkarin"
  CACHE STRING "The folder that PDBs name as their build tree's top")
mark_as_advanced(VELKARIN_PDB_SOURCE_ROOT)

function(velkarin_windows_symbols target)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    message(FATAL_ERROR "velkarin_windows_symbols: the PDB's paths assume "
      "Ninja, which links from the build tree's top")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
  else()
    set(suffix "${CMAKE_SHARED_LIBRARY_SUFFIX}")
  endif()
  get_target_property(directory ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT directory)
    set(directory "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  file(RELATIVE_PATH directory "${CMAKE_BINARY_DIR}" "${directory}")
  if(directory STREQUAL "")
    set(pdb "${name}.pdb")
  else()
    set(pdb "${directory}/${name}.pdb")
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_LINKER_LAUNCHER
      "${Velkarin_SOURCE_DIR}/cmake/link-with-lld;${VELKARIN_LD_LLD}"
    VELKARIN_PDB "${CMAKE_BINARY_DIR}/${pdb}"
    VELKARIN_MODULE_NAME "${name}${suffix}")
  target_link_options(${target} PRIVATE
    "LINKER:--pdb=${pdb}"
    "LINKER:-Xlink=-pdbaltpath:${name}.pdb"
    "LINKER:-Xlink=-pdbsourcepath:${VELKARIN_PDB_SOURCE_ROOT}"
    # The link time stamp is a hash of the image, and the debug directory
    # says so with a REPRO entry: each build has its own symbol-server key
    # (time stamp and size), and the same sources give the same bytes.
    "LINKER:-Xlink=-Brepro"
    # Unreferenced functions and data are dropped, as the linker does by
    # default without a PDB: only what the code calls is imported.
    LINKER:--gc-sections
    # The header's checksum, as GNU ld writes it, and as osslsigncode
    # writes it back when a signature is removed.
    "LINKER:-Xlink=-release"
    # lld 19 takes the image version only in its own spelling: it passes
    # over the --major-image-version that CMake's link rule gives.
    "LINKER:-Xlink=-version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  # Each function and object in a section of its own, for --gc-sections
  # to drop. The frame pointer kept: lld writes no FPO data for gcc's
  # objects, so on x86 a debugger walks a stack through our frames by EBP
  # alone (x64 unwinds by the .pdata table either way).
  target_compile_options(${target} PRIVATE -ffunction-sections
    -fdata-sections -fno-omit-frame-pointer)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(${target} PRIVATE "LINKER:-Xlink=-cetcompat")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES
    "${CMAKE_BINARY_DIR}/${pdb}")
endfunction()
