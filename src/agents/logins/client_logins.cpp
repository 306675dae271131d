/*
 * Answers an agent's login requests from one in-memory JSON object per login and copies each
 * change to the key-value store through a single writer thread. A runner's hook comes from
 * login_for_runner, which finds the login through get: first the cache, then the wait after a
 * failed read, then the store. Runners with the same cached login share one locked entry, so a
 * secret stored by one is visible to the others at once. Each change queues the login's whole text
 * on a channel, where the writer can drop older texts that are still waiting.
 */
#include "agents/logins/client_logins.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

// What the agent is told for a request it may not make.
constexpr std::int64_t method_not_found_code = -32601;
constexpr std::string_view method_not_found_text = "Method not found";

acp::HookAnswer method_not_found() {
    return acp::HookAnswer::fail(method_not_found_code, std::string(method_not_found_text));
}

// A missing secret goes out as {"value": null}, a normal answer and not an error.
nlohmann::json value_answer(nlohmann::json value) {
    nlohmann::json result = nlohmann::json::object();
    result["value"] = std::move(value);
    return result;
}

// One runner's side of its login: answers the agent's login requests.
class LoginHook {
public:
    // Without an entry the runner has no login; an entry without a store key is never queued for
    // writing. A server name comes only with a sign-in. The extension is held by reference and
    // must outlive the hook.
    LoginHook(Sender<LoginWriterMessage> writer, std::optional<std::string> store_key,
              std::optional<std::string> server_name, UrlOpener opener, AgentExtension const& extension,
              std::shared_ptr<RunnerLoginFlags> flags, std::shared_ptr<LoginEntry> entry)
        : m_writer(std::move(writer)),
          m_store_key(std::move(store_key)),
          m_server_name(std::move(server_name)),
          m_opener(std::move(opener)),
          m_extension(extension),
          m_flags(std::move(flags)),
          m_entry(std::move(entry)) {}

    acp::HookAnswer answer_login_request(std::string_view method, nlohmann::json const& params) {
        auto const request = m_extension.parse_login_request(method, params);
        // A method that is no login request gets pass, not a failure.
        if (!request) return acp::HookAnswer::pass();
        if (auto const* get = std::get_if<login_request::Get>(&*request)) {
            if (!m_entry) return acp::HookAnswer::answer(value_answer(nullptr));
            // The value is copied out under the lock, because another runner sharing this entry
            // may change it right afterwards.
            nlohmann::json value = m_entry->with_locked([&](nlohmann::json const& login) {
                auto const found = login.find(get->key);
                return found == login.end() ? nlohmann::json(nullptr) : *found;
            });
            return acp::HookAnswer::answer(value_answer(std::move(value)));
        }
        if (auto const* store = std::get_if<login_request::Store>(&*request)) {
            // Without a login nothing is kept, so the flag stays unset although the agent still
            // gets its normal answer.
            if (m_entry) m_flags->stored_since_open = true;
            change([&](nlohmann::json& login) { login[store->key] = store->value; });
            return acp::HookAnswer::answer(nlohmann::json::object());
        }
        if (auto const* remove = std::get_if<login_request::Delete>(&*request)) {
            // Erasing a key that is not there changes nothing, but the login's text is queued all
            // the same.
            change([&](nlohmann::json& login) { login.erase(remove->key); });
            return acp::HookAnswer::answer(nlohmann::json::object());
        }
        if (auto const* open = std::get_if<login_request::OpenUrl>(&*request)) {
            // Only the sign-in this runner was started for may open the browser, and only for its server.
            if (!m_server_name || *m_server_name != open->server_name) return method_not_found();
            // Cleared before the address is opened: a secret stored as soon as the browser returns
            // must not have its mark wiped by a late reset.
            m_flags->stored_since_open = false;
            if (m_opener) m_opener(open->url);
            nlohmann::json result = nlohmann::json::object();
            result["success"] = true;
            return acp::HookAnswer::answer(std::move(result));
        }
        // Only a malformed request leaves a mark; the refusal the agent sees is the same as for a
        // disallowed address.
        if (std::holds_alternative<login_request::Malformed>(*request)) m_flags->odd_request = true;
        return method_not_found();
    }

private:
    // Applies the change and, for a login kept in the keychain, queues the whole login's text while
    // still holding its lock, so writes of one login reach the writer in the order of their changes.
    template <typename Change>
    void change(Change&& apply) {
        if (!m_entry) return;
        m_entry->with_locked([&](nlohmann::json& login) {
            apply(login);
            // The text is the full object: adding b=2 to {"a":1} queues {"a":1,"b":2}. If the send
            // fails, the change still holds in memory.
            if (m_store_key) (void)m_writer.send(login_writer::Write{*m_store_key, json::dump(login)});
        });
    }

