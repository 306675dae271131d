#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "previews/listeners.hpp"
#include "util/guarded.hpp"
#include "util/utf8.hpp"

namespace corvane::previews {

namespace {

// Device and inode of the opened file; both 0 when they cannot be read.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

struct OutputTail {
    std::string leftover;
    std::vector<FoundPort> found;
    FileIdentity identity{};
    std::uint64_t offset = 0;
    bool carry = false;
};

using TailKey = std::pair<std::string, std::uint32_t>;

Guarded<std::map<TailKey, OutputTail>>& output_tails() {
    static Guarded<std::map<TailKey, OutputTail>> tails;
    return tails;
}

Guarded<std::set<TailKey>>& tails_seen() {
    static Guarded<std::set<TailKey>> seen;
    return seen;
}

FileIdentity identity_of(int fd) {
    struct stat info{};
    if (fstat(fd, &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Opened without blocking: a path swapped for a pipe after the check must not hang the scan.
class File {
public:
    explicit File(std::string const& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int fd() const { return m_fd; }

private:
    int m_fd;
};

FileIdentity identify(std::string const& path) {
    File const file(path);
    return file.fd() < 0 ? FileIdentity{} : identity_of(file.fd());
}

// Up to `limit` bytes from `offset`; nothing when the file cannot be opened or read.
std::optional<std::string> read_from(std::string const& path, std::uint64_t offset, std::size_t limit) {
    File const file(path);
    if (file.fd() < 0) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        auto const n = ::pread(file.fd(), bytes.data() + got, limit - got, static_cast<off_t>(offset + got));
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::optional<std::vector<FoundPort>> read_output_tail(std::filesystem::path const& path, std::uint32_t pid) {
    std::string const name = path.string();
    struct stat info{};
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto const size = static_cast<std::uint64_t>(info.st_size);
    TailKey key{name, pid};
    tails_seen().with_locked([&](auto& seen) { seen.insert(key); });
    std::optional<OutputTail> taken = output_tails().with_locked([&](auto& tails) -> std::optional<OutputTail> {
        auto node = tails.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
    auto const identity = identify(name);
    OutputTail state;
    if (taken && taken->identity == identity && size >= taken->offset) state = std::move(*taken);
    else state.identity = identity;

    if (state.offset < size) {
        auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - state.offset, output_tail_read_limit));
        if (auto bytes = read_from(name, state.offset, wanted)) {
            state.offset += bytes->size();
            std::string text = std::move(state.leftover);
            text += to_valid_utf8(*bytes);
            auto const last_break = text.find_last_of("\r\n");
            std::string_view unfinished = text;
            if (last_break != std::string::npos) {
                merge_found_ports(state.found, classify_listener(state.carry, std::string_view(text).substr(0, last_break)));
                unfinished = std::string_view(text).substr(last_break + 1);
            }
            state.leftover = unfinished.size() <= output_tail_leftover_limit ? std::string(unfinished) : std::string{};
        }
    }

    std::vector<FoundPort> answer = state.found;
    if (!state.leftover.empty()) {
        bool carry = state.carry;
        merge_found_ports(answer, classify_listener(carry, state.leftover));
    }
    output_tails().with_locked([&](auto& tails) { tails.insert_or_assign(std::move(key), std::move(state)); });
    return answer;
}

void prune_output_tails() {
    auto const seen = tails_seen().with_locked([](auto& keys) { return std::exchange(keys, {}); });
    output_tails().with_locked([&](auto& tails) { std::erase_if(tails, [&](auto const& entry) { return !seen.contains(entry.first); }); });
}

std::size_t output_tail_count() {
    return output_tails().with_locked([](auto const& tails) { return tails.size(); });
}

}  // namespace corvane::previews
