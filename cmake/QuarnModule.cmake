# quarn_module(<name>
#   [DEPS <targets...>]        public link dependencies: only what the code includes
#   [PRIVATE_DEPS <targets...>]
#   [TEST_DEPS <targets...>]   extra dependencies of the test binary
#   [TEST_ENVIRONMENT <VAR=value>]   one variable set for each test (sanitizer
#                                    options belong in __asan_default_options)
#   [TEST_LABELS "<label>[,<label>...]=<gtest filter>" ...]
#   [FAMILIES])
#
# A module is a static library built from source/**/*.cpp (and *.c, *.S); its
# public headers live under source/ too, so source/ is the include root. A
# module without sources is a header-only (INTERFACE) target.
# Tests in tests/*.cpp form one binary, <name>_tests, registered with ctest
# test by test. Benchmarks in bench/*.cpp form <name>_bench (not run by ctest).
#
# FAMILIES: the module is one library built from every <family>/source/ below
# its folder (each an include root); each family's tests/*.cpp form their own
# binary, <name>_<family>_tests, and bench/*.cpp <name>_<family>_bench. A new
# family folder needs no CMake edit.
#
# Test limits. Every test gets the time-out QUARN_TEST_TIMEOUT (seconds). A
# test that needs more, or needs something outside the tree, is labelled by a
# TEST_LABELS entry: the labels, '=', then a gtest filter of test names
# (patterns with * and ?, several joined by ':'). The first entry that
# matches a test gives its labels. Labels:
#   slow    runs long: time-out QUARN_SLOW_TEST_TIMEOUT and a high COST, so
#           ctest starts it first
#   oracle  compares with an outside tool (python3, openssl, xmllint, ...)
#   root    needs root (switches to an unprivileged user, raises priority)
#   threads the module's code or its tests start threads: every test of a
#           module whose source/ or tests/ files name one of
#           QUARN_THREAD_STARTERS gets it without an entry (an entry adds it
#           where the scan cannot see a thread); `scripts/test` runs only
#           these under ThreadSanitizer (QUARN_TSAN_THREADS_ONLY=0: all)
# Example:
#   quarn_module(netsdk FAMILIES
#     TEST_LABELS "slow,oracle=CryptHash.DigestsOfInputsBeyondFourGiB"
#                 "oracle=CryptAes.CbcMatchesOpenssl*:TolmDate.AgreesWith*")
# Select with ctest -L/-LE: `scripts/test -LE slow` runs only the fast tests,
# `ctest --preset test -L oracle` only the oracle tests.
include(GoogleTest)

set(QUARN_TEST_TIMEOUT 300 CACHE STRING "Time-out in seconds of each test")
set(QUARN_SLOW_TEST_TIMEOUT 900 CACHE STRING "Time-out in seconds of each test labelled slow")
# What starts a thread: the standard library's, POSIX's and Qt's threads, and the tree's own work
# queues, thread pools and gRPC servers (whose handlers run on gRPC's threads).
set(QUARN_THREAD_STARTERS
  "std::thread|std::jthread|std::async|pthread_create|QThread|QtConcurrent|initWorkQueueSystem|ThreadPool|grpc::ServerBuilder|QProcess")

# Whether any of the files names one of QUARN_THREAD_STARTERS.
function(_quarn_starts_threads out)
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
      file(STRINGS "${file}" found REGEX "${QUARN_THREAD_STARTERS}" LIMIT_COUNT 1)
      if(found)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

option(QUARN_UNITY_BUILD "Compile each test binary's files a few at a time in one unit" ON)
set(QUARN_UNITY_BATCH_SIZE 4 CACHE STRING "Test files in one unity unit")
# Test binaries compiled a file at a time (names or patterns): their files are being reworked,
# and helpers of the same name in sibling files would clash in one unit.
set(QUARN_NO_UNITY_TESTS
  apps_backgroundagent_tests apps_launchhelper_tests overlay_tests overlay_tools_tests
  services_ipc_server_tests netsdk_cacert_tests netsdk_cert_tests netsdk_core_tests netsdk_crypt_tests
  netsdk_http_tests netsdk_http2_tests netsdk_jws_tests netsdk_tls_tests netsdk_upnp_tests
  netsdk_websocket_tests)
# Test binaries compiled a file at a time without precompiled headers: their time goes into
# instantiating the message templates, about 2 GiB a file; a shared unit or header adds to that.
set(QUARN_PLAIN_TESTS domain_messages_.*_tests)
# In an optimised build GCC 12 reports -Warray-bounds inside libstdc++ code inlined from a
# precompiled header, as it would not from the header itself: there the tests parse them.
set(_quarn_pch_default ON)
if(CMAKE_BUILD_TYPE MATCHES "Rel")
  set(_quarn_pch_default OFF)
