#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json {

// Bump allocator for buffered values; memory is given back all at once, or
// back to a mark.
class Arena {
public:
    Arena() = default;
    Arena(Arena const&) = delete;
    Arena& operator=(Arena const&) = delete;
    Arena(Arena&&) noexcept = default;
    Arena& operator=(Arena&&) noexcept = default;

    void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
        std::size_t offset = (m_used + align - 1) & ~(align - 1);
        if (m_block == m_blocks.size() || offset + size > m_blocks[m_block].size)
            return allocate_slow(size, align);
        m_used = offset + size;
        return m_blocks[m_block].data.get() + offset;
    }
    template <class T>
    T* make_array(std::size_t count) {
        return static_cast<T*>(allocate(sizeof(T) * (count ? count : 1), alignof(T)));
    }
    std::string_view copy(std::string_view text) {
        if (text.empty())
            return {};
        char* p = static_cast<char*>(allocate(text.size(), 1));
        std::memcpy(p, text.data(), text.size());
        return {p, text.size()};
    }

    // Gives back the last `bytes` of the latest allocation (it asked for more than it used).
    void give_back(std::size_t bytes) { m_used -= bytes; }

    struct Mark {
        std::size_t block = 0;
        std::size_t used = 0;
    };
    [[nodiscard]] Mark mark() const { return {m_block, m_used}; }
    // Forgets everything allocated since the mark; the blocks stay for reuse.
    void release(Mark mark) {
        m_block = mark.block;
        m_used = mark.used;
    }

private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
    };
    void* allocate_slow(std::size_t size, std::size_t align);

    std::vector<Block> m_blocks;
    std::size_t m_block = 0;  // index of the block in use (== size when none)
    std::size_t m_used = 0;   // bytes used in that block
};

struct BufferedMember;

// One JSON value held in memory: objects keep their members in document
// order, repeated keys included. Strings refer to the JSON text they were read
// from, or to the arena when they held escapes; both must outlive the value.
struct BufferedValue {
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint32_t size = 0;  // string length, element or member count (texts are far below 4 GiB)
    union {
        std::uint64_t u64;
        std::int64_t i64;
        double f64;
        char const* chars;
        BufferedValue const* elements;
        BufferedMember const* members;
    };

    BufferedValue() : u64(0) {}

    [[nodiscard]] bool is_null() const { return kind == Kind::Null; }
    [[nodiscard]] bool is_string() const { return kind == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind == Kind::Object; }
    [[nodiscard]] std::string_view string() const { return {chars, size}; }
    [[nodiscard]] std::span<BufferedValue const> array() const { return {elements, size}; }
    [[nodiscard]] std::span<BufferedMember const> object() const;
};

struct BufferedMember {
    std::string_view key;
    BufferedValue value;
};

inline std::span<BufferedMember const> BufferedValue::object() const { return {members, size}; }

// "null", "boolean `true`", "integer `5`", "sequence", ...: how a read error
// names the value it met.
[[nodiscard]] std::string describe(BufferedValue const& value);

}  // namespace corvane::json
