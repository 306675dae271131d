target_sources(corvane_shell PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notices/dialog_asker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices/quit_confirmation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deep_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uri_schemes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/periphery.cpp)
target_sources(corvane_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/update_loop.cpp)
target_link_libraries(corvane_shell PUBLIC corvane::platform_instance)

# Self-update (updater/, its own library) and its settings (the manifest's address and the public
# key come with the application context, which each executable generates at build time: see src/app).
target_sources(corvane_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/update_settings.cpp)
target_link_libraries(corvane_shell PUBLIC corvane::updater)
target_sources(corvane_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/menus.cpp)
