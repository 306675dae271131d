#pragma once
// The page's side chat commands, each run on the blocking pool and addressed by the id of the
// session the side chat belongs to: `side_chat` and `side_transcript` read it, `side_ask` sends it
// a message, `side_stop` stops its turn, `side_review_permission` and `side_answer` answer its
// asks, `side_new` replaces it with a fresh one.
//
//   register_side_chat_commands(layer.dispatcher(), supervisor, side_chats);

#include <memory>

namespace corvane {
class SideChats;
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_side_chat_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                                 std::shared_ptr<SideChats> const& side_chats);

}  // namespace corvane::shell
