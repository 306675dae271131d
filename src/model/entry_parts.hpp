#pragma once

// The parts that transcript entries hold: the other side of a message between peers, images that
// go with a message, the files a tool call changed, the ending of an agent's turn, and the detail
// of one tool call that the page asks for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace corvane {

namespace peer {
struct Main {
    static constexpr std::string_view json_tag = "main";
    static constexpr std::string_view json_name = "Main";
    bool operator==(Main const&) const = default;
};
struct Subagent {
    std::string subagent_id;

    static constexpr std::string_view json_tag = "subagent";
    static constexpr std::string_view json_name = "Subagent";
    static constexpr auto json_fields = std::tuple{json::field("subagentId", &Subagent::subagent_id)};
    bool operator==(Subagent const&) const = default;
};
struct Other {
    std::string name;

    static constexpr std::string_view json_tag = "other";
    static constexpr std::string_view json_name = "Other";
    static constexpr auto json_fields = std::tuple{json::field("name", &Other::name)};
    bool operator==(Other const&) const = default;
};
struct Session {
    std::optional<std::string> name;  // another session, with its name when known

    static constexpr std::string_view json_tag = "session";
    static constexpr std::string_view json_name = "Session";
    static constexpr auto json_fields =
        std::tuple{json::field("name", &Session::name, json::Presence::OmitWhenAbsent)};
    bool operator==(Session const&) const = default;
};
struct SideChat {
    static constexpr std::string_view json_tag = "side-chat";
    static constexpr std::string_view json_name = "SideChat";
    bool operator==(SideChat const&) const = default;
};
struct TheSession {  // the session itself, as its side chat sees it
    static constexpr std::string_view json_tag = "the-session";
    static constexpr std::string_view json_name = "TheSession";
    bool operator==(TheSession const&) const = default;
};
}  // namespace peer

// The other side of a Sent, Received or Report entry, tagged by "kind".
struct Peer : std::variant<peer::Main, peer::Subagent, peer::Other, peer::Session, peer::SideChat, peer::TheSession> {
    using variant::variant;
    using Main = peer::Main;
    using Subagent = peer::Subagent;
    using Other = peer::Other;
    using Session = peer::Session;
    using SideChat = peer::SideChat;
    using TheSession = peer::TheSession;

    static constexpr std::string_view json_tag_key = "kind";
    static constexpr std::string_view json_name = "Peer";
    static constexpr bool json_number_tags = true;
};

// An image that goes with a message. `id` names the copy in the session store's image folder
// (the SHA-256 of its bytes; empty when not kept yet); `data` carries the bytes in base64 where
// the image travels with them.
struct MessageImage {
    std::string id;
    std::string mime_type;
    std::optional<std::string> data;

    static constexpr std::string_view json_name = "MessageImage";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &MessageImage::id, json::Presence::OmitWhenEmpty),
        json::field("mimeType", &MessageImage::mime_type),
        json::field("data", &MessageImage::data, json::Presence::OmitWhenAbsent),
    };
    bool operator==(MessageImage const&) const = default;
};

// An image file that an agent's message named by its path, with the id of the kept copy.
struct NamedImage {
    std::string path;
    std::string id;
    std::string mime_type;

    static constexpr std::string_view json_name = "NamedImage";
    static constexpr auto json_fields = std::tuple{
        json::field("path", &NamedImage::path),
        json::field("id", &NamedImage::id),
        json::field("mimeType", &NamedImage::mime_type),
    };
    bool operator==(NamedImage const&) const = default;
};

// One file that a tool call changed; the line counts are absent when not known.
struct FileChange {
    std::string path;
    std::optional<std::uint32_t> added;
    std::optional<std::uint32_t> removed;
    bool deleted = false;

    static constexpr std::string_view json_name = "FileChange";
    static constexpr auto json_fields = std::tuple{
        json::field("path", &FileChange::path),
        json::field("added", &FileChange::added, json::Presence::NullWhenAbsent),
        json::field("removed", &FileChange::removed, json::Presence::NullWhenAbsent),
        json::field("deleted", &FileChange::deleted, json::Presence::OmitWhenFalse),
    };
    bool operator==(FileChange const&) const = default;
};

