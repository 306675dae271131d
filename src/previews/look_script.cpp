/*
 * Measures a page from inside with a script and reads the result back in C++. The script collects
 * refused loads, failed loads and errors, waits for the load event, the fonts and a short settling
 * time, measures the layout once, and sets the document title to a prefix and a JSON report.
 * read_look_title turns such a title back into a Report. The title links the two halves, so the
 * script's PREFIX must agree with look_prefix, and its key names with those that reading a Report
 * expects.
 */
#include "previews/look_script.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace corvane {

namespace {

// The waits are on the script's second line, so that tests can shorten them.
constexpr std::string_view waits_line = "const SETTLE_MS = 150, LIMIT_MS = 5000;";

// Text nodes are joined by their nearest non-inline ancestor, and each such block is tested twice.
// Narrow text has at least four words, three lines and under 12 characters a line: 40 characters
// over 4 lines give 10 and are told, 48 give 12 and are not. Faint text has a contrast under 3
// with its ground; black on white gives 1.05 / 0.05 = 21. The ground stacks background colours
// from the element upwards to a nearly opaque one, then mixes them from the bottom. A background
// image on the way gives no ground, so that text is left out.
constexpr std::string_view script = R"JS((() => {
const SETTLE_MS = 150, LIMIT_MS = 5000;
if (!String(location.href).includes("/look/")) return;
const PREFIX = "__LOOK__";
const HEARD_LIMIT = 8;
const heard = { blocked: [], failed: [], errors: [] };
const hear = (list, text) => {
  if (list.length < HEARD_LIMIT && !list.includes(text)) list.push(text);
};
let sent = false;
let context = null;
let contextMade = false;
const colours = new Map();
const styles = new Map();

document.addEventListener("securitypolicyviolation", (event) => {
  const directive = event.effectiveDirective || event.violatedDirective;
  hear(heard.blocked, (event.blockedURI || "inline") + " (" + directive + ")");
}, true);

window.addEventListener("error", (event) => {
  const target = event.target;
  if (target && target !== window && target instanceof Element) {
    const pick = (value) => (typeof value === "string" && value !== "" ? value : null);
    const source = pick(target.currentSrc) || pick(target.src) || pick(target.getAttribute("src")) ||
      pick(target.href) || pick(target.getAttribute("href"));
    if (source) hear(heard.failed, source);
    return;
  }
  let text = event.message || "Script error.";
  if (event.lineno) text += " (line " + event.lineno + ")";
  hear(heard.errors, text);
}, true);

window.addEventListener("unhandledrejection", (event) => {
  const reason = event.reason;
  const text = reason !== null && reason !== undefined && reason.message !== undefined
    ? String(reason.message) : String(reason);
  hear(heard.errors, "Unhandled rejection: " + text);
});

const style = (element) => {
  let found = styles.get(element);
  if (!found) {
    found = getComputedStyle(element);
    styles.set(element, found);
  }
  return found;
};

const shortName = (element, level) => {
  const tag = element.tagName.toLowerCase();
  if (element.id) return tag + "#" + element.id;
  if (element.classList && element.classList.length > 0)
    return tag + "." + Array.from(element.classList).slice(0, 2).join(".");
  const parent = element.parentElement;
  if (parent && parent !== document.body && parent !== document.documentElement && level < 2)
    return shortName(parent, level + 1) + " > " + tag;
  return tag;
};

const excerpt = (text) => (text.length > 60 ? text.slice(0, 57).trimEnd() + "\u2026" : text);

const drawing = () => {
  if (!contextMade) {
    contextMade = true;
    const canvas = document.createElement("canvas");
    canvas.width = 1;
    canvas.height = 1;
    context = canvas.getContext("2d", { willReadFrequently: true });
  }
  return context;
};

const readColour = (text) => {
  if (colours.has(text)) return colours.get(text);
  let colour = null;
  const ctx = drawing();
  if (ctx) {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = "#000";
    ctx.fillStyle = text;
    ctx.fillRect(0, 0, 1, 1);
    const data = ctx.getImageData(0, 0, 1, 1).data;
    colour = { r: data[0], g: data[1], b: data[2], a: data[3] / 255 };
  }
  colours.set(text, colour);
  return colour;
};

const linear = (value) => {
  const v = value / 255;
  return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
};
const luminance = (c) => 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
const composite = (c, ground) => ({
  r: c.r * c.a + ground.r * (1 - c.a),
  g: c.g * c.a + ground.g * (1 - c.a),
  b: c.b * c.a + ground.b * (1 - c.a),
  a: 1,
});
const hex = (c) => "#" + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");

const canvasColour = (root) => {
  const probe = document.createElement("div");
  probe.style.cssText = "position:absolute;width:0;height:0;background-color:Canvas";
  root.appendChild(probe);
  const colour = readColour(getComputedStyle(probe).backgroundColor);
  probe.remove();
  return colour || { r: 255, g: 255, b: 255, a: 1 };
};

const groundOf = (element, canvas) => {
  const layers = [];
  for (let at = element; at; at = at.parentElement) {
    const st = style(at);
    if (st.backgroundImage && st.backgroundImage !== "none") return null;
    const colour = readColour(st.backgroundColor);
    if (!colour) return null;
    if (colour.a > 0) {
      layers.push(colour);
      if (colour.a >= 0.99) break;
    }
  }
  let ground = { r: canvas.r, g: canvas.g, b: canvas.b, a: 1 };
  for (let i = layers.length - 1; i >= 0; i--) ground = composite(layers[i], ground);
  return ground;
};

const wideElements = (root, body, width) => {
  const edge = width + 1;
  const rights = new Map();
  const right = (element) => {
    if (!rights.has(element)) rights.set(element, element.getBoundingClientRect().right);
    return rights.get(element);
  };
  const clipped = (element) => {
    for (let at = element.parentElement; at && at !== body && at !== root; at = at.parentElement)
      if (style(at).overflowX !== "visible") return true;
    return false;
  };
  const kept = [];
  for (const element of body.querySelectorAll("*")) {
    if (right(element) <= edge || clipped(element)) continue;
    const parent = element.parentElement;
    if (parent && parent !== body && right(parent) > edge) continue;
    kept.push({ el: shortName(element, 0), right: Math.round(right(element)) });
  }
  kept.sort((a, b) => b.right - a.right);
  return kept.slice(0, 3);
};

const countLines = (nodes) => {
  const rects = [];
  const range = document.createRange();
  for (const node of nodes) {
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) if (rect.width > 0 && rect.height > 0) rects.push(rect);
  }
  rects.sort((a, b) => a.top - b.top);
  let lines = 0;
  let bottom = -Infinity;
  for (const rect of rects) {
    if (rect.top >= bottom - 1) {
      lines += 1;
      bottom = rect.bottom;
    } else {
      bottom = Math.max(bottom, rect.bottom);
    }
  }
  return lines;
};

