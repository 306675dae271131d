#pragma once
// What a side chat's agent is told, and the notes its session gets about it. Pure functions of
// their inputs, apart from reading kept images and the agent's stored conversation file.
//
//   std::string text = side_chat_instructions(agent, side_chat.name, side_chat.session, utc_time_label(at));
//   auto blocks = prompt_content_blocks(join_with_blank_line(text, message.text), message.images, images);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/rpc.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/side_chat_state.hpp"

namespace corvane {

[[nodiscard]] std::string side_chat_instructions(AgentId agent, std::string_view name, std::string_view session,
                                                 std::string_view time_label);
[[nodiscard]] std::string join_with_blank_line(std::string_view first, std::string_view second);
// A message from the session, framed for the side chat's agent.
[[nodiscard]] std::string session_message_text(std::string_view session, std::string_view text);
// A message from the side chat, framed for the session's agent.
[[nodiscard]] std::string side_chat_message_for_session(std::string_view side_chat_name, std::string_view text);

// None when the image's data cannot be had (`load_message_image` says why on standard error).
[[nodiscard]] std::optional<acp::Json> image_content_block(std::filesystem::path const& images,
                                                           MessageImage const& image);
// The text block, then a block for each image that can be read, in order.
[[nodiscard]] acp::Json prompt_content_blocks(std::string_view text, std::vector<MessageImage> const& images,
                                              std::filesystem::path const& images_folder);

// The agent's conversation file for an id found by `find_conversation_file`, and the line of the
// first prompt in it.
struct ConversationStart {
    std::filesystem::path file;
    std::size_t line = 0;
};
// The first project folder under `projects` holding "<conversation>.jsonl", and the line (from 1)
// holding `"uuid":"<first_prompt>"`. None when the id is no single path component, or nothing is
// found. Reads files: call it with no lock held.
[[nodiscard]] std::optional<ConversationStart> find_conversation_start(std::filesystem::path const& projects,
                                                                       std::string_view conversation,
                                                                       std::string_view first_prompt);

// What a turn's end tells the stored side chat (`working` off, the conversation once known, the
// first prompt's id once), and the notes for the session when a first prompt id was newly taken
// and `start` names where it stands. Returns whether `first_prompt` was newly taken, so that a
// caller that searches the files outside its lock knows to do so.
bool note_turn_end(SideChat& side_chat, std::optional<std::string> const& conversation,
                   std::optional<std::string> const& first_prompt);
void write_side_chat_notes(SideChat& side_chat, std::string_view start_time, ConversationStart const& start);

// Both steps at once, searching `projects` for the file.
void note_start(SideChat& side_chat, std::optional<std::string> const& conversation,
                std::optional<std::string> const& first_prompt, std::string_view start_time,
                std::filesystem::path const& projects);

}  // namespace corvane
