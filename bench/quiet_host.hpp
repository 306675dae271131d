#pragma once
// The host the benchmarks give a supervisor: no windows, no person. Events are dropped (a
// benchmark that times them overrides `publish_session_event`), every dialog and opening answers
// nothing, and the keychain holds no login.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/logins/key_value_store.hpp"
#include "supervisor/host.hpp"

namespace corvane::bench {

class QuietHost : public SupervisorHost {
public:
    void publish_session_event(SessionEvent event) override { benchmark::DoNotOptimize(event); }
    std::optional<std::string> choose_folder(std::string const&) override { return std::nullopt; }
    std::optional<std::string> ask_with_buttons(std::string const&, std::string const&,
                                                std::vector<std::string> const&) override {
        return std::nullopt;
    }
    std::optional<std::string> open_target(std::string const&) override { return std::nullopt; }
    void close_on_screen_ask() override {}
    std::optional<std::vector<std::string>> run_look(std::string const&, std::vector<std::uint32_t> const&) override {
        return std::nullopt;
    }
    std::shared_ptr<KeyValueStore> open_keychain() override { return std::make_shared<NoKeys>(); }

private:
    class NoKeys final : public KeyValueStore {
    public:
        std::expected<std::optional<std::string>, std::string> get(std::string_view) const override {
            return std::optional<std::string>();
        }
        void put(std::string, std::string) override {}
    };
};

}  // namespace corvane::bench