const skipped = new Set(["SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE"]);

const measure = () => {
  const root = document.documentElement;
  const body = document.body;
  const width = root.clientWidth;
  const scroll = Math.max(root.scrollWidth, body ? body.scrollWidth : 0);
  const report = {
    dark: matchMedia("(prefers-color-scheme: dark)").matches,
    width: width,
    scroll: scroll,
    wide: [],
    narrow: [],
    faint: [],
    blocked: heard.blocked.slice(),
    failed: heard.failed.slice(),
    errors: heard.errors.slice(),
  };
  if (!body) return report;
  if (scroll > width + 1) report.wide = wideElements(root, body, width);

  const blocks = new Map();
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!/\S/.test(node.data)) continue;
    const parent = node.parentElement;
    if (!parent || skipped.has(parent.tagName)) continue;
    let block = parent;
    while (block && block !== body) {
      const display = style(block).display;
      if (display !== "inline" && display !== "contents") break;
      block = block.parentElement;
    }
    if (!block) block = body;
    let nodes = blocks.get(block);
    if (!nodes) {
      nodes = [];
      blocks.set(block, nodes);
    }
    nodes.push(node);
  }

  const canvas = canvasColour(root);
  const faintHolders = new Set();
  for (const [block, nodes] of blocks) {
    const st = style(block);
    if (st.visibility === "hidden" || st.opacity === "0" || block.getClientRects().length === 0) continue;
    const text = nodes.map((node) => node.data).join("").replace(/\s+/g, " ").trim();
    if (text.split(" ").length >= 4) {
      const lines = countLines(nodes);
      if (lines >= 3 && text.length / lines < 12)
        report.narrow.push({
          el: shortName(block, 0),
          width: Math.round(block.getBoundingClientRect().width),
          lines: lines,
          chars: Math.round(text.length / lines),
          text: excerpt(text),
        });
    }
    const holder = nodes[0].parentElement;
    if (!holder || faintHolders.has(holder)) continue;
    const colour = readColour(style(holder).color);
    const ground = groundOf(holder, canvas);
    if (!colour || !ground || colour.a === 0) continue;
    const seen = composite(colour, ground);
    const a = luminance(seen);
    const b = luminance(ground);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 3) {
      faintHolders.add(holder);
      report.faint.push({
        el: shortName(holder, 0),
        ratio: Math.round(ratio * 10) / 10,
        fg: hex(seen),
        bg: hex(ground),
        text: excerpt(text),
      });
    }
  }
  report.narrow = report.narrow.slice(0, 12);
  report.faint = report.faint.slice(0, 5);
  return report;
};

