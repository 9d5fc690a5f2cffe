# quarn_module(<name>
#   [DEPS <targets...>]        public link dependencies
#   [PRIVATE_DEPS <targets...>]
#   [TEST_DEPS <targets...>]   extra dependencies of the test binary
#   [TEST_ENVIRONMENT <VAR=value>])   one variable set for each test (sanitizer
#                                      options belong in __asan_default_options)
#
# A module is a static library built from source/**/*.cpp (and *.c, *.S); its
# public headers live under source/ too, so source/ is the include root.
# Tests in tests/*.cpp form one binary, <name>_tests, registered with ctest
# test by test. Benchmarks in bench/*.cpp form <name>_bench (not run by ctest).
include(GoogleTest)

function(quarn_module name)
  cmake_parse_arguments(M "" "TEST_ENVIRONMENT" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/source/*.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/source/*.c"
    "${CMAKE_CURRENT_SOURCE_DIR}/source/*.S")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/source")
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/source")
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS}
      quarn_test_support GTest::gmock GTest::gtest_main)
    set(properties "")
    if(M_TEST_ENVIRONMENT)
      set(properties PROPERTIES ENVIRONMENT "${M_TEST_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      ${properties})
  endif()

  file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  if(benches)
    add_executable(${name}_bench ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
