/*
 * Makes the folder with mkdtemp and builds every later path on its canonical form. Destruction
 * first reopens permissions from the top down, then removes the tree.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane::tests {

namespace fs = std::filesystem;

TempFolder::TempFolder(std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so it needs this writable string, which then holds
    // the real name.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    m_path = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A folder without read, write or search permission for its owner cannot be emptied.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(m_path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Both calls follow links, so a link is skipped lest its target outside the folder be
        // changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(m_path, ignored);
}

fs::path TempFolder::write(fs::path const& relative, std::string_view text, fs::perms mode) const {
    fs::path const file = m_path / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // Set after writing, so a read-only mode does not block the stream and the umask does not
    // narrow the result.
    fs::permissions(file, mode);
    return file;
}

}  // namespace corvane::tests
