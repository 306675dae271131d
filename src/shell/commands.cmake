# The page's commands over the supervisor, one file per group (commands/), all registered by
# `register_page_commands`. They live in the shell because the command types (the dispatcher,
# its context and answers) belong to the shell's bridge.
target_sources(corvane_shell PRIVATE
  commands/page_commands.cpp
  commands/session_commands.cpp
  commands/readiness_commands.cpp
  commands/choice_commands.cpp)
target_sources(corvane_shell PRIVATE
  commands/project_commands.cpp
  commands/account_commands.cpp)
target_sources(corvane_shell PRIVATE
  commands/listener_commands.cpp
  commands/remote_commands.cpp
  commands/show_me_commands.cpp
  commands/change_commands.cpp
  commands/side_chat_commands.cpp)
target_sources(corvane_shell PRIVATE commands/conversation_commands.cpp)
target_link_libraries(corvane_shell PUBLIC corvane::conversation)
target_link_libraries(corvane_shell PUBLIC corvane::mcp)
# Restarts' neighbours: rewinds and stops, and the commands an agent runs inside a turn.
target_sources(corvane_shell PRIVATE commands/rewind_commands.cpp commands/running_commands.cpp)
