#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// Why a text is not an absolute URL. The texts are fixed (the readers of URL lists quote them).
struct UrlError {
    enum class Kind : std::uint8_t {
        RelativeWithoutBase,
        EmptyHost,
        InvalidPort,
        InvalidIpv4,
        InvalidIpv6,
        InvalidDomainCharacter,
        InternationalDomain,
        TooLong,
    };
    Kind kind;

    [[nodiscard]] std::string_view message() const;
    bool operator==(UrlError const&) const = default;
};

}  // namespace corvane
