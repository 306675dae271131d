/*
 * Decides whether downloaded bytes may become a VerifiedPackage. verify_package drives the work:
 * verify_minisign checks the bytes and then the trusted comment, signed_version takes the version
 * out of that comment, and the version is held against the offered text and then the running
 * version. The order matters, because the comment can be relied on only once both signatures have
 * checked under the same key. The first step to fail ends the work with a SignatureError that
 * gives the reason.
 */
#include "shell/updater/updater_signature.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

namespace corvane::shell {

namespace {

bool init_sodium() {
    // sodium_init gives 0 on the first start and 1 when the library is already started, so only a
    // negative value is a failure. The static makes this run once, even with several threads
    // calling, and a failure is kept for the rest of the process.
    static bool const ok = sodium_init() >= 0;
    return ok;
}

// Takes LF and CRLF endings and drops empty lines at the end, so "a\nb" and "a\nb\n" both give two
// lines. Empty lines further up are kept and count towards the totals the callers test. The lines
// point into the text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto const at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::unexpected<SignatureError> fail(SignatureError::Kind kind) { return std::unexpected(SignatureError{kind}); }

}  // namespace

std::string_view SignatureError::message() const {
    switch (kind) {
        case Kind::Unavailable: return "libsodium did not start";
        case Kind::BadKey: return "not a minisign public key";
        case Kind::NotASignature: return "not a minisign signature";
        case Kind::KeyIdDiffers: return "the key id differs";
        case Kind::UnknownAlgorithm: return "unknown signature algorithm";
        case Kind::Mismatch: return "the signature does not match";
        case Kind::CommentMismatch: return "the trusted comment's signature does not match";
        case Kind::NoSignedVersion: return "the trusted comment names no version";
        case Kind::VersionDiffers: return "the signed version is not the offered one";
        case Kind::NotNewer: return "the signed version is not newer than the running one";
    }
    return "not a minisign signature";
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters give at most three bytes, so the text's own length is room enough; the
    // resize below cuts the result to its real length.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, libsodium fails unless it can use up the
    // whole text, so a stray newline or missing padding gives none.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::expected<MinisignKey, SignatureError> MinisignKey::from_setting(std::string_view setting) {
    if (!init_sodium()) return fail(SignatureError::Kind::Unavailable);
    auto text = decode_base64(setting);
    if (!text) return fail(SignatureError::Kind::BadKey);
    auto lines = lines_of(*text);
    if (lines.size() != 2) return fail(SignatureError::Kind::BadKey);
    auto raw = decode_base64(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
    // 2 and 10 below. The key's mark is "Ed" whichever form the signatures take.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail(SignatureError::Kind::BadKey);
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

std::expected<std::string, SignatureError> verify_minisign(MinisignKey const& key, std::string_view signature_file,
                                                           std::string_view message) {
    if (!init_sodium()) return fail(SignatureError::Kind::Unavailable);
    auto lines = lines_of(signature_file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. No signature covers the first, so nothing but its prefix is looked at.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: "))
        return fail(SignatureError::Kind::NotASignature);
    auto raw = decode_base64(lines[1]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature itself.
    if (!raw || raw->size() != 74) return fail(SignatureError::Kind::NotASignature);
    auto const* bytes = reinterpret_cast<unsigned char const*>(raw->data());
    std::string_view const algorithm = std::string_view(*raw).substr(0, 2);
    // The id is plain data and proves nothing when it matches. Testing it first tells a package
    // signed with another key from one whose bytes were altered.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes + 2)) return fail(SignatureError::Kind::KeyIdDiffers);
    unsigned char const* signature = bytes + 10;
    int verified = -1;
    if (algorithm == "ED") {
        // The maximum is 64 bytes, the length of BLAKE2b-512; a shorter hash would not match what
        // was signed.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.public_key.data());
    } else if (algorithm == "Ed") {
        verified = crypto_sign_verify_detached(signature, reinterpret_cast<unsigned char const*>(message.data()),
                                               message.size(), key.public_key.data());
    } else {
        return fail(SignatureError::Kind::UnknownAlgorithm);
    }
    if (verified != 0) return fail(SignatureError::Kind::Mismatch);
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return fail(SignatureError::Kind::NotASignature);
    std::string_view const comment = lines[2].substr(std::string_view("trusted comment: ").size());
    // What is signed is the 64 signature bytes followed by the comment without its "trusted
    // comment: " prefix. Since the signature is part of it, a comment moved over from another
    // package's file fails here, even under the same key.
    std::string signed_part(reinterpret_cast<char const*>(signature), 64);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
                                    reinterpret_cast<unsigned char const*>(signed_part.data()), signed_part.size(),
                                    key.public_key.data()) != 0)
        return fail(SignatureError::Kind::CommentMismatch);
    return std::string(comment);
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    if (!trusted_comment.starts_with(signed_version_prefix)) return std::nullopt;
    // The rest has to be a version to its last character: "corvane 0.2.0" gives "0.2.0", while
    // "corvane 0.2.0 beta" gives none.
    std::string_view const version = trusted_comment.substr(signed_version_prefix.size());
    if (!SemVer::parse(version)) return std::nullopt;
    return std::string(version);
}

std::expected<VerifiedPackage, SignatureError> verify_package(MinisignKey const& key, std::string_view signature_file,
                                                              std::string bytes, std::string_view offered_version,
                                                              SemVer const& running) {
    // The bytes are only viewed here and are moved into the result at the end, so the content that
    // was checked is the content handed on, without a second copy of a large package.
    auto comment = verify_minisign(key, signature_file, bytes);
    if (!comment) return std::unexpected(comment.error());
    auto version = signed_version(*comment);
    if (!version) return fail(SignatureError::Kind::NoSignedVersion);
    // The text itself, not only its precedence: "0.2.0+a" and "0.2.0+b" are different packages.
    if (*version != offered_version) return fail(SignatureError::Kind::VersionDiffers);
    // This parse cannot fail, since signed_version has already accepted the same text. With 0.2.0
    // running, 0.2.0+b is equal and 0.2.0-rc.1 is lower, so both are refused, while 0.2.1-rc.1
    // passes.
    if (!(*SemVer::parse(*version) > running)) return fail(SignatureError::Kind::NotNewer);
    return VerifiedPackage(std::move(*version), std::move(bytes));
}

}  // namespace corvane::shell
