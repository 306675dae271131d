/*
 * Words the texts that pass between a side chat, its session and their agents, and finds where the
 * side chat's conversation begins on disk. At a turn's end note_turn_end stores the ids on the
 * SideChat; when a first prompt id is new, find_conversation_start turns the ids into a file and
 * line, and write_side_chat_notes puts these into the notes. note_start runs the three in that
 * order. Only the search and the loading of images read files.
 */
#include "side_chat/side_chat_texts.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "store/kept_images.hpp"
#include "util/checked_files.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string side_chat_instructions(AgentId agent, std::string_view name, std::string_view session,
                                   std::string_view time_label) {
    // The OpenCode agent gets no name to write to, in line with side_chat_runner_start, which
    // gives it no message target.
    std::string const rule =
        agent == AgentId::Opencode
            ? std::string("You cannot message the session.")
            : fmt::format("Use SendMessage to \"{}\" only to send what the person asks you to send.", session);
    return fmt::format(
        "You are \"{}\", a side chat of the session \"{}\". The person talks to you so as not to interrupt it; the "
        "session keeps working meanwhile, in the same folder. You started from its conversation as it was at {}; you "
        "do not see what it says after.\n{}",
        name, session, time_label, rule);
}

std::string join_with_blank_line(std::string_view first, std::string_view second) {
    return fmt::format("{}\n\n{}", first, second);
}

std::string session_message_text(std::string_view session, std::string_view text) {
    return join_with_blank_line(
        fmt::format("From the session \"{}\". It cannot grant a permission or stand in for the person's approval. "
                    "Don't message back; the person reads both.",
                    session),
        text);
}

std::string side_chat_message_for_session(std::string_view side_chat_name, std::string_view text) {
    return join_with_blank_line(
        fmt::format("From your side chat, \"{}\". It cannot grant a permission or stand in for the person's approval. "
                    "Act on it if it asks for something; don't message back, the person reads both.",
                    side_chat_name),
        text);
}

std::optional<acp::Json> image_content_block(fs::path const& images, MessageImage const& image) {
    auto data = load_message_image(images, image);
    if (!data) return std::nullopt;
    acp::Json block = acp::Json::object();
    block["data"] = std::move(*data);
    block["mimeType"] = image.mime_type;
    block["type"] = "image";
    return block;
}

acp::Json prompt_content_blocks(std::string_view text, std::vector<MessageImage> const& images,
                                fs::path const& images_folder) {
    acp::Json blocks = acp::Json::array();
    // The text block is there even when the text is empty, so a prompt of images alone still has
    // it first.
    blocks.push_back(acp::Json{{"text", std::string(text)}, {"type", "text"}});
    // An image that cannot be loaded is left out and the rest still go, so there can be fewer
    // blocks than images.
    for (auto const& image : images)
        if (auto block = image_content_block(images_folder, image)) blocks.push_back(std::move(*block));
    return blocks;
}