endif()
option(QUARN_PRECOMPILE_TEST_HEADERS "Precompile gtest, gmock and the standard headers for the tests"
  ${_quarn_pch_default})
# Test binaries whose units take about 2 GiB or more: GCC collects its heap more often there
# (by default it waits for the heap to double), which keeps them under 2 GiB at little cost in
# time (the model wire unit: 2.6 GiB before, 1.9 after); they parse the test headers themselves.
set(QUARN_LARGE_UNIT_TESTS domain_modelwire_tests components_contentinstall_tests
  components_contentlibrary_tests apps_backgroundservice_tests domain_messageregistry_tests
  domain_messages_.*_tests)
set(QUARN_LARGE_UNIT_OPTIONS --param=ggc-min-expand=40 --param=ggc-min-heapsize=131072)
# In an optimised build the test binaries' own units carry line tables only (-g1): GCC makes the
# same code at every -g level, and the rest of the debug information (locals, types, variable
# tracking) is about a third of these units' compile time. Binaries whose tests read their own
# debug information, or print stacks from it, keep all of it.
set(QUARN_FULL_DEBUG_INFO_TESTS quarn_callstack_tests quarn_debug_tests quarn_mirelock_tests
  services_exception_tests services_threadedlogger_tests apps_crashreporter_tests apps_appcore_tests)
# The ThreadSanitizer pass of scripts/test runs only the tests labelled threads; with this on, the
# test binaries that have none, and the benchmarks, are left out of the default build.
option(QUARN_BUILD_THREADS_TESTS_ONLY
  "Build by default only the test binaries with tests labelled threads, and no benchmarks" OFF)
# What every test binary's units start from, precompiled once for each set of compile flags.
set(QUARN_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)

# The targets whose usage requirements <target> compiles with: those it links, and what they
# pass on (aliases resolved).
function(_quarn_link_closure out target)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    # The target's own links; for what it links, what they pass on.
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    if(NOT links)
      set(links "")
    endif()
    # What is linked only ($<LINK_ONLY:...>, a static library's private links) passes on no
    # compile options.
    foreach(link IN LISTS links)
      # Qt's other modules are found in the folders that use them; each passes on Qt5::Core's.
      if(NOT TARGET "${link}" AND link MATCHES "^Qt5::")
        set(link Qt5::Core)
      endif()
      if(TARGET "${link}")
        list(APPEND queue "${link}")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Gives every test binary the precompiled test headers, shared by all binaries whose compile
