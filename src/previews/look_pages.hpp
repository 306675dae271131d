#pragma once
// The pages look windows load, by id, for as long as a look runs. The page scheme's server reads
// them under "/look/{id}"; `open_look_window` is the only writer.
//
//   std::string const id = register_look_page(html);
//   ScopeExit const remove_page([&] { look_pages().remove(id); });    // removed again on every way out
//   serve: look_pages().page(id)

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

// Page id (16 hexadecimal digits) -> page text. Each operation holds the lock for one insert,
// lookup or removal only.
class LookPages {
public:
    // Stores a copy under a new id and gives the id.
    [[nodiscard]] std::string register_page(std::string html);
    // Stores the page under `id`, replacing what was there.
    void set(std::string const& id, std::string html);
    // Never fails; an unknown id changes nothing.
    void remove(std::string const& id);
    [[nodiscard]] std::optional<std::string> page(std::string const& id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
};

// The program's one registry, made on first use.
[[nodiscard]] LookPages& look_pages();
// Registers a page with the program's registry and gives its id.
[[nodiscard]] std::string register_look_page(std::string html);

}  // namespace corvane