// A list of file changes held in shared pieces that never change once shared: a copy shares them,
// and a change added, replaced or removed copies only the piece it falls in. An Agent call's entry
// lists every file its subagent changed and is offered again at each change inside it, then copied
// for its event and the store: with a plain list each of those copies grew with the whole list.
// Its text and value forms are those of a list of `FileChange`.
class FileChangeList {
    using Piece = std::vector<FileChange>;

public:
    using value_type = FileChange;
    // A piece holds up to twice this many changes before it is split.
    static constexpr std::size_t piece_size = 32;

    class const_iterator {
    public:
        using value_type = FileChange;
        using difference_type = std::ptrdiff_t;
        using reference = FileChange const&;
        using pointer = FileChange const*;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        const_iterator(FileChangeList const* list, std::size_t piece) : m_list(list), m_piece(piece) {}
        reference operator*() const { return (*m_list->m_pieces[m_piece])[m_offset]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++m_offset == m_list->m_pieces[m_piece]->size()) {
                ++m_piece;
                m_offset = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto const was = *this;
            ++*this;
            return was;
        }
        bool operator==(const_iterator const& other) const {
            return m_piece == other.m_piece && m_offset == other.m_offset;
        }

    private:
        FileChangeList const* m_list = nullptr;
        std::size_t m_piece = 0;
        std::size_t m_offset = 0;
    };
    using iterator = const_iterator;

