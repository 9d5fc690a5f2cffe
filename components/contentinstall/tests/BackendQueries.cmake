# The download URL and changed licence queries: the GraphQL layer they send through, and for
# their tests the content library's GraphQL stand-in (with the HTTP client it runs on) and the
# golden query texts.
target_link_libraries(components_contentinstall PUBLIC services_graphql services_http)
if(TARGET components_contentinstall_tests)
  target_link_libraries(components_contentinstall_tests PRIVATE services_tolmhttp netsdk)
  target_include_directories(components_contentinstall_tests PRIVATE
    "${PROJECT_SOURCE_DIR}/components/contentLibrary/tests" "${PROJECT_SOURCE_DIR}/services/tolmHttp/tests")
  target_compile_definitions(components_contentinstall_tests PRIVATE
    CONTENTINSTALL_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
endif()
