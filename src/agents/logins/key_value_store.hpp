#pragma once
// The small store of byte values under text keys where the logins agents keep through the program
// live (the host's keychain). Reads can fail; writes report nothing.
//   auto stored = store.get("https://corvane.app|corvane");
//   if (!stored) report(stored.error());              // the store could not be read
//   else if (*stored) use(**stored);                    // else nothing is stored under the key

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    // The bytes stored under the key, nothing when none are, or the error text of a failed read.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get(std::string_view key) const = 0;
    virtual void put(std::string key, std::string value) = 0;
};

}  // namespace corvane