    FileChangeList() = default;
    FileChangeList(std::vector<FileChange> const& changes) {
        for (auto const& change : changes) push_back(change);
    }
    FileChangeList(std::initializer_list<FileChange> changes) {
        for (auto const& change : changes) push_back(change);
    }
    // Takes the changes over without copying them: a list read from text becomes its pieces, each
    // as large as it needs to be (a short list, the common case, is its one piece).
    explicit FileChangeList(std::vector<FileChange>&& changes) : m_size(changes.size()) {
        if (changes.size() <= piece_size) {
            if (!changes.empty()) m_pieces.push_back(std::make_shared<Piece>(std::move(changes)));
            return;
        }
        m_pieces.reserve((changes.size() + piece_size - 1) / piece_size);
        for (std::size_t from = 0; from < changes.size(); from += piece_size) {
            auto const to = std::min(changes.size(), from + piece_size);
            m_pieces.push_back(std::make_shared<Piece>(
                std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(to))));
        }
    }

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] FileChange const& operator[](std::size_t at) const {
        auto const [piece, offset] = locate(at);
        return (*m_pieces[piece])[offset];
    }
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, m_pieces.size()}; }

    void push_back(FileChange change) {
        if (m_pieces.empty() || m_pieces.back()->size() >= piece_size) {
            auto piece = std::make_shared<Piece>();
            piece->reserve(piece_size);
            m_pieces.push_back(std::move(piece));
        }
        own(m_pieces.back()).push_back(std::move(change));
        ++m_size;
    }
    // Before the change at `at` (at the end when `at` is the size).
    void insert(std::size_t at, FileChange change) {
        if (at >= m_size) {
            push_back(std::move(change));
            return;
        }
        auto const [piece, offset] = locate(at);
        Piece& held = own(m_pieces[piece]);
        held.insert(held.begin() + static_cast<std::ptrdiff_t>(offset), std::move(change));
        ++m_size;
        if (held.size() < 2 * piece_size) return;
        auto second = std::make_shared<Piece>(std::make_move_iterator(held.begin() + piece_size),
                                              std::make_move_iterator(held.end()));
        held.erase(held.begin() + piece_size, held.end());
        m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece) + 1, std::move(second));
    }
    void set(std::size_t at, FileChange change) {
        auto const [piece, offset] = locate(at);
        own(m_pieces[piece])[offset] = std::move(change);
    }
    void erase(std::size_t at) {
        auto const [piece, offset] = locate(at);
        Piece& held = own(m_pieces[piece]);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(offset));
        --m_size;
        if (held.empty()) m_pieces.erase(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece));
    }
    void clear() {
        m_pieces.clear();
        m_size = 0;
    }
    [[nodiscard]] std::vector<FileChange> to_vector() const { return {begin(), end()}; }

    friend bool operator==(FileChangeList const& a, FileChangeList const& b) {
        return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(FileChangeList const& a, std::vector<FileChange> const& b) {
        return a.m_size == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // The piece and place within it of the change at `at` (< size).
    [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t at) const {
        std::size_t piece = 0;
        while (at >= m_pieces[piece]->size()) at -= m_pieces[piece++]->size();
        return {piece, at};
    }
    // The piece, for writing: copied first when another list shares it.
    static Piece& own(std::shared_ptr<Piece const>& piece) {
        if (piece.use_count() != 1) {
            auto copy = std::make_shared<Piece>();
            copy->reserve(std::max(piece->size() + 1, piece_size));
            copy->assign(piece->begin(), piece->end());
            piece = std::move(copy);
        }
        return const_cast<Piece&>(*piece);
    }
    std::vector<std::shared_ptr<Piece const>> m_pieces;  // none empty
    std::size_t m_size = 0;
};

// Where the turn's ending stands in a message, by line numbers counted from 0. `from` and `to`
// are absent when the ending is the marked line alone. Line numbers are named "usize" in read
// errors, unlike other 64-bit counts ("u64").
struct Ending {
    using OptionalUsize = json::OptionalCodec<std::uint64_t, json::UsizeCodec>;

    std::uint64_t at = 0;
    std::string line;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;

    static constexpr std::string_view json_name = "Ending";
    static constexpr auto json_fields = std::tuple{
        json::custom_field<json::UsizeCodec>("at", &Ending::at),
        json::field("line", &Ending::line),
        json::custom_field<OptionalUsize>("from", &Ending::from, json::Presence::OmitWhenAbsent),
        json::custom_field<OptionalUsize>("to", &Ending::to, json::Presence::OmitWhenAbsent),
    };
    bool operator==(Ending const&) const = default;
};

// One part of a tool call's input, as the call-detail answer shows it. Written only.
struct CallDetailItem {
    std::string key;
    std::optional<std::string> value;
    std::uint64_t more = 0;
    bool image = false;
    std::vector<CallDetailItem> nested;

    static constexpr std::string_view json_name = "CallDetailItem";
    static constexpr auto json_fields = std::tuple{
        json::field("key", &CallDetailItem::key),
        json::field("value", &CallDetailItem::value, json::Presence::OmitWhenAbsent),
        json::field("more", &CallDetailItem::more, json::Presence::OmitWhenZero),
        json::field("image", &CallDetailItem::image, json::Presence::OmitWhenFalse),
        json::field("nested", &CallDetailItem::nested, json::Presence::OmitWhenEmpty),
    };
    bool operator==(CallDetailItem const&) const = default;
};

// What one tool call took as input and gave back (the answer of the call-detail command).
// Written only.
struct CallDetail {
    std::vector<CallDetailItem> input;
    std::optional<std::string> answer;  // at most 65,536 bytes of the call's output
    bool image = false;
    bool cut = false;  // the output was longer and was shortened
    bool ended = false;

    static constexpr std::string_view json_name = "CallDetail";
    static constexpr auto json_fields = std::tuple{
        json::field("input", &CallDetail::input),
        json::field("answer", &CallDetail::answer, json::Presence::NullWhenAbsent),
        json::field("image", &CallDetail::image, json::Presence::OmitWhenFalse),
        json::field("cut", &CallDetail::cut, json::Presence::OmitWhenFalse),
        json::field("ended", &CallDetail::ended),
    };
    bool operator==(CallDetail const&) const = default;
};

namespace json {
// Exactly as the list of changes it holds.
template <>
struct Codec<FileChangeList> {
    using List = std::vector<FileChange>;
    static void write(Writer& w, FileChangeList const& v) {
        w.raw('[');
        bool first = true;
        for (auto const& e : v) {
            if (!first) w.raw(',');
            first = false;
            Codec<FileChange>::write(w, e);
        }
        w.raw(']');
    }
    static nlohmann::json to_value(FileChangeList const& v) { return Codec<List>::to_value(v.to_vector()); }
    static bool read(TextReader& r, FileChangeList& out) {
        List list;
        return Codec<List>::read(r, list) && (out = FileChangeList(std::move(list)), true);
    }
    static bool read(BufferedValue const& v, FileChangeList& out, ReadContext& cx) {
        List list;
        return Codec<List>::read(v, list, cx) && (out = FileChangeList(std::move(list)), true);
    }
    static bool read(nlohmann::json const& v, FileChangeList& out, ReadContext& cx) {
        List list;
        return Codec<List>::read(v, list, cx) && (out = FileChangeList(std::move(list)), true);
    }
};
}  // namespace json

}  // namespace corvane
