# The per-user agent's controller and its IPC client.
target_link_libraries(apps_servicecontrollers
  PUBLIC services_ipc_client foundation_utilities
  PRIVATE apps_ipctargets platform_launchd foundation_process foundation_korvo domain_messages_ui
    domain_messageregistry foundation_fs foundation_fsops nlohmann_json::nlohmann_json)

if(TARGET apps_servicecontrollers_tests)
  target_link_libraries(apps_servicecontrollers_tests PRIVATE services_ipc_client apps_ipctargets platform_launchd
    domain_messages_ui domain_messages_content services_ipc_grpc_test_sanitizers)
  # The stand-in the agent tests run as <install folder>/QuarnBackgroundAgent.
  add_executable(servicecontrollers_stand_in_agent tests/helpers/stand_in_agent.cpp)
  target_link_libraries(servicecontrollers_stand_in_agent PRIVATE services_ipc_server domain_messageregistry
    domain_messages_content domain_messagecore foundation_concurrency services_ipc_grpc_test_sanitizers
    quarn_test_support)
  add_dependencies(apps_servicecontrollers_tests servicecontrollers_stand_in_agent)
  # The stand-in the elevation tests run as <install folder>/QuarnGEP and QuarnDesktop.
  add_executable(servicecontrollers_stub_gep tests/helpers/stub_gep.cpp)
  target_link_libraries(servicecontrollers_stub_gep PRIVATE services_ipc_client domain_messageregistry
    domain_messages_gls domain_messagecore foundation_concurrency services_ipc_grpc_test_sanitizers
    quarn_test_support)
  add_dependencies(apps_servicecontrollers_tests servicecontrollers_stub_gep)
  target_compile_definitions(apps_servicecontrollers_tests PRIVATE
    STUB_GEP="$<TARGET_FILE:servicecontrollers_stub_gep>")
  target_link_libraries(apps_servicecontrollers_tests PRIVATE services_ipc_server)
  target_compile_definitions(apps_servicecontrollers_tests PRIVATE
    STAND_IN_AGENT="$<TARGET_FILE:servicecontrollers_stand_in_agent>")
  # The IPC tests' certificate kit.
  target_include_directories(apps_servicecontrollers_tests PRIVATE ${PROJECT_SOURCE_DIR}/services/ipc/core/testsupport)
  # The agent tests run the stand-in as another user (root) with python3, openssl and setpriv
  # (oracle), and run a process of the agent's name, which other tests look for.
  set(agent_tests_script "${CMAKE_CURRENT_BINARY_DIR}/agent_tests.cmake")
  file(WRITE "${agent_tests_script}" "foreach(name\n"
    "    AgentController.TheFirstAttemptRestartsTheConsoleUsersAgentAndConnects\n"
    "    AgentController.ABootstrapThatFailsCostsThreeAttemptsThenTheErrorDialog\n"
    "    AgentController.AnotherUsersAgentIsNeitherCountedNorConnectedTo\n"
    "    AgentController.AConsoleUidThatNamesNoUserGivesTheBuildersErrorAndNoStubCall\n"
    "    AgentController.ASetupThatEndsAfterTheControllerIsGoneIsDropped\n"
    "    AgentTasks.ATaskWithoutAnAgentIsDroppedAtItsDeadline\n"
    "    AgentTasks.DestroyingTheControllerRunsNoQueuedTask\n"
    "    AgentIpcClientLifetime.AConnectionChangeQueuedForAClientThatIsGoneRunsNoHandler\n"
    "    StartActionOnTheAgent.EachStoredValueIsConsumedOnce\n"
    "    StartActionOnTheAgent.ClearingKeepsItsListsAndTheAgentHasTheRestartBeforeTheServiceStops\n"
    "    StartActionOnTheAgent.ARestartRequestDroppedAtItsDeadlineKeepsTheServiceRunning)\n"
    "  set_tests_properties(\${name} PROPERTIES LABELS \"root;oracle\" RESOURCE_LOCK quarn-agent-process)\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${agent_tests_script}")
endif()