# options match (one donor target for each such set): a header precompiled with other options
# than a unit's is refused (-Winvalid-pch). Files with options of their own get none.
function(quarn_share_test_headers)
  get_property(targets GLOBAL PROPERTY QUARN_TEST_TARGETS)
  set(with_headers "")
  foreach(target IN LISTS targets)
    set(plain FALSE)
    foreach(pattern IN LISTS QUARN_PLAIN_TESTS)
      if(target MATCHES "^${pattern}$")
        set(plain TRUE)
      endif()
    endforeach()
    foreach(pattern IN LISTS QUARN_NO_UNITY_TESTS QUARN_PLAIN_TESTS)
      if(target MATCHES "^${pattern}$")
        set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
      endif()
    endforeach()
    foreach(pattern IN LISTS QUARN_LARGE_UNIT_TESTS)
      if(target MATCHES "^${pattern}$")
        set(plain TRUE)
        target_compile_options(${target} PRIVATE ${QUARN_LARGE_UNIT_OPTIONS})
      endif()
    endforeach()
    if(NOT plain)
      list(APPEND with_headers ${target})
    endif()
    if(CMAKE_BUILD_TYPE MATCHES "Rel" AND NOT target IN_LIST QUARN_FULL_DEBUG_INFO_TESTS)
      target_compile_options(${target} PRIVATE -g1)
    endif()
    # Generated sources (Qt's resources) define the same names in every folder.
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      get_source_file_property(generated "${source}" DIRECTORY "${dir}" GENERATED)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${source}" NORMALIZE in_build)
      if(generated OR in_build)
        set_source_files_properties("${source}" DIRECTORY "${dir}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  if(NOT QUARN_PRECOMPILE_TEST_HEADERS)
    return()
  endif()
  set(kinds "")
  foreach(target IN LISTS with_headers)
    _quarn_link_closure(closure ${target})
    set(flags "")
    set(carriers "")
    foreach(dep IN LISTS closure)
      if(dep STREQUAL target)
        get_target_property(options ${dep} COMPILE_OPTIONS)
        get_target_property(features ${dep} COMPILE_FEATURES)
        set(pic "")
      else()
        get_target_property(options ${dep} INTERFACE_COMPILE_OPTIONS)
        get_target_property(features ${dep} INTERFACE_COMPILE_FEATURES)
        get_target_property(pic ${dep} INTERFACE_POSITION_INDEPENDENT_CODE)
        if(options OR pic OR features)
          list(APPEND carriers ${dep})
        endif()
      endif()
      foreach(value IN ITEMS ${options} ${features})
        if(value)
          list(APPEND flags "${value}")
        endif()
      endforeach()
      if(pic)
        list(APPEND flags "pic:${pic}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES flags)
    list(SORT flags)
    string(MD5 key "${flags}")
    list(FIND kinds "${key}" index)
    if(index LESS 0)
      list(LENGTH kinds index)
      list(APPEND kinds "${key}")
      set(donor quarn_test_headers_${index})
      set(main "${CMAKE_BINARY_DIR}/quarn_test_headers/${donor}.cpp")
      file(WRITE "${main}.in" "int main() { return 0; }\n")
      configure_file("${main}.in" "${main}" COPYONLY)
      add_executable(${donor} "${main}")
      target_link_libraries(${donor} PRIVATE GTest::gmock ${carriers})
      target_precompile_headers(${donor} PRIVATE ${QUARN_TEST_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM quarn_test_headers_${index})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      foreach(property COMPILE_OPTIONS COMPILE_FLAGS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${source}" DIRECTORY "${dir}" ${property})
        if(value)
          set_source_files_properties("${source}" DIRECTORY "${dir}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(LENGTH kinds count)
  message(STATUS "Test headers: precompiled for ${count} sets of compile options")
endfunction()

# Registers the tests of one test binary with their time-outs and labels. Every
# test gets "threads" when the binary's sources, or the files the caller names in
# QUARN_THREAD_SCAN (its module's), start threads.
function(_quarn_register_tests target environment)
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  get_target_property(own_sources ${target} SOURCES)
  if(NOT own_sources)
    set(own_sources "")
  endif()
  set(threads "")
  _quarn_starts_threads(starts ${own_sources} ${QUARN_THREAD_SCAN})
  if(starts)
    set(threads threads)
  endif()
  if(QUARN_BUILD_THREADS_TESTS_ONLY AND NOT starts AND NOT ARGN MATCHES "(^|;|,)threads[,=]")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    set_property(GLOBAL APPEND PROPERTY QUARN_UNBUILT_TEST_TARGETS ${target})
  endif()
  set(env "")
  if(environment)
    set(env ENVIRONMENT "${environment}")
  endif()
  set(labelled "")
  set(labelled_lists "")
  set(label_scripts "")
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^([a-z,]+)=(.+)$")
      message(FATAL_ERROR "${target}: TEST_LABELS entry '${entry}' is not <labels>=<gtest filter>")
    endif()
    string(REPLACE "," ";" labels "${CMAKE_MATCH_1}")
    set(filter "${CMAKE_MATCH_2}")
    foreach(label IN LISTS labels)
      if(NOT label MATCHES "^(slow|oracle|root|threads)$")
        message(FATAL_ERROR "${target}: unknown test label '${label}' (slow, oracle, root or threads)")
      endif()
    endforeach()
    list(APPEND labels ${threads})
    list(REMOVE_DUPLICATES labels)
    set(timeout ${QUARN_TEST_TIMEOUT})
    set(cost "")
    if("slow" IN_LIST labels)
      set(timeout ${QUARN_SLOW_TEST_TIMEOUT})
      set(cost COST 1000)
    endif()
    # Tests an earlier entry took are left out here.
    set(selection "${filter}")
    if(labelled)
      set(selection "${filter}-${labelled}")
    endif()
    # A list of labels does not pass through gtest_discover_tests' PROPERTIES:
    # a ctest script read after the discovered tests labels them.
    list(LENGTH labelled_lists index)
    set(list_var "${target}_labelled_${index}")
    gtest_discover_tests(${target} ${common} TEST_FILTER "${selection}" TEST_LIST ${list_var}
      PROPERTIES TIMEOUT ${timeout} ${cost} ${env})
    list(APPEND labelled_lists ${list_var})
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
    file(WRITE "${label_script}"
      "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    list(APPEND label_scripts "${label_script}")
    if(labelled)
      string(APPEND labelled ":${filter}")
    else()
      set(labelled "${filter}")
    endif()
  endforeach()
  set(rest "")
  if(labelled)
    set(rest TEST_FILTER "-${labelled}")
  endif()
  set(rest_var "${target}_unlabelled")
  gtest_discover_tests(${target} ${common} ${rest} TEST_LIST ${rest_var}
    PROPERTIES TIMEOUT ${QUARN_TEST_TIMEOUT} ${env})
  if(threads)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${rest_var}_labels.cmake")
    file(WRITE "${label_script}"
      "if(${rest_var})\n  set_tests_properties(\${${rest_var}} PROPERTIES LABELS \"threads\")\nendif()\n")
    list(APPEND label_scripts "${label_script}")
  endif()
  # After the discovery scripts gtest_discover_tests registered above.
  foreach(script IN LISTS label_scripts)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endforeach()
endfunction()

# Builds <test target> from the given folder's tests/*.cpp and <bench target>
# from its bench/*.cpp, both against <library>.
function(_quarn_tests_and_benches dir library test_target bench_target)
  cmake_parse_arguments(T "" "TEST_ENVIRONMENT" "TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/tests/*.cpp")
  if(tests)
    add_executable(${test_target} ${tests})
    # Test files are compiled a few at a time in one unit, with the test headers precompiled
    # (quarn_share_test_headers, once every module is known).
    set_target_properties(${test_target} PROPERTIES UNITY_BUILD ${QUARN_UNITY_BUILD}
      UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_BATCH_SIZE})
    set_property(GLOBAL APPEND PROPERTY QUARN_TEST_TARGETS ${test_target})
    target_include_directories(${test_target} PRIVATE "${dir}/tests")
    target_link_libraries(${test_target} PRIVATE ${library} ${T_TEST_DEPS}
      quarn_test_support quarn_test_main GTest::gmock)
    file(GLOB test_headers CONFIGURE_DEPENDS "${dir}/tests/*.h")
    file(GLOB_RECURSE source_headers CONFIGURE_DEPENDS "${dir}/source/*.h")
    set(QUARN_THREAD_SCAN ${test_headers} ${source_headers})
    get_target_property(library_sources ${library} SOURCES)
    if(library_sources)
      list(APPEND QUARN_THREAD_SCAN ${library_sources})
    endif()
    _quarn_register_tests(${test_target} "${T_TEST_ENVIRONMENT}" ${T_TEST_LABELS})
  endif()

  file(GLOB benches CONFIGURE_DEPENDS "${dir}/bench/*.cpp")
  if(benches)
    add_executable(${bench_target} ${benches})
    if(QUARN_BUILD_THREADS_TESTS_ONLY)
      set_target_properties(${bench_target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    # The allocation functions the executables provide come from the test support.
    target_link_libraries(${bench_target} PRIVATE ${library} quarn_test_support benchmark::benchmark
                                                  benchmark::benchmark_main)
  endif()
endfunction()

function(quarn_module name)
  cmake_parse_arguments(M "FAMILIES" "TEST_ENVIRONMENT" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})

  set(here "${CMAKE_CURRENT_SOURCE_DIR}")
  set(roots "${here}")
  if(M_FAMILIES)
    file(GLOB family_sources LIST_DIRECTORIES true CONFIGURE_DEPENDS "${here}/*/source")
    list(SORT family_sources)
    set(roots "")
    foreach(dir IN LISTS family_sources)
      if(IS_DIRECTORY "${dir}")
        get_filename_component(family "${dir}" DIRECTORY)
        list(APPEND roots "${family}")
      endif()
    endforeach()
  endif()

  set(sources "")
  set(includes "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      "${root}/source/*.cpp" "${root}/source/*.c" "${root}/source/*.S")
    list(APPEND sources ${found})
    list(APPEND includes "${root}/source")
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${includes})
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  set(test_args TEST_DEPS ${M_TEST_DEPS} TEST_LABELS ${M_TEST_LABELS} TEST_ENVIRONMENT "${M_TEST_ENVIRONMENT}")
  if(M_FAMILIES)
    foreach(root IN LISTS roots)
      get_filename_component(family "${root}" NAME)
      _quarn_tests_and_benches("${root}" ${name} ${name}_${family}_tests ${name}_${family}_bench ${test_args})
    endforeach()
  else()
    _quarn_tests_and_benches("${here}" ${name} ${name}_tests ${name}_bench ${test_args})
  endif()
endfunction()

# The suite's executables all build into one folder, the build tree's install folder.
set(QUARN_INSTALL_BIN_DIR "${CMAKE_BINARY_DIR}/bin")

# quarn_executable(<target> <sources...> [DEPS <targets...>])
# One of the suite's programs (or tools), built into QUARN_INSTALL_BIN_DIR under its own name.
function(quarn_executable target)
  cmake_parse_arguments(E "" "OUTPUT_NAME" "DEPS" ${ARGN})
  add_executable(${target} ${E_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${E_DEPS} Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUARN_INSTALL_BIN_DIR}")
  if(E_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${E_OUTPUT_NAME}")
  endif()
endfunction()
