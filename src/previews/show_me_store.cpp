/*
 * Stores each session's drawn views and turns a fork's scratch file into a new view. Reads check
 * the folders for links first, then go by the state file to tell which views exist. A fork's round
 * trip goes from the stored view into the scratch file, and from there back over the view if the
 * text changed. View files are written before the state that names them, so a failure between the
 * two leaves the older state in force. Functions that take the store lock call the loading and
 * reading ones, which expect it to be held already.
 */
#include "previews/show_me_store.hpp"

#include "json/json.hpp"
#include "model/store_records.hpp"
#include "store/session_store.hpp"
#include "util/ids.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

StoreFiles& files_of(ShowMeFolder const& folder) {
    // One real file layer is built on first use and shared by every folder that brings none of its
    // own.
    static auto const real = posix_store_files();
    return folder.files != nullptr ? *folder.files : *real;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::optional<std::string> read_text(StoreFiles& files, fs::path const& path) {
    auto bytes = files.read(path);
    // A failed read and bytes that are not UTF-8 give the same answer, so callers treat a damaged
    // file like a missing one.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// A session's view folder, the folder above it or its fork folder that is a link would lead
// reads and writes out of the store: such a folder counts as none, for reads and writes alike.
[[nodiscard]] bool leads_out(ShowMeFolder const& folder) {
    for (fs::path const& path :
         {folder.folder.parent_path(), folder.folder, folder.folder / std::string(show_me_fork_folder)}) {
        // symlink_status looks at the link itself rather than its target. A path that does not
        // exist yet is no link, so a session without folders passes.
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(path, error))) return true;
    }
    return false;
}

[[nodiscard]] std::error_code link_refused() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

fs::path view_path(ShowMeFolder const& folder, Renderer renderer) {
    return folder.folder / std::string(show_me_file_name(renderer));
}

}  // namespace

std::string_view show_me_file_name(Renderer renderer) {
    return renderer == Renderer::Page ? "page.html" : "views.md";
}

std::string_view show_me_renderer_title(Renderer renderer) { return renderer == Renderer::Page ? "Page" : "Views"; }

std::mutex& show_me_store_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<ShowMeFolder> show_me_paths(fs::path const& store, std::string_view id, StoreFiles* files) {
    if (!is_store_id(id)) return std::nullopt;
    std::string const name(id);
    return ShowMeFolder{
        .folder = store / std::string(show_me_folder_name) / name,
        .drawing = store / "transcripts" / (name + ".drawing.json"),
        .files = files,
    };
}

show_me::State load_show_me_state(ShowMeFolder const& folder) {
    auto& files = files_of(folder);
    show_me::State state;
    if (leads_out(folder)) return state;
    if (auto bytes = files.read(folder.folder / std::string(show_me_state_file))) {
        if (auto read = json::from_text<show_me::State>(*bytes)) state = std::move(*read);
    }
    // A Views entry ends the search for a legacy drawing, so once a takeover is saved the old
    // drawing cannot overwrite a newer view.
    if (state.after_turn.contains(Renderer::Views)) return state;
    auto legacy_bytes = files.read(folder.drawing);
    if (!legacy_bytes) return state;
    auto legacy = json::from_text<Before>(*legacy_bytes);
    if (!legacy || is_blank(legacy->drawing)) return state;
    // The view is written before the state names it: if this write fails, the state stays without
    // a Views entry and the next load tries again.
    if (!write_show_me_file(files, view_path(folder, Renderer::Views), legacy->drawing)) return state;
    state.after_turn[Renderer::Views] = legacy->after_turn;
    // A choice already saved stays: with Page chosen, a takeover adds the Views entry and leaves
    // Page selected.
    if (!state.renderer) state.renderer = Renderer::Views;
    (void)write_show_me_state(folder, state);
    return state;
}

std::expected<void, std::error_code> write_show_me_state(ShowMeFolder const& folder, show_me::State const& state) {
    if (leads_out(folder)) return std::unexpected(link_refused());
    auto text = json::to_text(state);
    if (!text) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return write_show_me_file(files_of(folder), folder.folder / std::string(show_me_state_file), *text);
}

std::optional<StoredView> read_show_me_file(ShowMeFolder const& folder, show_me::State const& state,
                                            Renderer renderer) {
    auto entry = state.after_turn.find(renderer);
    // A view file without a state entry is not returned, even if it lies in the folder.
    if (entry == state.after_turn.end() || leads_out(folder)) return std::nullopt;
    auto text = read_text(files_of(folder), view_path(folder, renderer));
    if (!text) return std::nullopt;
    return StoredView{.text = std::move(*text), .after_turn = entry->second};
}

std::optional<StoredView> read_show_me_view(ShowMeFolder const& folder, Renderer renderer) {
    // std::mutex is not recursive, so the two calls below rely on this lock and must not take it
    // themselves.
    std::lock_guard lock(show_me_store_lock());
    auto const state = load_show_me_state(folder);
    return read_show_me_file(folder, state, renderer);
}

