corvane_test(shell_periphery
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_names_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/quit_confirmation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/deep_links_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/uri_schemes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/workers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  DEPS corvane::shell corvane::platform_headless)
target_sources(shell_periphery_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/periphery_instance_test.cpp)
target_sources(shell_periphery_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/menus_test.cpp)
