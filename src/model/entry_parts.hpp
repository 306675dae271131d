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
#include "model/shared_pieces.hpp"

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
using FileChangeList = SharedPieces<FileChange, 32>;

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
