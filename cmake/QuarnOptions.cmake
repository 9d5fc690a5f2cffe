# Compiler settings shared by every module.

set(QUARN_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address;undefined' or 'thread'")

# ccache unless a launcher was given (scripts/compile-peaks gives its own). Paths inside the
# tree are hashed relative to it, and the objects name them so (below), so every clone of a
# commit shares one cache.
# The test binaries' precompiled headers are cached too: ccache takes a unit that includes one
# only when it may leave out the header's macros and time stamps from the hash and the header
# was just built (sloppiness added to what ccache is configured with).
find_program(QUARN_CCACHE ccache)
if(QUARN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  execute_process(COMMAND "${QUARN_CCACHE}" -k sloppiness OUTPUT_VARIABLE _quarn_sloppiness
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" _quarn_sloppiness "${_quarn_sloppiness}")
  string(REPLACE "," ";" _quarn_sloppiness "${_quarn_sloppiness}")
  list(APPEND _quarn_sloppiness pch_defines time_macros include_file_mtime include_file_ctime)
  list(REMOVE_DUPLICATES _quarn_sloppiness)
  list(REMOVE_ITEM _quarn_sloppiness "")
  list(JOIN _quarn_sloppiness "," _quarn_sloppiness)
  set(_quarn_ccache env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_SLOPPINESS=${_quarn_sloppiness}"
    "${QUARN_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_quarn_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_quarn_ccache})
endif()

# Debug information and __FILE__ name sources relative to the tree ("libs/...") and the build
# folder's own path relative to it ("build/test").
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

# Jobs by memory and CPUs: a compile or a link may take up to about 2 GiB, so Ninja runs as many
# of them at once as the memory free at the first configure holds, never more than the CPUs this
# process may run on (its affinity, as nproc counts them: `taskset -c 0-7` gives 8). QUARN_JOBS (in
# the environment at configure time) sets the number; a later configure without it keeps the
# number the folder has.
cmake_host_system_information(RESULT _quarn_free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
execute_process(COMMAND nproc OUTPUT_VARIABLE _quarn_cpus OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _quarn_nproc_status ERROR_QUIET)
if(NOT _quarn_nproc_status EQUAL 0 OR NOT _quarn_cpus MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT _quarn_cpus QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(DEFINED ENV{QUARN_JOBS} AND "$ENV{QUARN_JOBS}" MATCHES "^[1-9][0-9]*$")
  set(QUARN_JOB_POOL_SIZE "$ENV{QUARN_JOBS}" CACHE INTERNAL "Build jobs at once")
  set(_quarn_jobs_reason "QUARN_JOBS")
elseif(QUARN_JOB_POOL_SIZE)
  set(_quarn_jobs_reason "as configured before; QUARN_JOBS changes it")
else()
  math(EXPR QUARN_JOB_POOL_SIZE "${_quarn_free_mib} / 2048")
  if(QUARN_JOB_POOL_SIZE GREATER _quarn_cpus)
    set(QUARN_JOB_POOL_SIZE ${_quarn_cpus})
  endif()
  if(QUARN_JOB_POOL_SIZE LESS 1)
    set(QUARN_JOB_POOL_SIZE 1)
  endif()
  set(QUARN_JOB_POOL_SIZE ${QUARN_JOB_POOL_SIZE} CACHE INTERNAL "Build jobs at once")
  set(_quarn_jobs_reason "${_quarn_free_mib} MiB free, ${_quarn_cpus} CPUs this process may use")
endif()
set_property(GLOBAL PROPERTY JOB_POOLS quarn_jobs=${QUARN_JOB_POOL_SIZE})
set(CMAKE_JOB_POOL_COMPILE quarn_jobs)
set(CMAKE_JOB_POOL_LINK quarn_jobs)
message(STATUS "Build jobs: ${QUARN_JOB_POOL_SIZE} at once (${_quarn_jobs_reason})")

# The test presets always fail on a warning; in CI (CI=true, as .ci/run and CI services set it)
# every preset does, release too, so no new warning lands. A release built by hand (scripts/run)
# keeps going on a warning, so one from another point release of the compiler does not stop a run.
# CI's setting is this configure's alone: it is never written into the cache, so a later
# configure of the folder without CI has the option's own value again.
option(QUARN_WERROR "Treat compiler warnings as errors" OFF)
if("$ENV{CI}" STREQUAL "true")
  set(_quarn_werror ON)
  set(_quarn_werror_reason "CI=true")
else()
  set(_quarn_werror ${QUARN_WERROR})
  set(_quarn_werror_reason "QUARN_WERROR")
endif()
if(_quarn_werror)
  message(STATUS "Warnings are errors (${_quarn_werror_reason})")
else()
  message(STATUS "Warnings are not errors (QUARN_WERROR is OFF)")
endif()

# Builds that accept test ("qa.") settings: the test presets, never a release.
option(QUARN_CONFIGURABLE_BUILD "Read the test (qa.) settings" OFF)

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)
if(_quarn_werror)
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

# Thin static libraries: an archive names its objects instead of holding a second copy of
# them, which keeps a build tree (and each preset of a clone) a good deal smaller on disk.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Relative relocations packed (DT_RELR): a sanitizer build's executables otherwise carry
# hundreds of MiB of them each.
add_link_options(LINKER:-z,pack-relative-relocs)
