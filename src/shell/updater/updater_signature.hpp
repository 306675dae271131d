#pragma once
// The package's signature: minisign (Ed25519, its BLAKE2b-512 prehashed form "ED" and the legacy
// "Ed"), and what the signature binds. The trusted comment, which the global signature covers,
// must be exactly "corvane {version}"; that signed version must equal the manifest's and be
// strictly greater than the running one. Only `verify_package` makes a `VerifiedPackage`, the one
// thing the installer takes.
//
//   auto key = TRY(MinisignKey::from_setting(settings.public_key));
//   auto package = TRY(verify_package(key, signature_file, std::move(bytes), manifest.version, running));

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/updater_manifest.hpp"

namespace corvane::shell {

// The trusted comment names the package's version in this form: "corvane 0.2.0".
inline constexpr std::string_view signed_version_prefix = "corvane ";

struct SignatureError {
    enum class Kind : std::uint8_t {
        Unavailable,        // libsodium did not start
        BadKey,             // the build's key setting
        NotASignature,
        KeyIdDiffers,
        UnknownAlgorithm,
        Mismatch,           // the signature over the bytes
        CommentMismatch,    // the global signature over the trusted comment
        NoSignedVersion,    // the trusted comment does not name a version
        VersionDiffers,     // the signed version is not the manifest's
        NotNewer,           // the signed version is not greater than the running one
    };
    Kind kind;
    [[nodiscard]] std::string_view message() const;
};

// A minisign public key: its id and its Ed25519 key.
struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    // From the build's setting: Base64 of the public key file's text (comment line, key line).
    [[nodiscard]] static std::expected<MinisignKey, SignatureError> from_setting(std::string_view setting);
};

// Checks a minisign signature (the signature file's text) of `message`: the key id, the
// signature by its algorithm ("ED": over the BLAKE2b-512 of the message; "Ed": over the message),
// then the global signature over the signature and the trusted comment. Gives the trusted comment.
[[nodiscard]] std::expected<std::string, SignatureError> verify_minisign(MinisignKey const& key,
                                                                         std::string_view signature_file,
                                                                         std::string_view message);

// The version a trusted comment names ("corvane {version}"), when it names one.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

// Package bytes whose signature checked and whose signed version is the one to install.
class VerifiedPackage {
public:
    [[nodiscard]] std::string const& version() const { return m_version; }
    [[nodiscard]] std::string const& bytes() const { return m_bytes; }

private:
    VerifiedPackage(std::string version, std::string bytes) : m_version(std::move(version)), m_bytes(std::move(bytes)) {}
    friend std::expected<VerifiedPackage, SignatureError> verify_package(MinisignKey const&, std::string_view,
                                                                         std::string, std::string_view,
                                                                         SemVer const&);
    std::string m_version;
    std::string m_bytes;
};

// The package as the manifest offered it (`signature_file` decoded from its Base64): its signature
// checks, it is signed for `offered_version`, and that version is greater than `running`.
[[nodiscard]] std::expected<VerifiedPackage, SignatureError> verify_package(MinisignKey const& key,
                                                                            std::string_view signature_file,
                                                                            std::string bytes,
                                                                            std::string_view offered_version,
                                                                            SemVer const& running);

// Standard Base64 to bytes; none when the text is not Base64.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace corvane::shell
