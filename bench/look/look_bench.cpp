// One look (three widths: six hidden WebKitGTK windows) over a page of many elements, repeated.
// Informative: how long a Show me run waits for its look. Runs on a virtual display.

#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../bench_support.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "previews/look_pages.hpp"
#include "previews/look_windows.hpp"

namespace corvane {
namespace {

// `elements` elements: paragraphs of text in nested boxes, some faint, some too wide.
std::string fixture_page(std::size_t elements) {
    std::string html = "<!doctype html><html><head><meta charset=utf-8><style>body{margin:8px;font:15px sans-serif}"
                       ".card{border:1px solid #ccc;padding:4px;margin:4px}.hint{color:#aaa}</style></head><body>";
    // Each card is four elements (div, h3, p, span), hence the division: 2000 gives 500 cards, 200
    // gives 50. The `pre` blocks come on top of that count.
    for (std::size_t i = 0; i < elements / 4; ++i) {
        html += "<div class=card><h3>Item " + std::to_string(i) + "</h3><p>Some words about the item number " +
                std::to_string(i) + " that run over a line or two.</p><span class=hint>a faint hint</span></div>";
        // At 1500px this block is wider than the largest width `main` asks for (1280). Card 0
        // matches too, so even the small page of 50 cards holds one; the full page has five.
        if (i % 100 == 0) html += "<pre style=\"width:1500px\">wide</pre>";
    }
    return html + "</body></html>";
}

void BM_Look(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Look)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Declared before the framework, so it is destroyed after it. XDG_DATA_HOME is pointed at it
    // before the framework is created and before a second thread runs.
    bench::TempFolder const data("corvane-look-bench");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The look host of the build, as the program finds it beside itself.
    platform::gtk::FrameworkOptions options;
    options.look_host = std::filesystem::path(CORVANE_LOOK_HOST);
    auto created = platform::gtk::create_framework("corvane-look-bench", std::move(options));
    if (!created) {
        std::fprintf(stderr, "no window framework: %s\n", created.error().message.c_str());
        return 1;
    }
    auto& framework = **created;
    framework.register_uri_scheme("corvane-page", [](std::string const& address) {
        platform::SchemeResponse response;
        std::string_view const prefix = "corvane-page://localhost/look/";
        auto page = address.starts_with(prefix) ? look_pages().page(address.substr(prefix.size())) : std::nullopt;
        if (!page) {
            response.status = 404;
            return response;
        }
        response.content_type = "text/html; charset=utf-8";
        response.body = std::move(*page);
        return response;
    });

    std::string const page = fixture_page(bench::small() ? 200 : 2000);
    std::vector<std::uint32_t> const widths{390, 768, 1280};
    int const rounds = bench::figure_runs();
    std::vector<double> times;
    std::size_t reports = 0, findings_windows = 0;
    std::jthread runner;
    auto ran = framework.run([&](platform::WindowFramework& fw) -> std::expected<void, std::string> {
        // The looks run on a thread of their own, so this callback returns at once and does not
        // hold up the framework while `open_look_window` is busy.
        runner = std::jthread([&] {
            for (int round = 0; round < rounds; ++round) {
                std::expected<std::vector<Report>, std::string> look;
                // The time is kept whether or not the look succeeded. A failed round adds no
                // reports and so lowers the averages below, which divide by all rounds.
                times.push_back(bench::seconds([&] { look = open_look_window(fw, page, widths); }));
                if (look) {
                    reports += look->size();
                    for (auto const& report : *look) findings_windows += report.wide.empty() ? 0 : 1;
                }
            }
            fw.post([&fw] { fw.exit(0); });
        });
        return {};
    });
    // Assigning an empty jthread joins the runner. `times` and the counters are read only after
    // that, as the runner writes them without a lock.
    runner = {};
    if (!ran || *ran != 0) return 1;
    std::printf("look_rounds: %d\n", rounds);
    std::printf("look_page_bytes: %zu\n", page.size());
    std::printf("look_reports_per_round: %.1f\n", static_cast<double>(reports) / rounds);
    std::printf("look_windows_finding_wide_per_round: %.1f\n", static_cast<double>(findings_windows) / rounds);
    std::printf("look_ms_3_widths_min: %.1f\n", *std::min_element(times.begin(), times.end()) * 1e3);
    std::printf("look_ms_3_widths: %.1f\n", bench::median(times) * 1e3);
    return 0;
}
