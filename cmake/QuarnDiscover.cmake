# Adds every module below the given top-level folders. A module is a folder
# with a CMakeLists.txt and a source/ folder; folders above modules only group
# them (a grouping folder may itself be called source/, as in foundation/source/).

function(_quarn_discover dir)
  if(EXISTS "${dir}/CMakeLists.txt" AND IS_DIRECTORY "${dir}/source")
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
