/*
 * Keeps the process's one table of runs and answers the questions that decide whether a run may
 * start or go on.
 */
#include "previews/show_me_runs.hpp"

#include <algorithm>
#include <utility>

#include "supervisor/supervisor.hpp"

namespace corvane {

Guarded<RedrawTable>& redraw_table() {
    static Guarded<RedrawTable> runs;
    return runs;
}

RedrawKey redraw_key(Supervisor const& supervisor, std::string session_id, Renderer renderer) {
    return RedrawKey{&supervisor, std::move(session_id), renderer};
}

bool redraw_stopped(Supervisor const& supervisor, RedrawEntry const& run) { return run.stop || supervisor.stopping(); }

bool other_session_runs(RedrawTable const& runs, RedrawKey const& key) {
    // Scans all entries: while session s1 runs Page, a Views key for s1 gives true and a Page key
    // gives false.
    return std::any_of(runs.begin(), runs.end(), [&](auto const& run) {
        return run.first.supervisor == key.supervisor && run.first.session_id == key.session_id &&
               run.first.renderer != key.renderer;
    });
}

}  // namespace corvane
