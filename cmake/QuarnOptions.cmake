# Compiler settings shared by every module.

set(QUARN_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address;undefined' or 'thread'")

find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QUARN_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QUARN_CCACHE}")
endif()

option(QUARN_WERROR "Treat compiler warnings as errors" OFF)

# Builds that accept test ("qa.") settings: the test presets, never a release.
option(QUARN_CONFIGURABLE_BUILD "Read the test (qa.) settings" OFF)

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)
if(QUARN_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARN_SANITIZE)
  set(_flags "")
  foreach(s IN LISTS QUARN_SANITIZE)
    list(APPEND _flags "-fsanitize=${s}")
  endforeach()
  if("undefined" IN_LIST QUARN_SANITIZE)
    list(APPEND _flags "-fno-sanitize-recover=undefined")
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
  if("thread" IN_LIST QUARN_SANITIZE)
    add_compile_definitions(QUARN_TSAN=1)
  endif()
  if("address" IN_LIST QUARN_SANITIZE)
    add_compile_definitions(QUARN_ASAN=1)
  endif()
endif()
