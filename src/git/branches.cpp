#include "git/branches.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "git/git_runner.hpp"
#include "git/repository_state.hpp"
#include "git/worktrees.hpp"
#include "util/try.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::expected<std::vector<BranchItem>, std::string> list_refs(fs::path const& folder, Environment const& environment,
                                                              std::string_view prefix) {
    auto const out = TRY(run_git(folder, environment,
                                 {"for-each-ref", "--sort=-committerdate",
                                  "--format=%(refname)%09%(committerdate:iso-strict)", std::string(prefix)},
                                 git_read_limit));
    std::vector<BranchItem> items;
    std::string_view rest = out;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto const tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view const ref = line.substr(0, tab);
        if (!ref.starts_with(prefix)) continue;
        std::string_view const name = ref.substr(prefix.size());
        if (name != "HEAD" && !is_valid_branch_name(name)) continue;
        std::string_view const date = line.substr(tab + 1);
        items.push_back(BranchItem{std::string(name), date.empty() ? std::nullopt : std::optional<std::string>(date)});
    }
    return items;
}

namespace {

// One listing that the callers of a repository who asked with the same inputs wait for together.
struct SharedListing {
    std::optional<std::string> stored_default;
    Environment environment;
    bool finished = false;
    std::expected<BranchListing, std::string> result = std::unexpected(std::string());
    std::exception_ptr failure;
};

struct SharedListings {
    std::mutex mutex;
    std::condition_variable finished;
    // By repository lock (each lives as long as the program): the listings asked for whose git
    // runs have not begun.
    std::map<std::mutex const*, std::vector<std::shared_ptr<SharedListing>>> waiting;
};

SharedListings& shared_listings() {
    static auto* const listings = new SharedListings();
    return *listings;
}

std::expected<BranchListing, std::string> list_while_held(fs::path const& folder,
                                                         std::optional<std::string> const& stored_default,
                                                         Environment const& environment) {
    constexpr std::chrono::seconds fetch_limit{30};
    BranchListing listing;
    listing.remote = remote_kind(folder, environment);
    if (listing.remote == RemoteKind::None) {
        auto items = TRY(list_refs(folder, environment, "refs/heads/"));
        listing.branches = std::move(items);
        auto current = run_git(folder, environment, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git_read_limit);
        if (current && !current->empty()) listing.default_branch = std::move(*current);
        listing.reached = true;
        return listing;
    }
    auto const heads = ls_remote_heads(folder, environment);
    if (heads) (void)run_git(folder, environment, {"fetch", "--quiet", "--prune", "origin"}, fetch_limit);
    auto items = TRY(list_refs(folder, environment, "refs/remotes/origin/"));
    std::erase_if(items, [](BranchItem const& item) { return item.name == "HEAD"; });
    if (heads) {
        std::erase_if(items, [&](BranchItem const& item) {
            return std::ranges::find(heads->branches, item.name) == heads->branches.end();
        });
        for (auto const& branch : heads->branches)
            if (std::ranges::find(items, branch, &BranchItem::name) == items.end())
                items.push_back(BranchItem{branch, std::nullopt});
        listing.default_branch = heads->default_branch;
        listing.reached = true;
    } else {
        listing.default_branch = stored_default ? stored_default : origin_head_branch(folder, environment);
    }
    listing.branches = std::move(items);
    return listing;
}

}  // namespace

// A listing holds the repository's lock throughout, so callers of one repository would list one
// after another (50 at once took 6.9 times as long as running their git lines side by side).
// Instead, everyone who asks while a listing waits for the lock is answered by that listing: its
// git runs begin after each of them asked, so the answer is as fresh as one of their own.
std::expected<BranchListing, std::string> list_branches(fs::path const& folder,
                                                        std::optional<std::string> const& stored_default,
                                                        Environment const& environment) {
    auto const lock = repository_lock(folder);
    SharedListings& listings = shared_listings();
    std::shared_ptr<SharedListing> listing;
    bool leads = false;
    {
        std::lock_guard table(listings.mutex);
        auto& waiting = listings.waiting[lock.get()];
        auto const same = std::ranges::find_if(waiting, [&](auto const& other) {
            return other->stored_default == stored_default && other->environment == environment;
        });
        if (same != waiting.end()) {
            listing = *same;
        } else {
            listing = std::make_shared<SharedListing>();
            listing->stored_default = stored_default;
            listing->environment = environment;
            waiting.push_back(listing);
            leads = true;
        }
    }
    if (leads) {
        std::lock_guard held(*lock);
        {
            // Whoever asks from now on waits for the next listing: this one's runs may begin
            // before they asked.
            std::lock_guard table(listings.mutex);
            auto& waiting = listings.waiting[lock.get()];
            std::erase(waiting, listing);
            if (waiting.empty()) listings.waiting.erase(lock.get());
        }
        // Read by the others only once `finished` is set under the table's lock.
        try {
            listing->result = list_while_held(folder, stored_default, environment);
        } catch (...) {
            listing->failure = std::current_exception();
        }
        {
            std::lock_guard table(listings.mutex);
            listing->finished = true;
        }
        listings.finished.notify_all();
    }
    std::unique_lock table(listings.mutex);
    listings.finished.wait(table, [&] { return listing->finished; });
    if (listing->failure) std::rethrow_exception(listing->failure);
    return listing->result;
}

}  // namespace corvane
