# Run by cpack once the zip is made: the PDBs of the modules it holds go
# into a zip of their own beside it, <package>-symbols.zip, with one top
# folder of that name, as symbol servers and debuggers take them. The times
# and the time zone are those cpack-fixed-times.cmake set for the package,
# so this zip too is the same bytes from every build.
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
  set(entries "")
  foreach(pdb IN LISTS CPACK_VELKARIN_SYMBOL_FILES)
    if(NOT EXISTS "${pdb}")
      message(FATAL_ERROR "No PDB at ${pdb}: build the project before cpack")
    endif()
    file(COPY "${pdb}" DESTINATION "${staging}/${top}")
    get_filename_component(file "${pdb}" NAME)
    list(APPEND entries "${top}/${file}")
  endforeach()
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
