# The archive directory and content manifest steps are tested against the download engine's HTTP
# stand-ins (nginx, the scripted python3 server) with the content model's manifest fixture.
if(TARGET components_contentinstall_tests)
  target_sources(components_contentinstall_tests PRIVATE
    "${PROJECT_SOURCE_DIR}/services/downloader/tests/HttpStandIns.cpp")
  target_include_directories(components_contentinstall_tests PRIVATE "${PROJECT_SOURCE_DIR}/services/downloader/tests")
  target_compile_definitions(components_contentinstall_tests PRIVATE
    CONTENTINSTALL_MANIFEST_FIXTURE="${PROJECT_SOURCE_DIR}/domain/model/tests/fixtures/installerdata.xml")
endif()
