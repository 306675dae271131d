/*
 * Keeps page texts in a map by id behind one mutex, with a shared registry for the program.
 */
#include "previews/look_pages.hpp"

#include "util/ids.hpp"

namespace corvane {

// `set` takes the mutex itself and it is not recursive, so it must not be held here.
std::string LookPages::register_page(std::string html) {
    std::string id = new_random_id();
    set(id, std::move(html));
    return id;
}

void LookPages::set(std::string const& id, std::string html) {
    std::lock_guard lock(m_mutex);
    m_pages[id] = std::move(html);
}

void LookPages::remove(std::string const& id) {
    std::lock_guard lock(m_mutex);
    m_pages.erase(id);
}

std::optional<std::string> LookPages::page(std::string const& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pages.find(id);
    if (it == m_pages.end()) return std::nullopt;
    // The copy is made under the lock, so later changes do not reach it.
    return it->second;
}

LookPages& look_pages() {
    static LookPages pages;
    return pages;
}

std::string register_look_page(std::string html) { return look_pages().register_page(std::move(html)); }

}  // namespace corvane
