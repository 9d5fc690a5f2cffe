# The flow benchmark installs through the GraphQL stand-in of the content library's tests and the
# process's HTTP client.
if(TARGET components_contentinstall_bench)
  target_link_libraries(components_contentinstall_bench PRIVATE services_tolmhttp netsdk foundation_config)
  target_include_directories(components_contentinstall_bench PRIVATE "${PROJECT_SOURCE_DIR}/components/contentLibrary/tests")
endif()
