# Finding outside dependencies. Each failure names the Debian package to install
# (scripts/install-deps installs them all).

function(quarn_missing what debian)
  message(FATAL_ERROR
    "${what} was not found. Install the Debian package '${debian}' "
    "(scripts/install-deps installs every package the build needs).")
endfunction()

# quarn_find_package(<find_package name> DEBIAN <package> [find_package args...])
macro(quarn_find_package name)
  cmake_parse_arguments(_qfp "" "DEBIAN" "" ${ARGN})
  find_package(${name} ${_qfp_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${name}_FOUND)
    quarn_missing("${name}" "${_qfp_DEBIAN}")
  endif()
endmacro()

# quarn_find_pkgconfig(<imported target name> <pkg-config module> DEBIAN <package>)
# Creates PkgConfig::<target name>.
macro(quarn_find_pkgconfig target module)
  cmake_parse_arguments(_qpc "" "DEBIAN" "" ${ARGN})
  if(NOT TARGET PkgConfig::${target})
    find_package(PkgConfig QUIET)
    if(NOT PkgConfig_FOUND)
      quarn_missing("pkg-config" "pkg-config")
    endif()
    pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
    if(NOT ${target}_FOUND)
      quarn_missing("${module}" "${_qpc_DEBIAN}")
    endif()
  endif()
endmacro()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
quarn_find_package(GTest DEBIAN libgtest-dev)
if(NOT TARGET GTest::gmock)
  quarn_missing("GoogleMock" "libgmock-dev")
endif()
quarn_find_package(benchmark DEBIAN libbenchmark-dev)

# gRPC and protobuf, found here once so that their imported targets are seen
# by every module that links the IPC layer. Debian's gRPC config expects the
# target re2::re2, which its RE2 finder leaves out once pkg-config found re2.
quarn_find_pkgconfig(re2 re2 DEBIAN libre2-dev)
if(NOT TARGET re2::re2)
  add_library(re2::re2 ALIAS PkgConfig::re2)
endif()
quarn_find_package(Protobuf DEBIAN libprotobuf-dev)
quarn_find_package(gRPC DEBIAN libgrpc++-dev CONFIG)

# Qt's core, found here once so that every folder sees Qt5::Core and the -fPIC it asks of the
# code that uses it (the test binaries' precompiled headers follow the options they compile with).
quarn_find_package(Qt5 DEBIAN qtbase5-dev COMPONENTS Core)