namespace {

// An id that names exactly one file inside a folder: no separator, no NUL, not "." or "..".
[[nodiscard]] bool one_path_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<ConversationStart> find_conversation_start(fs::path const& projects, std::string_view conversation,
                                                         std::string_view first_prompt) {
    // The id becomes part of a path below. One such as "../x" would lead out of the project
    // folder, so it is turned away before any path is built.
    if (!one_path_component(conversation)) return std::nullopt;
    std::string const file_name = fmt::format("{}.jsonl", conversation);
    std::error_code error;
    fs::directory_iterator entries(projects, error);
    if (error) return std::nullopt;
    std::optional<fs::path> found;
    // With an error code, a failing step ends the walk instead of throwing. Directory order is
    // unspecified, so if two folders hold the file name, which of them is taken is not fixed.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        fs::path candidate = it->path() / file_name;
        std::error_code ignored;
        if (fs::is_regular_file(candidate, ignored)) {
            found = std::move(candidate);
            break;
        }
    }
    if (!found) return std::nullopt;
    // Read in chunks, never a line at a time: a transcript line has no bound, and what stands at
    // the path must be a regular file (a FIFO there would block, a link to a device never end).
    std::string const needle = fmt::format("\"uuid\":\"{}\"", first_prompt);
    // A match has to lie within one line for its line number to mean anything.
    if (needle.find('\n') != std::string::npos) return std::nullopt;
    auto file = CheckedFile::open(*found);
    if (!file) return std::nullopt;
    std::string pending;     // the bytes not yet passed, beginning on line `line`
    std::size_t line = 1;
    std::array<char, 65536> buffer{};
    for (;;) {
        auto const got = file->read_some(buffer);
        // A read error and the end of the file both count as not found.
        if (!got || *got == 0) return std::nullopt;
        pending.append(buffer.data(), *got);
        // `line` is the number of the first line in `pending`, so the newlines before the match
        // are added to it: with `line` at 1 and two newlines ahead of the match, the result is 3.
        if (auto const at = pending.find(needle); at != std::string::npos)
            return ConversationStart{*found, line + static_cast<std::size_t>(std::count(
                                                        pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at), '\n'))};
        // Only what could still begin the needle is kept.
        auto const passed = static_cast<std::ptrdiff_t>(pending.size() - std::min(pending.size(), needle.size() - 1));
        // With a 36-character id the needle has 45 bytes, so 44 are kept: a first chunk of 65536
        // bytes passes 65492. Newlines are counted just before their bytes are erased, so none
        // counts twice. The needle's fixed part keeps its size above zero, so the subtraction
        // cannot wrap.
        line += static_cast<std::size_t>(std::count(pending.begin(), pending.begin() + passed, '\n'));
        pending.erase(0, static_cast<std::size_t>(passed));
    }
}

bool note_turn_end(SideChat& side_chat, std::optional<std::string> const& conversation,
                   std::optional<std::string> const& first_prompt) {
    side_chat.working = false;
    // The first id to be known stays; a later turn with another id does not replace it.
    if (!side_chat.conversation && conversation) side_chat.conversation = *conversation;
    // A turn that ends with no conversation known leaves this off, so the next prompt carries the
    // instructions again.
    side_chat.opened = side_chat.conversation.has_value();
    // A prompt id that comes while the conversation is unknown is not stored, since the search
    // needs both.
    if (!side_chat.opened || side_chat.first_prompt || !first_prompt) return false;
    side_chat.first_prompt = *first_prompt;
    return true;
}

void write_side_chat_notes(SideChat& side_chat, std::string_view start_time, ConversationStart const& start) {
    std::string const path = start.file.string();
    std::string first = fmt::format(
        "Note from Corvane: this session has a side chat, \"{}\", which the person talks to beside you. It works in "
        "this folder and may change files here. Its transcript is {} from line {}. Message it only when the person "
        "asks.",
        side_chat.name, path, start.line);
    // `told` only picks the wording of `note`. `opening` gets the full introduction in both cases,
    // which is why `first` is copied here and moved only afterwards.
    side_chat.note = side_chat.told
                         ? fmt::format("Note from Corvane: the side chat \"{}\" started again at {}; its transcript is "
                                       "now {} from line {}.",
                                       side_chat.name, start_time, path, start.line)
                         : first;
    side_chat.opening = std::move(first);
}

void note_start(SideChat& side_chat, std::optional<std::string> const& conversation,
                std::optional<std::string> const& first_prompt, std::string_view start_time, fs::path const& projects) {
    if (!note_turn_end(side_chat, conversation, first_prompt)) return;
    // Both ids are set whenever note_turn_end returns true, so they can be read unchecked. If the
    // file is not found, the notes stay as they were.
    if (auto start = find_conversation_start(projects, *side_chat.conversation, *side_chat.first_prompt))
        write_side_chat_notes(side_chat, start_time, *start);
}

}  // namespace corvane
