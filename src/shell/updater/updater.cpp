/*
 * Runs the update from check to install, keeping a package only in its verified form. check()
 * turns the manifest into an Offer, and check_and_download() fetches that offer's package, has it
 * verified and stores it as m_ready. install_and_relaunch() and finish_at_exit() each move m_ready
 * out under m_mutex and set m_installing, so one package is not installed twice. The mutex is
 * released before requests, dialogs, publishing and installing, as several of those paths lock it
 * again.
 */
#include "shell/updater/updater.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "util/log_lines.hpp"

namespace corvane::shell {

namespace {

// The page's form of the notice, written by the record engine.
struct NoticeRecord {
    std::string version;
    bool downloading = false;
    static constexpr std::string_view json_name = "UpdateNotice";
    // The quoted names are the keys the page reads, so they must stay as they are even if the
    // members are renamed.
    static constexpr auto json_fields = std::tuple{
        json::field("version", &NoticeRecord::version),
        json::field("downloading", &NoticeRecord::downloading),
    };
};

}  // namespace

std::string update_notice_json(std::optional<UpdateNotice> const& notice) {
    // The optional itself goes to the writer, so having no notice is written by the same path as
    // having one.
    std::optional<NoticeRecord> record;
    if (notice) record = NoticeRecord{notice->version, notice->downloading};
    auto text = json::to_text(record);
    // The version is a checked semantic version (ASCII), so writing cannot fail; null if it did.
    return text ? std::move(*text) : std::string("null");
}

Updater::Updater(UpdateSettings settings, std::unique_ptr<HttpClient> http, Hooks hooks, Clock const& clock)
    : m_settings(std::move(settings)), m_http(std::move(http)), m_hooks(std::move(hooks)), m_clock(clock) {}

// With 1.4.0 ready and 1.5.0 downloading, the answer is 1.4.0 with `downloading` false. A download
// alone shows up only once a check that was not quiet has set m_announce.
std::optional<UpdateNotice> Updater::notice() const {
    std::lock_guard lock(m_mutex);
    if (m_ready) return UpdateNotice{m_ready->version(), false};
    if (m_downloading && m_announce) return UpdateNotice{*m_downloading, true};
    return std::nullopt;
}

void Updater::publish() {
    {
        std::lock_guard lock(m_mutex);
        // While installing, m_ready is already empty, and a notice sent now would make the update
        // vanish from the page.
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

void Updater::check_throttled(std::chrono::nanoseconds minimum, std::function<void(std::function<void()>)> const& spawn) {
    std::lock_guard lock(m_mutex);
    auto const now = m_clock.now();
    if (m_last_check && now - *m_last_check < minimum) return;
    m_last_check = now;
    // The mutex is still held here, and check_and_download() begins by locking it. Running the job
    // directly inside `spawn` would therefore block forever; it has to run elsewhere or later,
    // while this Updater still exists.
    spawn([this] { check_and_download(true); });
}

// Has three outcomes: an error if the check could not be made, an empty optional if nothing newer
// is offered, and otherwise an Offer. It touches no guarded state and so needs no lock.
std::expected<std::optional<Updater::Offer>, Updater::CheckFailed> Updater::check() {
    auto answer = m_http->get(HttpGet{m_settings.endpoint, "application/json"});
    if (!answer || answer->status < 200 || answer->status > 299) return std::unexpected(CheckFailed::NoAnswer);
    auto running = SemVer::parse(m_settings.running_version);
    auto key = MinisignKey::from_setting(m_settings.public_key);
    if (!running || !key) return std::unexpected(CheckFailed::Settings);
    auto manifest = read_update_manifest(answer->body);
    if (!manifest) return std::unexpected(CheckFailed::Manifest);
    if (*SemVer::parse(manifest->version) <= *running) return std::nullopt;
    // The parsed running version and the key travel with the offer, so verifying the package later
    // uses the same values as this check.
    return Offer{std::move(*manifest), std::move(*running), *key};
}

void Updater::check_and_download(bool quiet) {
    {
        std::lock_guard lock(m_mutex);
        // Checks the person starts count too, so a throttled check does not follow right after
        // one.
        m_last_check = m_clock.now();
    }
    auto offer = check();
    // Why the check failed is not shown: the person can only try again.
    if (!offer) {
        if (!quiet)
            say(platform::MessageKind::Error, "Couldn't check for updates",
                m_settings.service_host + " didn't answer. Try again in a moment.");
        return;
    }
    // The outer value says the check worked; the inner optional is empty when the offered version
    // is equal to or lower than the running one.
    if (!*offer) {
        if (!quiet)
            say(platform::MessageKind::Info, "You're up to date",
                fmt::format("corvane {} is the latest version.", m_settings.running_version));
        return;
    }
    std::string const version = (*offer)->manifest.version;
    {
        std::unique_lock lock(m_mutex);
        if (m_installing || (m_ready && m_ready->version() == version)) return;
        if (!quiet) m_announce = true;
        // Another call is already fetching this version. This one only makes that download
        // visible, if it was asked to, and leaves the result to the other call.
        if (m_downloading == version) {
            lock.unlock();
            publish();
            return;
        }
        m_downloading = version;
    }
    publish();

    // The download and what its signature binds; why either failed is not shown.
    std::optional<VerifiedPackage> verified;
    auto const& manifest = (*offer)->manifest;
    // A signature that does not decode or a download that fails leaves `verified` empty without a
    // log line; only a refusal by verify_package is logged.
    if (auto signature = decode_base64(manifest.signature)) {
        if (auto bytes = download_package(*m_http, manifest.url, m_settings.package_addresses)) {
            auto package = verify_package((*offer)->key, *signature, std::move(*bytes), version, (*offer)->running);
            if (package)
                verified = std::move(*package);
            else
                // Not shown to the person, who can do nothing about it; a package signed for another
                // version than the one offered must still not pass unseen.
                log_line(fmt::format("[update] the package offered as {} was refused: {}", version,
                                     package.error().message()));
        }
    }

    bool announce = false;
    // Fixed before `verified` is moved from, because the dialog below needs the outcome after the
    // lock is released.
    bool const failed = !verified;
    {
        std::lock_guard lock(m_mutex);
        m_downloading.reset();
        // Taking the flag and clearing it under the same lock as the result means that a request
        // made during the download is answered by this one and does not carry over to the next.
        announce = std::exchange(m_announce, false);
        if (verified) m_ready = std::move(verified);
    }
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
        version = m_ready->version();
    }
    // The question is asked without the lock, as it may stay open for long. Without a confirm hook
    // the install goes ahead directly.
    if (m_hooks.confirm_restart && !m_hooks.confirm_restart()) return;
    std::optional<VerifiedPackage> taken;
    {
        std::lock_guard lock(m_mutex);
        // The state is checked afresh after the question: another call may have begun installing,
        // or a newer package may have replaced the confirmed one.
        if (m_installing || !m_ready || m_ready->version() != version) return;
        m_installing = true;
        taken = std::move(m_ready);
        m_ready.reset();
    }
    if (install_package(m_settings.install_root, *taken)) {
        if (m_hooks.relaunch) m_hooks.relaunch();
        // Reached after a success if no relaunch hook is set; m_installing stays true, so nothing
        // is installed again at exit.
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_installing = false;
    }
    // Sent only after m_installing is cleared, since publish() would otherwise stay silent. The
    // page then learns that the package is no longer ready.
    publish();
    say(platform::MessageKind::Error, "The update didn't install",
        "Download it again from your console at " + m_settings.service_host + "/console.");
}

void Updater::finish_at_exit() {
    std::optional<VerifiedPackage> taken;
    {
        std::lock_guard lock(m_mutex);
        if (m_installing || !m_ready) return;
        // Not cleared again, even on failure: from here on later checks stop before downloading
        // and publish() sends nothing.
        m_installing = true;
        taken = std::move(m_ready);
        m_ready.reset();
    }
    // Nothing is shown at exit; one line keeps the failure from passing unseen.
    if (auto installed = install_package(m_settings.install_root, *taken); !installed)
        log_line(fmt::format("[update] the update to {} did not install at exit", taken->version()));
}

}  // namespace corvane::shell
