/*
 * Finds an update, downloads and verifies its package, holds it in memory, and installs it when
 * the person restarts or the program exits. A check reads the manifest through HttpClient,
 * compares versions as SemVer values and passes the downloaded bytes to verify_minisign; only
 * bytes that pass become m_ready. Installing moves m_ready out and hands it to install_package.
 * m_mutex guards the state that checks, notices and installs share. It is not recursive, so it is
 * released before publish, dialogs, transfers and unpacking.
 */
#include "shell/updater.hpp"

#include <charconv>
#include <fstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "json/json.hpp"
#include "platform/window/reply.hpp"
#include "util/run_captured.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

// Reads a whole decimal number or nothing: "0" and "10" pass, while "", "01", "+1", "1a" and a
// value above the 64-bit range give nullopt. Comparing `end` with the end of the text is what
// refuses "1a", since from_chars by itself stops quietly at the first non-digit.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The check is spelled out in ASCII ranges, so the locale has no say in it. Since "/" is refused
// here and in the numeric parts, a parsed version holds no path separator; install_package relies
// on that.
bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char const c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty text gives one empty piece.
// Callers count on this to refuse stray separators. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto const at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// Strict decoding: with no ignore set and no end pointer, a line break, a space or trailing text
// makes the whole call fail.
std::optional<std::string> base64(std::string_view text) {
    // Decoding turns four characters into at most three bytes, so a buffer as long as the input is
    // large enough; it is cut to the real length afterwards.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

bool init_sodium() {
    // The static runs sodium_init once, even with several threads arriving together. A result of 1
    // means the library was already started, so only a negative value is a failure.
    static bool const ok = sodium_init() >= 0;
    return ok;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Empty lines between others stay in the list, so callers can address lines by fixed
        // index; only those at the end are dropped, which makes a final line break harmless to the
        // line counts.
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    // Build metadata is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
    // must not start a pre-release. It is checked but not stored, so it has no part in ordering.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer out;
    // Only the first dash separates; later ones belong to the identifiers. "1.0.0-rc-1.2" gives
    // the identifiers "rc-1" and "2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            bool const numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
            // number() also fails on overflow, so an all-digit identifier that is accepted here
            // always has a 64-bit value when operator<=> reads it again.
            if (numeric && !number(id)) return std::nullopt;  // no leading zeros
            out.prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

// Orders, for example, 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.2 < 1.0.0-beta.10 < 1.0.0.
// Versions that differ only in build metadata compare equal, so neither is an update of the other.
std::strong_ordering operator<=>(SemVer const& a, SemVer const& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A version with a pre-release is lower than the same version without.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty()) return std::strong_ordering::equal;
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        // Identifiers are stored as text and read as numbers here. Two numbers compare by value,
        // which puts 2 before 10; as text, "10" would come first.
        auto nx = number(x), ny = number(y);
        if (nx && ny) {
            if (auto c = *nx <=> *ny; c != 0) return c;
        } else if (nx || ny) {
            return nx ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric ids are lower
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // The shared identifiers are all equal at this point, so the longer list is the higher
    // version: "alpha.1" is above "alpha".
    return a.prerelease.size() <=> b.prerelease.size();
}

// Decodes twice: the setting is Base64 of a two-line text, whose second line is again Base64. The
// first line, a comment, is not examined.
std::expected<MinisignKey, std::string> MinisignKey::from_setting(std::string_view setting) {
    auto text = base64(setting);
    if (!text) return std::unexpected("the public key setting is not Base64");
    auto lines = lines_of(*text);
    if (lines.size() != 2) return std::unexpected("the public key has not two lines");
    auto raw = base64(lines[1]);
    // 42 bytes are the two letters "Ed", 8 bytes of key id and 32 bytes of Ed25519 key, which
    // explains the offsets 2 and 10 in the copies below.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected("not a minisign public key");
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

// Succeeds only if both signatures check: the one over the message and the global one, which
// covers the trusted comment. The untrusted comment is covered by neither, so nothing may be
// concluded from its text.
std::expected<void, std::string> verify_minisign(MinisignKey const& key, std::string_view signature_file,
                                                 std::string_view message) {
    if (!init_sodium()) return std::unexpected("libsodium did not start");
    auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected("not a minisign signature");
    auto raw = base64(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. The size is settled before the
    // pointers below are formed; they all point into `raw`, which has to stay alive and unchanged.
    if (!raw || raw->size() != 74) return std::unexpected("not a minisign signature");
    auto const* bytes = reinterpret_cast<unsigned char const*>(raw->data());
    std::string_view const algorithm = std::string_view(*raw).substr(0, 2);
    // Comparing ids gives a clear error for a signature made with another key. The id is no proof
    // by itself; the signature checks below decide.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes + 2)) return std::unexpected("the key id differs");
    unsigned char const* signature = bytes + 10;
    int verified = -1;
    if (algorithm == "ED") {
        // The hash length is part of what was signed: minisign uses the full 64 bytes, and a
        // shorter hash would make valid signatures fail.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<unsigned char const*>(message.data()), message.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(signature, hash, sizeof hash, key.public_key.data());
    } else if (algorithm == "Ed") {
        verified = crypto_sign_verify_detached(signature, reinterpret_cast<unsigned char const*>(message.data()),
                                               message.size(), key.public_key.data());
    } else {
        return std::unexpected("unknown signature algorithm");
    }
    if (verified != 0) return std::unexpected("the signature does not match");
    auto global = base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("no global signature");
    // Rebuilds the exact bytes that the global signature covers: the 64 raw signature bytes, then
    // the comment's text without its "trusted comment: " prefix. Including the prefix or the line
    // ending would make the check fail.
    std::string signed_part(reinterpret_cast<char const*>(signature), 64);
    signed_part += lines[2].substr(std::string_view("trusted comment: ").size());
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
                                    reinterpret_cast<unsigned char const*>(signed_part.data()), signed_part.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected("the trusted comment's signature does not match");
    return {};
}

namespace {

// Ties the manifest's JSON names to members for the JSON reader. Renaming a quoted name changes
// the format that the service has to send.
struct ManifestRecord {
    std::string version;
    std::string url;
    std::string signature;
    static constexpr std::string_view json_name = "UpdateManifest";
    static constexpr auto json_fields = std::tuple{
        json::field("version", &ManifestRecord::version),
        json::field("url", &ManifestRecord::url),
        json::field("signature", &ManifestRecord::signature),
    };
};

}  // namespace

// The three values are passed on as plain text. check_and_download parses the version, decodes the
// signature and uses the address.
std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view text) {
    auto record = json::from_text<ManifestRecord>(text);
    if (!record) return std::unexpected("the manifest does not read");
    return UpdateManifest{std::move(record->version), std::move(record->url), std::move(record->signature)};
}

namespace {

class CurlClient final : public HttpClient {
public:
    // Each call has its own curl handle, so calls share no connection or option state. An answer
    // such as 404 is still a success here, with its status filled in; the caller must check for
    // 200 to 299.
    std::expected<HttpAnswer, std::string> get(std::string const& url, std::string const& accept) override {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return std::unexpected("no HTTP client");
        HttpAnswer answer;
        curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + accept).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvane-desktop-updater");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // The first address may be http, but a redirect is followed only to https, so a redirect
        // cannot lead to an unencrypted address.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // There is no limit on the total time, since a large package may take long on a slow line.
        // A transfer is given up when it stays below 1 byte per second for 60 seconds.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a
        // program with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
        // The plus sign turns the lambda into a plain function pointer, which a variadic C
        // function needs. Returning fewer bytes than were given would make curl abort the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) -> size_t {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        CURLcode const code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        // curl does not copy the header list, so it can be freed only after the transfer has
        // ended.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
        return answer;
    }
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client() { return std::make_unique<CurlClient>(); }

// Prepares the new version fully beside the old ones and switches "current" last, so a failure
// before the switch leaves the link as it was. The caller must have verified the bytes; no
// signature is checked here.
std::expected<void, std::string> install_package(fs::path const& root, std::string const& version,
                                                 std::string const& bytes) {
    auto parsed = SemVer::parse(version);
    if (!parsed) return std::unexpected("not a version");  // also keeps the version a plain folder name
    std::error_code error;
    fs::path const versions = root / "versions";
    fs::create_directories(versions, error);
    if (error) return std::unexpected(error.message());
    fs::path const archive = root / ("package-" + version + ".tar.gz");
    fs::path const unpacking = versions / (version + ".unpacking");
    fs::path const target = versions / version;
    // Clears what an interrupted attempt may have left, so that old files do not mix with the new
    // ones. If that fails, the calls after it overwrite `error`.
    fs::remove_all(unpacking, error);
    fs::create_directories(unpacking, error);
    if (error) return std::unexpected(error.message());
    {
        // The stream lives in its own block so that it is flushed and closed before tar opens the
        // archive.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return std::unexpected("the package could not be written");
    }
    Command tar{.program = "/usr/bin/tar",
                .args = {"-xzf", archive.string(), "-C", unpacking.string(), "--no-same-owner", "--no-overwrite-dir"},
                .working_folder = std::nullopt,
                .environment = {}};
    auto ran = run_captured(tar, std::chrono::minutes(5));
    fs::remove(archive, error);
    // A run without a result and a non-zero exit code end alike: the partly filled folder is
    // removed and no version folder is touched.
    if (!ran || ran->exit_code != 0) {
        fs::remove_all(unpacking, error);
        return std::unexpected("the package did not unpack");
    }
    // A folder cannot be renamed over one that has content, so an earlier copy of the same version
    // has to go first.
    fs::remove_all(target, error);
    fs::rename(unpacking, target, error);
    if (error) return std::unexpected(error.message());
    // The one atomic step: a new link renamed over "current".
    fs::path const link = root / "current";
    // The new link sits beside "current", on the same file system, as rename requires. A leftover
    // "current.new" is removed first because creating a link fails when the name exists.
    fs::path const fresh = root / "current.new";
    fs::remove(fresh, error);
    // The link's target is relative, for example "versions/1.4.0", so it stays valid if the
    // install root is moved as a whole.
    fs::create_directory_symlink(fs::path("versions") / version, fresh, error);
    if (error) return std::unexpected(error.message());
    fs::rename(fresh, link, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::string update_notice_json(std::optional<UpdateNotice> const& notice) {
    if (!notice) return "null";
    // Doubled braces are literal ones in fmt; the result looks like
    // {"version":"1.4.0","downloading":true}. json_quote supplies the quotes around the version.
    return fmt::format(R"({{"version":{},"downloading":{}}})", platform::json_quote(notice->version),
                       notice->downloading ? "true" : "false");
}

Updater::Updater(UpdateSettings settings, std::unique_ptr<HttpClient> http, Hooks hooks, Clock const& clock)
    : m_settings(std::move(settings)), m_http(std::move(http)), m_hooks(std::move(hooks)), m_clock(clock) {}

// A ready package takes precedence over a running download. A download started by a quiet check
// stays hidden until m_announce is set.
std::optional<UpdateNotice> Updater::notice() const {
    std::lock_guard lock(m_mutex);
    if (m_ready) return UpdateNotice{m_ready->version, false};
    if (m_downloading && m_announce) return UpdateNotice{*m_downloading, true};
    return std::nullopt;
}

// Callers must not hold m_mutex: it is locked here and again in notice(). During an install
// nothing is sent, because m_ready has been moved out and the page would be told that the update
// is gone.
void Updater::publish() {
    {
        std::lock_guard lock(m_mutex);
        if (m_installing) return;
    }
    if (m_hooks.publish) m_hooks.publish(notice());
}

void Updater::say(platform::MessageKind kind, std::string title, std::string message) {
    if (!m_hooks.ask) return;
    platform::MessageDialog dialog;
    dialog.kind = kind;
    dialog.title = std::move(title);
    dialog.message = std::move(message);
    dialog.buttons = {"OK"};
    (void)m_hooks.ask(std::move(dialog));
}

// With a minimum of 900 seconds, a call 899 seconds after the last check does nothing and one at
// 900 starts a check. `spawn` is called with m_mutex held and the job locks it too, so `spawn`
// must hand the job to another thread or a later turn. The job keeps `this`, so the Updater must
// outlive it.
void Updater::check_throttled(std::chrono::nanoseconds minimum, std::function<void(std::function<void()>)> const& spawn) {
    std::lock_guard lock(m_mutex);
    auto const now = m_clock.now();
    if (m_last_check && now - *m_last_check < minimum) return;
    // Set before the job starts, so that a second call arriving meanwhile is already throttled.
    m_last_check = now;
    spawn([this] { check_and_download(true); });
}

void Updater::check_and_download(bool quiet) {
    {
        std::lock_guard lock(m_mutex);
        m_last_check = m_clock.now();
    }
    auto check_failed = [&] {
        if (!quiet)
            say(platform::MessageKind::Error, "Couldn't check for updates",
                m_settings.service_host + " didn't answer. Try again in a moment.");
    };
    auto running = SemVer::parse(m_settings.running_version);
    auto key = MinisignKey::from_setting(m_settings.public_key);
    auto manifest_answer = m_http->get(m_settings.endpoint, "application/json");
    if (!running || !key || !manifest_answer || manifest_answer->status < 200 || manifest_answer->status > 299)
        return check_failed();
    auto manifest = read_update_manifest(manifest_answer->body);
    if (!manifest) return check_failed();
    auto offered = SemVer::parse(manifest->version);
    if (!offered) return check_failed();
    // An equal version stops here as well, so the running version is not downloaded again.
    if (*offered <= *running) {
        if (!quiet)
            say(platform::MessageKind::Info, "You're up to date",
                fmt::format("corvane {} is the latest version.", m_settings.running_version));
        return;
    }
    std::string const version = manifest->version;
    {
        std::unique_lock lock(m_mutex);
        if (m_installing || (m_ready && m_ready->version == version)) return;
        // Set even if another call is already downloading this version. That download then becomes
        // visible to the page, and its failure is reported although it began quietly.
        if (!quiet) m_announce = true;
        if (m_downloading == version) {
            // publish() takes the same mutex, so it has to be free by then.
            lock.unlock();
            publish();
            return;
        }
        m_downloading = version;
    }
    publish();

    std::optional<std::string> bytes;
    auto signature = base64(manifest->signature);
    auto package = m_http->get(manifest->url, "application/octet-stream");
    // The bytes are kept only if the signature decodes, the status is a success and
    // verify_minisign accepts them; in every other case `bytes` stays empty and counts as a failed
    // download.
    if (signature && package && package->status >= 200 && package->status <= 299 &&
        verify_minisign(*key, *signature, package->body))
        bytes = std::move(package->body);

    bool announce = false;
    {
        std::lock_guard lock(m_mutex);
        m_downloading.reset();
        // Read and cleared at the end rather than the start, so a person who asked during the
        // download still gets the error dialog, and the next quiet check is silent again.
        announce = std::exchange(m_announce, false);
        // A failed download leaves an earlier ready package in place; a successful one replaces
        // it.
        if (bytes) m_ready = Ready{version, std::move(*bytes)};
    }
    bool const failed = !bytes;
    publish();
    if (failed && announce)
        say(platform::MessageKind::Error, "Couldn't download the update",
            "The download stopped before it finished. Try again in a moment.");
}

void Updater::install_and_relaunch() {
    std::string version;
    {
        std::lock_guard lock(m_mutex);
        if (!m_ready) return;
        // Remembers which version the person is asked about. The lock is not held during the
        // question, so a check can replace m_ready in the meantime; the comparison below then
        // gives up instead of installing a version nobody confirmed.
        version = m_ready->version;
    }
    if (m_hooks.confirm_restart && !m_hooks.confirm_restart()) return;
    std::optional<Ready> taken;
    {
        std::lock_guard lock(m_mutex);
        if (m_installing || !m_ready || m_ready->version != version) return;
        m_installing = true;
        taken = std::move(m_ready);
        // Moving from an optional leaves it engaged with an emptied value, so the reset is needed
        // for m_ready to read as absent.
        m_ready.reset();
    }
    if (install_package(m_settings.install_root, taken->version, taken->bytes)) {
        if (m_hooks.relaunch) m_hooks.relaunch();
        // m_installing stays true after a success, which keeps publish() silent and makes
        // finish_at_exit() return at once.
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // The package was moved out and is not put back, so after a failure a later check has to
        // download it again.
        m_installing = false;
    }
    publish();
    say(platform::MessageKind::Error, "The update didn't install",
        "Download it again from your console at " + m_settings.service_host + "/console.");
}

// Asks nothing and does not relaunch. An install already begun by install_and_relaunch sets
// m_installing, so the two do not unpack at the same time.
void Updater::finish_at_exit() {
    std::optional<Ready> taken;
    {
        std::lock_guard lock(m_mutex);
        if (m_installing || !m_ready) return;
        m_installing = true;
        taken = std::move(m_ready);
        m_ready.reset();
    }
    (void)install_package(m_settings.install_root, taken->version, taken->bytes);
}

}  // namespace corvane::shell
