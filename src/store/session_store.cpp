#include "store/session_store.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "json/ascii.hpp"
#include "json/json.hpp"
#include "store/side_chat_files.hpp"
#include "util/ids.hpp"
#include "util/log_lines.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view sessions_folder_name = "sessions";
constexpr std::string_view transcripts_folder_name = "transcripts";
constexpr std::string_view images_folder_name = "images";
constexpr std::size_t max_store_id_length = 128;
// From this size on, a file's write reuses the blocks of the file the write before replaced (kept
// under a spare name): no new blocks to allocate, no old ones to free (with discard), about a third
// less time per write at 512 KB and 1 MB and over half at 21 MB on ext4 here. Below it the gain is
// a quarter of a millisecond or less, which does not pay for keeping a second copy of every file on
// the disk, so small files are written fresh each time and leave no spare.
constexpr std::size_t spare_worth_bytes = std::size_t{512} << 10;

}  // namespace

struct SessionStore::Shared {
    fs::path root;
    std::shared_ptr<StoreFiles> files;
    // Files that could be neither read nor set aside: writing them would destroy what they hold.
    std::mutex protected_mutex;
    std::set<fs::path> protected_files;
    // Large files' spares (see write_file_keeping_spare), by target. A write takes its target's
    // spare out while it runs, so two writes of one file never share one. Only this run's writes
    // made them: transcripts are read at start-up, before any of them is written over.
    std::mutex spares_mutex;
    std::map<fs::path, fs::path> spares;
    // The side chats' `name` files as this run wrote them, by session id.
    std::mutex names_mutex;
    std::map<std::string, std::string, std::less<>> side_chat_names;

    [[nodiscard]] bool is_protected(fs::path const& path) {
        std::lock_guard lock(protected_mutex);
        return protected_files.contains(path);
    }

    void protect(fs::path const& path) {
        std::lock_guard lock(protected_mutex);
        protected_files.insert(path);
    }

    [[nodiscard]] fs::path session_file(std::string_view id, std::string_view suffix) const {
        return root / transcripts_folder_name / (std::string(id) + std::string(suffix));
    }

    // A failure leaves the previous file, and says why.
    StoreWriteResult write(fs::path const& target, std::expected<std::string, json::WriteError> const& text) {
        if (!text) return std::unexpected(text.error().message);
        return write_text(target, *text);
    }

    StoreWriteResult write_text(fs::path const& target, std::string_view text) {
        if (is_protected(target)) return std::unexpected(std::string("it could not be read, so it is kept as it is"));
        auto spare = take_spare(target);
        std::expected<void, std::error_code> written;
        if (text.size() < spare_worth_bytes) {
            if (!spare.empty()) (void)files->remove(spare);
            written = write_file_atomically(*files, target, text);
        } else {
            written = write_file_keeping_spare(*files, target, text, spare);
            keep_spare(target, std::move(spare));
        }
        if (!written) return std::unexpected(written.error().message());
        return {};
    }

    [[nodiscard]] fs::path take_spare(fs::path const& target) {
        std::lock_guard lock(spares_mutex);
        auto node = spares.extract(target);
        return node ? std::move(node.mapped()) : fs::path();
    }

    void keep_spare(fs::path const& target, fs::path spare) {
        if (spare.empty()) return;
        {
            std::lock_guard lock(spares_mutex);
            if (spares.try_emplace(target, spare).second) return;
        }
        (void)files->remove(spare);  // another write of the same file kept its own
    }

    // With the file itself gone, its spare goes too.
    void drop_spare(fs::path const& target) {
        if (auto spare = take_spare(target); !spare.empty()) (void)files->remove(spare);
    }

    void set_aside(fs::path const& path, std::string const& error) {
        // Already left as it is: its lines were written when that was decided, once for the run.
        if (is_protected(path)) return;
        std::string stem = file_stem(path);
        if (stem.empty() || !is_valid_utf8(stem)) stem = "transcript";
        auto const aside = path.parent_path() / fmt::format("{}.unreadable-{}.json", stem, new_random_id());
        if (auto renamed = files->rename(path, aside); renamed) {
            log_line(fmt::format("corvane sessions: {} could not be read ({}); set aside as {}", path.string(), error,
                                 aside.string()));
            return;
        } else {
            log_line(fmt::format("corvane sessions: {} could not be read ({}), nor set aside: {}", path.string(),
                                 error, renamed.error().message()));
        }
        protect(path);
        log_line(fmt::format("corvane sessions: {} is left as it is and will not be written until the next start",
                             path.string()));
    }

    // A missing file reads as nothing, silently; one that cannot be read or parsed is set aside.
    template <typename T, typename Parse>
    [[nodiscard]] std::optional<T> read_guarded(fs::path const& path, Parse parse) {
        std::string error;
        auto bytes = files->read(path);
        if (!bytes) {
            if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
            error = bytes.error().message();
        } else {
            auto value = parse(*bytes);
            if (value) return std::move(*value);
            error = value.error().to_string();
        }
        set_aside(path, error);
        return std::nullopt;
    }