    Sender<LoginWriterMessage> m_writer;
    std::optional<std::string> m_store_key;
    std::optional<std::string> m_server_name;
    UrlOpener m_opener;
    AgentExtension const& m_extension;
    std::shared_ptr<RunnerLoginFlags> m_flags;
    // Shared ownership keeps the login usable by this hook after the registry is gone.
    std::shared_ptr<LoginEntry> m_entry;
};

// Each call makes a separate entry that is not put in the cache, so two runners given one do not
// see each other's secrets.
std::shared_ptr<LoginEntry> empty_login() { return std::make_shared<LoginEntry>(nlohmann::json::object()); }

}  // namespace

// An absent scope contributes 0 and a present one its hash plus 1, which keeps "no scope" and
// "empty scope" apart in most cases, as the equality does. The shifts make the result depend on
// which text is the name and which the scope.
std::size_t LoginKeyHash::operator()(LoginKey const& key) const {
    std::size_t const name = std::hash<std::string>{}(key.name);
    std::size_t const scope = key.scope ? std::hash<std::string>{}(*key.scope) + 1 : 0;
    return name ^ (scope + 0x9e3779b97f4a7c15ULL + (name << 6) + (name >> 2));
}

// Name "a" with scope "b" gives "a|b"; without a scope it gives "a|". Changing this form would
// leave logins already stored under the old keys unfound.
std::string login_store_key(LoginKey const& key) {
    return fmt::format("{}|{}", key.name, key.scope.value_or(""));
}

void login_writer_thread(Receiver<LoginWriterMessage> messages, std::shared_ptr<KeyValueStore> store,
                         std::stop_token stop) {
    std::vector<login_writer::Write> pending;
    std::vector<ReplySender<bool>> flushes;
    auto const take = [&](LoginWriterMessage message) {
        if (auto* write = std::get_if<login_writer::Write>(&message)) {
            // Dropping the earlier text and appending the new one moves the key to the end: A1,
            // B1, A2 becomes B1, A2.
            std::erase_if(pending,
                          [&](login_writer::Write const& earlier) { return earlier.store_key == write->store_key; });
            pending.push_back(std::move(*write));
        } else {
            flushes.push_back(std::move(std::get<login_writer::Flush>(message).done));
        }
    };
    // Writes go first and flush answers second, so a true answer means that every write queued
    // ahead of the marker was handed to the store.
    auto const write_out = [&] {
        for (auto& write : pending) store->put(std::move(write.store_key), std::move(write.text));
        pending.clear();
        for (auto& done : flushes) (void)done.send(true);
        flushes.clear();
    };
    while (auto first = messages.recv(stop)) {
        // Taking everything else already queued before writing turns a burst of changes to one
        // login into a single put.
        take(std::move(*first));
        while (auto more = messages.try_recv()) take(std::move(*more));
        write_out();
    }
    // Stopped: what was queued still reaches the keychain.
    while (auto more = messages.try_recv()) take(std::move(*more));
    write_out();
}

// Both channel ends must come from one call, so this constructor makes the pair and the private
// one splits it between the member and the thread.
ClientLogins::ClientLogins(std::shared_ptr<KeyValueStore> store, Clock& clock)
    : ClientLogins(channel<LoginWriterMessage>(), std::move(store), clock) {}

ClientLogins::ClientLogins(std::pair<Sender<LoginWriterMessage>, Receiver<LoginWriterMessage>> ends,
                           std::shared_ptr<KeyValueStore> store, Clock& clock)
    : m_writer(std::move(ends.first)),
      m_clock(clock),
      m_store(std::move(store)),
      m_writer_thread([messages = std::move(ends.second), store = m_store](std::stop_token stop) mutable {
          // Hooks hold copies of the sender, so the channel can stay open after the registry is
          // destroyed. The stop token, set when the jthread is destroyed, is what ends the loop
          // then.
          login_writer_thread(std::move(messages), std::move(store), std::move(stop));
      }) {}

