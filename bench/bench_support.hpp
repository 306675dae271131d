#pragma once
// What every benchmark shares: the small-run switch, medians, rounds in which every side runs in
// turn (so a busy machine slows all sides alike), and runs in a fresh process (the program reads
// its files once, at start-up, in a fresh heap: warm medians alone hide that case).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {

// A new folder "{prefix}-XXXXXX" under the temporary folder; one that cannot be made ends the
// benchmark (every figure would be of nothing).
inline std::filesystem::path make_temp_folder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("benchmark: no temporary folder");
        std::exit(1);
    }
    return pattern;
}

// That folder, removed with all it holds when this ends (declare it before what writes there).
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix) : m_path(make_temp_folder(prefix)) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// CORVANE_BENCH_SMALL set to anything but "" or "0" (as CTest runs the benchmarks) asks for small
// inputs and few runs.
inline bool small() {
    char const* v = std::getenv("CORVANE_BENCH_SMALL");
    return v && *v && std::string_view(v) != "0";
}

// How many rounds a printed figure is the median of.
inline int figure_runs() { return small() ? 3 : 11; }

template <class F>
double seconds(F&& f) {
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of the calling thread (user and system, page faults included) that `f`
// took. Single-threaded figures are timed so: on a shared, busy machine the wall time of a short
// run is mostly the wait for a processor, and swings far more than the work.
template <class F>
double cpu_seconds(F&& f) {
    timespec start{}, end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    f();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The `fraction` quantile (0.99 for p99) of `v`.
inline double quantile(std::vector<double> v, double fraction) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto const at = static_cast<std::size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Each side's processor seconds over `rounds` rounds; in every round each side runs once, in turn.
template <class... Sides>
std::array<std::vector<double>, sizeof...(Sides)> alternate(int rounds, Sides&&... sides) {
    std::array<std::vector<double>, sizeof...(Sides)> times;
    for (int round = 0; round < rounds; ++round) {
        std::size_t at = 0;
        ((times[at++].push_back(cpu_seconds(sides))), ...);
    }
    return times;
}

// The median seconds of `ours` and of `theirs` over alternating runs.
template <class A, class B>
std::pair<double, double> medians(A&& ours, B&& theirs) {
    auto const times = alternate(figure_runs(), ours, theirs);
    return {median(times[0]), median(times[1])};
}

// Fresh-process runs: the program runs itself again as `program --cold=NAME ARGS…`; the child
// measures NAME once and prints its seconds alone on standard output.
inline constexpr std::string_view cold_flag = "--cold=";

// In the child: the NAME it was asked for.
inline std::optional<std::string> cold_request(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view arg = argv[i]; arg.starts_with(cold_flag)) return std::string(arg.substr(cold_flag.size()));
    return std::nullopt;
}

// In the parent: the seconds a fresh process took for NAME, or none when it failed. `environment`
// ("NAME='value' …", shell words) is added to the fresh process's environment.
inline std::optional<double> run_fresh(std::string_view name, std::string_view args = {},
                                       std::string_view environment = {}) {
    std::string command = std::string(environment) + " /proc/" + std::to_string(::getpid()) + "/exe " +
                          std::string(cold_flag) + std::string(name) + " " + std::string(args);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    char* end = nullptr;
    double const value = std::strtod(out.c_str(), &end);
    if (end == out.c_str()) return std::nullopt;
    return value;
}

// The median seconds of fresh processes measuring `ours` and `theirs`, in turn; `ours_environment`
// is what our side's process gets added to its environment (as the program runs it).
inline std::pair<double, double> fresh_medians(std::string_view ours, std::string_view theirs,
                                               std::string_view args = {}, std::string_view ours_environment = {}) {
    std::vector<double> a, b;
    int const runs = small() ? 1 : 7;
    for (int i = 0; i < runs; ++i) {
        if (auto t = run_fresh(ours, args, ours_environment)) a.push_back(*t);
        if (auto t = run_fresh(theirs, args)) b.push_back(*t);
    }
    return {median(a), median(b)};
}

}  // namespace corvane::bench
