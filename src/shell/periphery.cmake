target_sources(corvane_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mcp_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_asker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quit_confirmation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deep_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uri_schemes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/periphery.cpp)
target_link_libraries(corvane_shell PUBLIC corvane::platform_instance)
