#pragma once
// A process-wide answer per program file, kept while the file is unchanged:
//   static ProgramCache<VersionTriple> versions;
//   auto const key = program_key(path);
//   if (auto hit = versions.find(key)) return hit;
//   auto answer = run_it();                       // never under the cache's lock
//   if (answer) versions.store(key, *answer);     // kept only when the modification time was read

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane {

struct ProgramKey {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> modified;  // none: it could not be read
};

[[nodiscard]] inline ProgramKey program_key(std::filesystem::path const& program) {
    std::error_code error;
    auto const modified = std::filesystem::last_write_time(program, error);
    if (error) return {.path = program, .modified = std::nullopt};
    return {.path = program, .modified = modified};
}

template <typename Answer>
class ProgramCache {
public:
    [[nodiscard]] std::optional<Answer> find(ProgramKey const& key) const {
        if (!key.modified) return std::nullopt;
        std::scoped_lock const lock(m_mutex);
        auto const found = m_answers.find({key.path, *key.modified});
        if (found == m_answers.end()) return std::nullopt;
        return found->second;
    }
    // A later store for the same key replaces the earlier one; nothing is kept without a time.
    void store(ProgramKey const& key, Answer answer) {
        if (!key.modified) return;
        std::scoped_lock const lock(m_mutex);
        m_answers.insert_or_assign({key.path, *key.modified}, std::move(answer));
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<std::filesystem::path, std::filesystem::file_time_type>, Answer> m_answers;
};

}  // namespace corvane