    // A session's main or side transcript; a missing or unreadable file reads as empty.
    [[nodiscard]] std::vector<TranscriptEntry> read_transcript_file(std::string_view id, std::string_view suffix) {
        auto entries = read_guarded<std::vector<TranscriptEntry>>(
            session_file(id, suffix), [](std::string_view text) { return ::corvane::read_transcript(text); });
        return entries ? std::move(*entries) : std::vector<TranscriptEntry>{};
    }

    // The same, with the file's bytes when they read whole.
    [[nodiscard]] TranscriptFile read_transcript_file_with_text(std::string_view id, std::string_view suffix) {
        std::string text;
        auto entries = read_guarded<std::vector<TranscriptEntry>>(session_file(id, suffix), [&](std::string& bytes) {
            auto read = ::corvane::read_transcript(bytes);
            if (read) text = std::move(bytes);
            return read;
        });
        if (!entries) return {};
        return TranscriptFile{std::move(*entries), std::move(text)};
    }
};

bool is_store_id(std::string_view id) {
    if (id.empty() || id.size() > max_store_id_length) return false;
    for (char const c : id) {
        bool const ok = json::is_ascii_alnum(c) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

SessionStore SessionStore::open(fs::path const& data_folder, std::shared_ptr<StoreFiles> files) {
    auto shared = std::make_shared<Shared>();
    shared->root = data_folder / sessions_folder_name;
    shared->files = std::move(files);
    std::error_code ignored;
    fs::create_directories(shared->root / transcripts_folder_name, ignored);
    // A write killed between creating its temporary file and the rename leaves the file behind;
    // this is the only instance, so nothing else can be writing one now. Spares are kept only
    // for the run that made them (nothing records which file each belongs to).
    std::vector<fs::path> folders{shared->root, shared->root / transcripts_folder_name,
                                  shared->root / images_folder_name};
    // Each side chat's folder and each session's Show me folder holds its own atomic writes.
    for (std::string_view const parent : {side_chat_folder_name, show_me_folder_name}) {
        std::error_code listing;
        for (fs::directory_iterator it(shared->root / parent, listing), end; !listing && it != end;
             it.increment(listing)) {
            std::error_code kind;
            if (it->is_directory(kind)) folders.push_back(it->path());
        }
    }
    for (auto const& folder : folders) {
        std::error_code listing;
        for (fs::directory_iterator it(folder, listing), end; !listing && it != end; it.increment(listing)) {
            std::error_code kind;
            auto const name = it->path().filename().string();
            if ((is_temporary_name(name) || is_spare_name(name)) && it->is_regular_file(kind))
                (void)shared->files->remove(it->path());
        }
    }
    return SessionStore(std::move(shared));
}

std::optional<std::string> SessionStore::side_chat_name_written(std::string_view session_id) const {
    std::lock_guard lock(m_shared->names_mutex);
    auto const found = m_shared->side_chat_names.find(session_id);
    if (found == m_shared->side_chat_names.end()) return std::nullopt;
    return found->second;
}

void SessionStore::set_side_chat_name_written(std::string_view session_id, std::optional<std::string> text) const {
    std::lock_guard lock(m_shared->names_mutex);
    auto const found = m_shared->side_chat_names.find(session_id);
    if (!text) {
        if (found != m_shared->side_chat_names.end()) m_shared->side_chat_names.erase(found);
    } else if (found != m_shared->side_chat_names.end()) {
        found->second = std::move(*text);
    } else {
        m_shared->side_chat_names.emplace(std::string(session_id), std::move(*text));
    }
}

fs::path const& SessionStore::root() const { return m_shared->root; }
StoreFiles& SessionStore::files() const { return *m_shared->files; }
fs::path SessionStore::transcripts_folder() const { return m_shared->root / transcripts_folder_name; }
fs::path SessionStore::images_folder() const { return m_shared->root / images_folder_name; }

std::vector<IndexedSession> SessionStore::read_index() const {
    auto sessions = m_shared->read_guarded<std::vector<IndexedSession>>(
        m_shared->root / "index.json", [](std::string_view text) { return ::corvane::read_index(text); });
    if (!sessions) return {};
    std::erase_if(*sessions, [](IndexedSession const& s) { return !is_store_id(s.session.id); });
    return std::move(*sessions);
}

StoreWriteResult SessionStore::write_index(std::vector<IndexedSession> const& sessions) const {
    return m_shared->write(m_shared->root / "index.json", ::corvane::write_index(sessions));
}

StoreWriteResult SessionStore::write_index_text(std::string_view text) const {
    return m_shared->write_text(m_shared->root / "index.json", text);
}

bool SessionStore::index_holds(std::string_view text) const {
    auto const held = m_shared->files->read(m_shared->root / "index.json");
    return held && *held == text;
}

std::vector<WorkspaceRecord> SessionStore::read_workspaces() const {
    auto records = m_shared->read_guarded<std::vector<WorkspaceRecord>>(
        m_shared->root / "workspaces.json", [](std::string_view text) { return ::corvane::read_workspaces(text); });
    return records ? std::move(*records) : std::vector<WorkspaceRecord>{};
}

StoreWriteResult SessionStore::write_workspaces(std::vector<WorkspaceRecord> const& records) const {
    return m_shared->write(m_shared->root / "workspaces.json", ::corvane::write_workspaces(records));
}

AgentsRecord SessionStore::read_agents_record() const {
    auto record = m_shared->read_guarded<AgentsRecord>(
        m_shared->root / "agents.json", [](std::string_view text) { return json::from_text<AgentsRecord>(text); });
    return record ? std::move(*record) : AgentsRecord{};
}

StoreWriteResult SessionStore::write_agents_record(AgentsRecord const& record) const {
    return m_shared->write(m_shared->root / "agents.json", json::to_text(record));
}

std::vector<TranscriptEntry> SessionStore::read_transcript(std::string_view session_id) const {
    if (!is_store_id(session_id)) return {};
    return m_shared->read_transcript_file(session_id, ".json");
}

TranscriptFile SessionStore::read_transcript_with_text(std::string_view session_id) const {
    if (!is_store_id(session_id)) return {};
    return m_shared->read_transcript_file_with_text(session_id, ".json");
}

StoreWriteResult SessionStore::write_transcript_of(std::string_view session_id,
                                                   std::expected<std::string, json::WriteError> const& text) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    return m_shared->write(m_shared->session_file(session_id, ".json"), text);
}

StoreWriteResult SessionStore::write_transcript_text(std::string_view session_id, std::string_view text) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    return m_shared->write_text(m_shared->session_file(session_id, ".json"), text);
}

