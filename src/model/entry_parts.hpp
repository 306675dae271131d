#pragma once

// The parts that transcript entries hold: the other side of a message between peers, images that
// go with a message, the files a tool call changed, the ending of an agent's turn, and the detail
// of one tool call that the page asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// The other side of a Sent, Received or Report entry. Tagged by "kind"; the alternatives keep
// this declaration order, which is also their number.
struct Peer {
    struct Main {
        bool operator==(Main const&) const = default;
    };
    struct Subagent {
        std::string subagent_id;
        bool operator==(Subagent const&) const = default;
    };
    struct Other {
        std::string name;
        bool operator==(Other const&) const = default;
    };
    struct Session {
        std::optional<std::string> name;
        bool operator==(Session const&) const = default;
    };
    struct SideChat {
        bool operator==(SideChat const&) const = default;
    };
    struct TheSession {
        bool operator==(TheSession const&) const = default;
    };

    using Kind = std::variant<Main, Subagent, Other, Session, SideChat, TheSession>;
    Kind kind;

    bool operator==(Peer const&) const = default;
};

// An image that goes with a message. `id` names the copy in the session store's image folder
// (the SHA-256 of its bytes, empty when not kept yet); `data` carries the bytes in base64 where
// the image travels with them.
struct MessageImage {
    std::string id;
    std::string mime_type;
    std::optional<std::string> data;

    bool operator==(MessageImage const&) const = default;
};

// An image file that an agent's message named by its path, with the id of the kept copy.
struct NamedImage {
    std::string path;
    std::string id;
    std::string mime_type;

    bool operator==(NamedImage const&) const = default;
};

// One file that a tool call changed; the line counts are absent when not known.
struct FileChange {
    std::string path;
    std::optional<std::uint32_t> added;
    std::optional<std::uint32_t> removed;
    bool deleted = false;

    bool operator==(FileChange const&) const = default;
};

// Where the turn's ending stands in a message, by line numbers counted from 0. `from` and `to`
// are absent when the ending is the marked line alone.
struct Ending {
    std::uint64_t at = 0;
    std::string line;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;

    bool operator==(Ending const&) const = default;
};

// One part of a tool call's input, as the call-detail answer shows it. Written only.
struct CallDetailItem {
    std::string key;
    std::optional<std::string> value;
    std::uint64_t more = 0;
    bool image = false;
    std::vector<CallDetailItem> nested;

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

    bool operator==(CallDetail const&) const = default;
};

}  // namespace corvane
