# Run by cpack once the zip is made: the PDBs of the modules it holds, and
# the modules themselves, go into a zip of their own beside it,
# <package>-symbols.zip, under one top folder of that name laid out as a
# symbol store (cmake/symbol-store-keys): a debugger's symbol path names
# that folder. Windows folders ignore case, so names that differ only by
# case (Velkarin.pdb, velkarin.pdb) share one folder, spelled as the first
# one is, as symstore files them. The times and the time zone are those
# cpack-fixed-times.cmake set for the package, so this zip too is the same
# bytes from every build.
if(NOT CPACK_VELKARIN_SYMBOL_FILES)
  return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  # The package is still in cpack's staging folder: it moves to
  # CPACK_PACKAGE_DIRECTORY afterwards, where this zip goes at once.
  set(folder "${CPACK_PACKAGE_DIRECTORY}")
  get_filename_component(name "${package}" NAME_WLE)
  set(top "${name}-symbols")
  set(staging "${CPACK_TOPLEVEL_DIRECTORY}/symbols")
  file(REMOVE_RECURSE "${staging}")
  # The modules as the package holds them (signed, when the build signs).
  set(patterns "")
  foreach(module IN LISTS CPACK_VELKARIN_SYMBOL_MODULES)
    list(APPEND patterns "${name}/${module}")
  endforeach()
  file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${staging}/package"
    PATTERNS ${patterns})
  set(entries "")
  set(spelled "")
  foreach(module IN LISTS CPACK_VELKARIN_SYMBOL_MODULES)
    set(image "${staging}/package/${name}/${module}")
    if(NOT EXISTS "${image}")
      message(FATAL_ERROR "No ${module} in ${package}")
    endif()
    execute_process(
      COMMAND "${CMAKE_CURRENT_LIST_DIR}/symbol-store-keys" "${image}"
      OUTPUT_VARIABLE keys OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Could not read the symbol-store keys of ${image}")
    endif()
    string(REPLACE "\n" ";" keys "${keys}")
    list(GET keys 0 module_key)
    list(GET keys 1 pdb_key)
    string(REGEX REPLACE "/.*" "" pdb_name "${pdb_key}")
    set(pdb "")
    foreach(candidate IN LISTS CPACK_VELKARIN_SYMBOL_FILES)
      get_filename_component(candidate_name "${candidate}" NAME)
      if(candidate_name STREQUAL pdb_name)
        set(pdb "${candidate}")
      endif()
    endforeach()
    if(NOT EXISTS "${pdb}")
      message(FATAL_ERROR "No ${pdb_name} for ${module}: build the project "
        "before cpack")
    endif()
    foreach(pair IN ITEMS "${image}|${module_key}" "${pdb}|${pdb_key}")
      string(REGEX REPLACE "\\|.*" "" from "${pair}")
      string(REGEX REPLACE ".*\\|" "" key "${pair}")
      # The top folder as first spelled, whatever the case of this name.
      string(FIND "${key}" "/" slash)
      string(SUBSTRING "${key}" 0 ${slash} key_top)
      math(EXPR slash "${slash} + 1")
      string(SUBSTRING "${key}" ${slash} -1 rest)
      string(TOLOWER "${key_top}" lower)
      list(FIND spelled "${lower}" at)
      if(at EQUAL -1)
        list(APPEND spelled "${lower}" "${key_top}")
      else()
        math(EXPR at "${at} + 1")
        list(GET spelled ${at} key_top)
      endif()
      get_filename_component(file_name "${rest}" NAME)
      get_filename_component(key_folder "${rest}" DIRECTORY)
      set(destination "${staging}/${top}/${key_top}/${key_folder}")
      file(MAKE_DIRECTORY "${destination}")
      file(COPY_FILE "${from}" "${destination}/${file_name}")
      list(APPEND entries "${top}/${key_top}/${rest}")
    endforeach()
  endforeach()
  list(SORT entries)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E tar cf "${folder}/${top}.zip" --format=zip
      ${entries}
    WORKING_DIRECTORY "${staging}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not write ${folder}/${top}.zip")
  endif()
  message(STATUS "Symbols: ${folder}/${top}.zip")
endforeach()