std::optional<std::string> read_show_me_view_of(fs::path const& store, std::string_view id) {
    auto folder = show_me_paths(store, id);
    if (!folder) return std::nullopt;
    auto view = read_show_me_view(*folder, Renderer::Page);
    if (!view) return std::nullopt;
    return std::move(view->text);
}

ShowMeView collect_show_me_view(ShowMeFolder const& folder) {
    std::lock_guard lock(show_me_store_lock());
    auto const state = load_show_me_state(folder);
    ShowMeView view{.renderer = state.renderer, .results = {}, .files = fork_file_paths(folder)};
    for (auto const renderer : {Renderer::Views, Renderer::Page}) {
        if (auto stored = read_show_me_file(folder, state, renderer))
            view.results.emplace(renderer, ShowMeResult{.drawing = std::move(stored->text),
                                                        .after_turn = std::move(stored->after_turn)});
    }
    return view;
}

ForkFile fork_file_of(ShowMeFolder const& folder, Renderer renderer) {
    return ForkFile{.path = folder.folder / std::string(show_me_fork_folder) / std::string(show_me_file_name(renderer)),
                    .renderer = renderer};
}

std::map<Renderer, std::string> fork_file_paths(ShowMeFolder const& folder) {
    std::map<Renderer, std::string> paths;
    for (auto const renderer : {Renderer::Views, Renderer::Page})
        paths.emplace(renderer, to_valid_utf8(fork_file_of(folder, renderer).path.string()));
    return paths;
}

void set_show_me_renderer(ShowMeFolder const& folder, Renderer renderer) {
    std::lock_guard lock(show_me_store_lock());
    // Loads the whole state first, so that changing the choice keeps the recorded turns of both
    // views.
    auto state = load_show_me_state(folder);
    state.renderer = renderer;
    (void)write_show_me_state(folder, state);
}

std::expected<ForkFile, std::error_code> prepare_fork_file(ShowMeFolder const& folder, Renderer renderer) {
    std::lock_guard lock(show_me_store_lock());
    // Must come before the folders are made, because create_directories would follow a link and
    // make the fork folder at its target.
    if (leads_out(folder)) return std::unexpected(link_refused());
    auto fork = fork_file_of(folder, renderer);
    std::error_code error;
    fs::create_directories(fork.path.parent_path(), error);
    if (error) return std::unexpected(error);
    auto const state = load_show_me_state(folder);
    auto& files = files_of(folder);
    if (auto current = read_show_me_file(folder, state, renderer)) {
        if (auto written = files.write_synced(fork.path, current->text); !written)
            return std::unexpected(written.error());
        return fork;
    }
    // With no current view, a leftover scratch file could later be taken in as a fresh drawing. A
    // file that is already absent counts as removed.
    if (auto removed = files.remove(fork.path); !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(removed.error());
    return fork;
}

RedrawReply accept_fork_drawing(ShowMeFolder const& folder, ForkFile const& fork, std::string const& after_turn) {
    if (leads_out(folder)) return redraw_reply::None{};
    auto& files = files_of(folder);
    auto drawing = read_text(files, fork.path);
    // A blank file counts as no drawing, so a fork that empties its scratch file leaves the stored
    // view as it was.
    if (drawing && is_blank(*drawing)) drawing.reset();
    (void)files.remove(fork.path);
    if (!drawing) return redraw_reply::None{};

    std::lock_guard lock(show_me_store_lock());
    auto state = load_show_me_state(folder);
    auto const current = read_show_me_file(folder, state, fork.renderer);
    bool const unchanged = current && current->text == *drawing;
    // If the write fails, the function leaves before touching the state, so the old view keeps its
    // old turn.
    if (!unchanged && !write_show_me_file(files, view_path(folder, fork.renderer), *drawing))
        return redraw_reply::None{};
    // The turn moves on even for identical text: a view from turn t3 redrawn the same after t5 is
    // recorded as t5, and the reply is Unchanged.
    state.after_turn[fork.renderer] = after_turn;
    (void)write_show_me_state(folder, state);
    if (unchanged) return redraw_reply::Unchanged{.unchanged = true, .after_turn = after_turn};
    return redraw_reply::Drawing{.drawing = std::move(*drawing), .after_turn = after_turn, .usage = std::nullopt};
}

std::expected<void, std::error_code> write_show_me_file(StoreFiles& files, fs::path const& path,
                                                       std::string_view bytes) {
    fs::path parent = path.parent_path();
    // A bare name such as page.html has an empty parent, which here means the current directory.
    if (parent.empty()) parent = ".";
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(error);
    std::string const name = path.filename().string();
    std::string const shown = is_valid_utf8(name) ? name : std::string("file");
    // The temporary file sits in the target's own folder so that the rename stays within one file
    // system and replaces the old file in one step. The random id keeps two writers of the same
    // name apart.
    fs::path const temporary = parent / ("." + shown + ".tmp-" + new_random_id());
    if (auto written = files.write_synced(temporary, bytes); !written) {
        // A write cut short may leave part of the file behind.
        (void)files.remove(temporary);
        return std::unexpected(written.error());
    }
    if (auto renamed = files.rename(temporary, path); !renamed) {
        (void)files.remove(temporary);
        return std::unexpected(renamed.error());
    }
    return {};
}

}  // namespace corvane
