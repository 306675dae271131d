# The page's commands over the supervisor, one file per group (commands/), all registered by
# `register_page_commands`. They live in the shell because the command types (the dispatcher,
# its context and answers) belong to the shell's bridge.
target_sources(corvane_shell PRIVATE
  commands/page_commands.cpp
  commands/session_commands.cpp
  commands/readiness_commands.cpp
  commands/choice_commands.cpp
  commands/conversation_commands.cpp)
target_sources(corvane_shell PRIVATE
  commands/project_commands.cpp
  commands/account_commands.cpp)
target_link_libraries(corvane_shell PUBLIC corvane::conversation)
target_link_libraries(corvane_shell PUBLIC corvane::mcp)