std::vector<TranscriptEntry> SessionStore::read_side_transcript(std::string_view session_id) const {
    if (!is_store_id(session_id)) return {};
    return m_shared->read_transcript_file(session_id, ".side.json");
}

StoreWriteResult SessionStore::write_side_transcript_of(std::string_view session_id, bool empty,
                                                        std::expected<std::string, json::WriteError> const& text) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    auto const path = m_shared->session_file(session_id, ".side.json");
    if (!empty) return m_shared->write(path, text);
    if (m_shared->is_protected(path)) return {};
    m_shared->drop_spare(path);
    if (auto removed = m_shared->files->remove(path); !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(removed.error().message());
    return {};
}

std::vector<SlashCommand> SessionStore::read_commands(std::string_view session_id) const {
    if (!is_store_id(session_id)) return {};
    auto bytes = m_shared->files->read(m_shared->session_file(session_id, ".commands.json"));
    if (!bytes) return {};
    auto commands = json::from_text<std::vector<SlashCommand>>(*bytes);
    return commands ? std::move(*commands) : std::vector<SlashCommand>{};
}

StoreWriteResult SessionStore::write_commands(std::string_view session_id, std::vector<SlashCommand> const& commands) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    return m_shared->write(m_shared->session_file(session_id, ".commands.json"), json::to_text(commands));
}

KeyedTranscripts SessionStore::read_subagents(std::string_view session_id) const {
    if (!is_store_id(session_id)) return {};
    auto transcripts = m_shared->read_guarded<KeyedTranscripts>(
        m_shared->session_file(session_id, ".subagents.json"),
        [](std::string_view text) { return json::from_text<KeyedTranscripts>(text); });
    return transcripts ? std::move(*transcripts) : KeyedTranscripts{};
}

namespace {

// The text of a subagents file with no transcript in it.
constexpr std::string_view no_subagents_text = "{}";

// Whether anything stands at the path (a link counts, whatever it leads to).
[[nodiscard]] bool something_at(fs::path const& path) {
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    // A path that cannot be looked at may hold a file: it is written as before.
    return error ? error != std::errc::no_such_file_or_directory : fs::exists(status);
}

}  // namespace

StoreWriteResult SessionStore::write_subagents(std::string_view session_id, KeyedTranscripts const& transcripts) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    if (transcripts.empty()) return write_subagents_text(session_id, no_subagents_text);
    return m_shared->write(m_shared->session_file(session_id, ".subagents.json"), json::to_text(transcripts));
}

StoreWriteResult SessionStore::write_subagents_text(std::string_view session_id, std::string_view text) const {
    if (!is_store_id(session_id)) return std::unexpected(std::string("the session id names no file"));
    auto const path = m_shared->session_file(session_id, ".subagents.json");
    // Most sessions never have a subagent: an empty file for each would cost a synced write apiece.
    if (text == no_subagents_text && !something_at(path)) return {};
    return m_shared->write_text(path, text);
}

bool migrate_codex_read_only_default(AgentsRecord& record) {
    if (record.codex_read_only_moved) return false;
    if (auto it = record.chosen.find(AgentId::Codex); it != record.chosen.end() && it->second.mode == "read-only")
        it->second.mode = "workspace-write";
    record.codex_read_only_moved = true;
    return true;
}

void migrate_codex_read_only_session(Session& session) {
    if (session.agent != AgentId::Codex || !session.mode) return;
    if (session.mode->id == "read-only" && session.mode->name == "Ask for approval") session.mode->id = "workspace-write";
}

}  // namespace corvane