const send = () => {
  if (sent) return;
  sent = true;
  let report;
  try {
    report = measure();
  } catch (error) {
    const message = error !== null && error !== undefined && error.message !== undefined
      ? String(error.message) : String(error);
    report = { lookFailed: message, blocked: heard.blocked, failed: heard.failed, errors: heard.errors };
  }
  document.title = PREFIX + JSON.stringify(report);
};

const settle = () => {
  const later = () => setTimeout(send, SETTLE_MS);
  const fonts = document.fonts;
  if (fonts && fonts.ready) fonts.ready.then(later, later);
  else later();
};

if (document.readyState === "complete") settle();
else window.addEventListener("load", settle, { once: true });
setTimeout(send, LIMIT_MS);
})();
)JS";

}  // namespace

// The view points into a constant, so it stays valid for the whole run. The script has to start
// before the page's own loads, since refusals and errors from before its listeners are not
// replayed. Load errors do not bubble, so the window listens in the capture phase. In a document
// that is already complete, the script goes straight to the settling wait. Its lists are capped:
// eight for each heard kind, three wide, twelve narrow and five faint. The narrow and faint cuts
// keep the first in document order, the wide one those that reach furthest right.
std::string_view look_script() { return script; }

// Gives a copy of the script in which only the two waits differ; 10 and 200 make the line "const
// SETTLE_MS = 10, LIMIT_MS = 200;". `settle` counts from the moment the page and its fonts are
// ready, `limit` from the script's start. Whichever timer ends first sends the report and the
// other then does nothing, so a limit shorter than the loading time measures a page that is still
// incomplete.
std::string look_script_with_waits(std::chrono::milliseconds settle, std::chrono::milliseconds limit) {
    std::string text(script);
    // `waits_line` has to match the script's line character for character. If one is edited
    // without the other, `find` gives npos and `replace` throws std::out_of_range.
    auto const at = text.find(waits_line);
    text.replace(at, waits_line.size(),
                 fmt::format("const SETTLE_MS = {}, LIMIT_MS = {};", settle.count(), limit.count()));
    return text;
}

// Takes any title the page may have. A page can set titles of its own before the report arrives,
// so an empty result means "not a report" and is no sign that the look failed.
std::optional<Report> read_look_title(std::string_view title) {
    // This check also keeps the `substr` below in range, since the title is then at least as long
    // as the prefix.
    if (!title.starts_with(look_prefix)) return std::nullopt;
    // The whole rest is one value: trailing characters other than JSON white space refuse it.
    auto report = json::from_text<Report>(title.substr(look_prefix.size()));
    // A title with the right prefix but unreadable JSON ends like a foreign title; the reason is
    // not passed on.
    if (!report) return std::nullopt;
    // The report is a local value, so its lists are moved out instead of copied.
    return std::move(*report);
}

}  // namespace corvane
