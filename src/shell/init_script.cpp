/*
 * Builds the JavaScript that prepares each top-level document of a shell window. The script marks
 * the root element with data attributes, keeps same-origin "_blank" links in the current window,
 * and on paths under "/r/" either records the address or, when the page has no "root" element,
 * forgets it and moves to the console. Root changes pass through a queue because the document
 * element may not exist yet. The target is exposed only to documents of the app-asset origin.
 */
#include "shell/init_script.hpp"

#include <fmt/format.h>

#include "platform/window/reply.hpp"
#include "platform/window/uri_scheme.hpp"

namespace corvane::shell {

namespace {

// {0}: the app-asset origin, {1}: the target, {2}: the development line, {3}: the label,
// {4}: the version. Literal braces of the script are doubled.
constexpr std::string_view init_template = R"JS((() => {{
  if (window.top !== window) return;
  const queued = [];
  let observer = null;
  const mark = (apply) => {{
    if (document.documentElement) {{ apply(document.documentElement); return; }}
    queued.push(apply);
    if (observer) return;
    observer = new MutationObserver(() => {{
      if (!document.documentElement) return;
      observer.disconnect();
      for (const each of queued.splice(0)) each(document.documentElement);
    }});
    observer.observe(document, {{ childList: true }});
  }};
  mark((root) => {{
    root.dataset.shell = 'mac';
    root.dataset.shellRuns = 'sessions';
    const style = document.createElement('style');
    style.textContent = 'html, body {{ overscroll-behavior: none; }}';
    root.appendChild(style);
  }});
  document.addEventListener('click', (e) => {{
    if (e.defaultPrevented) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start && start.closest('a[target="_blank"][href]');
    if (!link) return;
    let url;
    try {{ url = new URL(link.getAttribute('href'), location.href); }} catch (_) {{ return; }}
    if (url.origin !== location.origin) return;
    e.preventDefault();
    location.assign(url.href);
  }}, true);
  document.addEventListener('DOMContentLoaded', () => {{
    const api = window.__CORVANE__;
    if (!location.pathname.startsWith('/r/') || !api) return;
    if (document.getElementById('root')) {{
      api.invoke('set_last_project', {{ path: location.pathname + location.search }}).catch(() => {{}});
    }} else {{
      api.invoke('forget_last_project').catch(() => {{}}).then(() => location.replace('/console'));
    }}
  }});
  if (location.origin === {0}) window.__CORVANE_TARGET__ = {1};
  mark((root) => {{
{2}    root.dataset.shellWindow = {3};
    root.dataset.shellVersion = {4};
  }});
}})();
)JS";

} // namespace

std::string build_init_script(InitScriptInputs const& inputs) {
    using platform::json_quote;
    // Carries its own indentation and line end, because {2} stands directly before the next
    // statement; left empty, it adds nothing to the script.
    std::string const dev_line = inputs.development ? "    root.dataset.shellApp = 'dev';\n" : "";
    // The arguments fill the placeholders by position, so their order must follow the numbers in
    // the template. The template is parsed at run time: a single unescaped brace or a missing
    // argument throws here instead of failing to compile.
    return fmt::format(fmt::runtime(init_template),
                       json_quote(platform::scheme_origin(platform::app_asset_scheme)), json_quote(inputs.target),
                       dev_line, json_quote(inputs.label), json_quote(inputs.version));
}

} // namespace corvane::shell
