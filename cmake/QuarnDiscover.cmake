# Adds every module below the given top-level folders. A folder with its own
# CMakeLists.txt is a module (discovery does not look inside it); any other
# folder only groups the folders below it, e.g. foundation/source/ or
# apps/backgroundService/, whose modules logFormat/ and service/ sit side by side.

function(_quarn_discover dir)
  if(EXISTS "${dir}/CMakeLists.txt")
    add_subdirectory("${dir}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(name "${child}" NAME)
    if(IS_DIRECTORY "${child}" AND NOT name MATCHES "^\\.")
      _quarn_discover("${child}")
    endif()
  endforeach()
endfunction()

function(quarn_discover_modules)
  foreach(top IN LISTS ARGN)
    if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${top}")
      _quarn_discover("${CMAKE_SOURCE_DIR}/${top}")
    endif()
  endforeach()
endfunction()
