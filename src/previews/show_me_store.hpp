#pragma once
// The Show me store: one folder per session under `<store>/show-me/<session id>/` holding the
// current view of each renderer ("views.md", "page.html"), `state.json` (`show_me::State`: the
// renderer chosen and after which turn each view was drawn) and the `fork` folder with the
// scratch copy a fork run may edit. Views drawn by earlier versions (one Markdown drawing in
// `transcripts/{id}.drawing.json`) are taken over on load. Every load-modify-write holds
// `show_me_store_lock`, never together with the supervisor's lock.
//
//   auto folder = show_me_paths(store.root(), id, &store.files());    // none: no such folder
//   auto fork = TRY(prepare_fork_file(*folder, Renderer::Page));
//   ...the fork edits fork.path...
//   auto reply = accept_fork_drawing(*folder, fork, after_turn);

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "model/enums.hpp"
#include "model/page_records.hpp"
#include "model/show_me_state.hpp"
#include "store/session_store.hpp"
#include "store/store_files.hpp"

namespace corvane {

inline constexpr std::string_view show_me_state_file = "state.json";
inline constexpr std::string_view show_me_fork_folder = "fork";

// "views.md" or "page.html".
[[nodiscard]] std::string_view show_me_file_name(Renderer renderer);
// "Views" or "Page", as the log lines name a renderer.
[[nodiscard]] std::string_view show_me_renderer_title(Renderer renderer);

// Serialises every load-modify-write of the store in this process.
[[nodiscard]] std::mutex& show_me_store_lock();

// Where one session's views live. `files` is the store's file seam (none: the real files).
struct ShowMeFolder {
    std::filesystem::path folder;   // <store>/show-me/<id>
    std::filesystem::path drawing;  // <store>/transcripts/<id>.drawing.json, the legacy drawing
    StoreFiles* files = nullptr;
};

// The scratch file a fork may edit: `<folder>/fork/<file name>`.
struct ForkFile {
    std::filesystem::path path;
    Renderer renderer = Renderer::Views;
};

// A stored view: its whole text and the turn it was drawn after.
struct StoredView {
    std::string text;
    std::string after_turn;
};

// None when the id may not name a folder (`is_store_id`); touches no file.
[[nodiscard]] std::optional<ShowMeFolder> show_me_paths(std::filesystem::path const& store, std::string_view id,
                                                        StoreFiles* files = nullptr);

// The state (an unreadable or invalid file counts as none), taking the legacy drawing over
// when the state has no views entry. With the store lock held.
[[nodiscard]] show_me::State load_show_me_state(ShowMeFolder const& folder);
// With the store lock held; callers ignore a failure.
[[nodiscard]] std::expected<void, std::error_code> write_show_me_state(ShowMeFolder const& folder,
                                                                      show_me::State const& state);
// A view exists when the state names it and its file reads as UTF-8. With the store lock held.
[[nodiscard]] std::optional<StoredView> read_show_me_file(ShowMeFolder const& folder, show_me::State const& state,
                                                          Renderer renderer);
// Takes the store lock.
[[nodiscard]] std::optional<StoredView> read_show_me_view(ShowMeFolder const& folder, Renderer renderer);
// The stored page view of a session, for the page scheme; none for an invalid id or no page.
[[nodiscard]] std::optional<std::string> read_show_me_view_of(std::filesystem::path const& store,
                                                              std::string_view id);
// What `show_me` answers. Takes the store lock.
[[nodiscard]] ShowMeView collect_show_me_view(ShowMeFolder const& folder);
// Both renderers' scratch paths as text.
[[nodiscard]] std::map<Renderer, std::string> fork_file_paths(ShowMeFolder const& folder);
[[nodiscard]] ForkFile fork_file_of(ShowMeFolder const& folder, Renderer renderer);
// Records the person's choice; a failed write is ignored. Takes the store lock.
void set_show_me_renderer(ShowMeFolder const& folder, Renderer renderer);
// Makes the `fork` folder and puts the renderer's current view into the scratch file (or removes
// the scratch file when there is none). Takes the store lock.
[[nodiscard]] std::expected<ForkFile, std::error_code> prepare_fork_file(ShowMeFolder const& folder,
                                                                        Renderer renderer);
// Takes in what the fork left in its scratch file (removed in every case): `Drawing`,
// `Unchanged` (the view file is then not rewritten) or `None`.
[[nodiscard]] RedrawReply accept_fork_drawing(ShowMeFolder const& folder, ForkFile const& fork,
                                              std::string const& after_turn);
// The atomic write of every file here but the scratch copy: ".{name}.tmp-{id}" beside the target,
// flushed, renamed over it; a failed rename removes the temporary file.
[[nodiscard]] std::expected<void, std::error_code> write_show_me_file(StoreFiles& files,
                                                                     std::filesystem::path const& path,
                                                                     std::string_view bytes);

}  // namespace corvane