LoginHandle ClientLogins::get(LoginKey const& key) {
    std::string store_key = login_store_key(key);
    auto cached = m_entries.with_locked([&](auto& entries) -> std::shared_ptr<LoginEntry> {
        auto const found = entries.find(key);
        return found == entries.end() ? nullptr : found->second;
    });
    if (cached) return {std::move(cached), std::move(store_key)};

    // Elapsed time is cut to whole seconds: 599.9 s counts as 599 and still blocks, while 600
    // allows a new read.
    bool const blocked = m_failed_reads.with_locked([&](auto& failed) {
        auto const found = failed.find(key);
        if (found == failed.end()) return false;
        auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - found->second);
        return elapsed < login_read_retry_after;
    });
    if (blocked) return {empty_login(), std::nullopt};

    // No lock is held during this read, so a slow keychain does not hold up callers asking for
    // cached logins.
    auto const stored = m_store->get(store_key);
    if (!stored) {
        log_line(fmt::format("corvane sessions: client logins could not be read from the keychain: {}", stored.error()));
        // A repeated failure overwrites the earlier time and starts the full wait again.
        m_failed_reads.with_locked([&](auto& failed) { failed.insert_or_assign(key, m_clock.now()); });
        return {empty_login(), std::nullopt};
    }
    // Nothing stored, or bytes that are not a JSON object, read as an empty login.
    nlohmann::json login = nlohmann::json::object();
    if (*stored) {
        if (auto parsed = json::parse_value(**stored); parsed && parsed->is_object()) login = std::move(*parsed);
    }
    m_failed_reads.with_locked([&](auto& failed) { failed.erase(key); });
    // Another thread may have cached the key meanwhile: its entry wins.
    auto entry = m_entries.with_locked([&](auto& entries) {
        // The null placeholder is filled before the lock is released, so no other thread can see
        // it. If the key was already there, the login just read is dropped.
        auto const [at, inserted] = entries.try_emplace(key, nullptr);
        if (inserted) at->second = std::make_shared<LoginEntry>(std::move(login));
        return at->second;
    });
    return {std::move(entry), std::move(store_key)};
}

std::optional<std::string> ClientLogins::lookup(LoginKey const& key, AgentExtension const& extension,
                                                std::string_view address) const {
    // Copying the pointer lets the registry's lock go before the entry's own lock is taken.
    auto const entry = m_entries.with_locked([&](auto const& entries) -> std::shared_ptr<LoginEntry> {
        auto const found = entries.find(key);
        return found == entries.end() ? nullptr : found->second;
    });
    if (!entry) return std::nullopt;
    return entry->with_locked(
        [&](nlohmann::json const& login) { return extension.mcp_access_token(login, address); });
}

RunnerLogin ClientLogins::login_for_runner(AgentExtension const& extension, LoginChoice choice) {
    auto flags = std::make_shared<RunnerLoginFlags>();
    LoginHandle handle;
    std::optional<std::string> server_name;
    UrlOpener opener;
    if (auto* stored = std::get_if<login_choice::Stored>(&choice)) {
        handle = get(stored->key);
    } else if (auto* sign_in = std::get_if<login_choice::SignIn>(&choice)) {
        handle = get(sign_in->key);
        server_name = std::move(sign_in->server_name);
        opener = std::move(sign_in->opener);
    }
    // Has to be worked out before the moves below empty the handle. With no login chosen the entry
    // is null, so this is false.
    flags->memory_only = handle.entry && !handle.store_key;
    auto hook = std::make_shared<LoginHook>(m_writer, std::move(handle.store_key), std::move(server_name),
                                            std::move(opener), extension, flags, std::move(handle.entry));
    // The lambda shares ownership of the hook, which lives as long as a copy of the callable does.
    return {.hook = [hook](std::string_view method, nlohmann::json& params) {
                return hook->answer_login_request(method, params);
            },
            .flags = std::move(flags)};
}

// The marker queues behind all earlier writes. False means the writer is gone or the limit passed;
// true means the texts were handed to put, which itself reports no failure.
bool ClientLogins::shutdown(std::chrono::nanoseconds limit) {
    auto [done, acknowledged] = oneshot<bool>();
    if (!m_writer.send(login_writer::Flush{std::move(done)})) return false;
    return acknowledged.wait_for(limit).has_value();
}

}  // namespace corvane
