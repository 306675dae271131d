#include "util/log_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace corvane {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value) {
    char digits[8];
    int count = 0;
    do {
        digits[count++] = hex_digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
}

// Characters a terminal acts on, or that change how the text around them reads, without showing.
bool hidden_character(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x00ad || c == 0x061c || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
           c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

struct Held {
    int depth = 0;
    std::vector<std::variant<std::string, CountedLine*>> pending;
};

thread_local Held held;

void write_now(std::string const& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

struct CountedFlush {
    static std::string take(CountedLine& line) { return line.take_count_line(); }
};

std::string quote_outside(std::string_view text, std::size_t max_chars) {
    std::string out = "\"";
    out.reserve(std::min(text.size(), max_chars) + 2);
    std::size_t chars = 0;
    std::size_t at = 0;
    for (; at < text.size() && chars < max_chars; ++chars) {
        auto const c = decode_utf8(text, at);
        if (!c.valid) {
            out += "\\x{";
            append_hex(out, static_cast<unsigned char>(text[at]));
            out.push_back('}');
        } else if (c.code_point == '"' || c.code_point == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c.code_point));
        } else if (c.code_point == '\n') {
            out += "\\n";
        } else if (c.code_point == '\r') {
            out += "\\r";
        } else if (c.code_point == '\t') {
            out += "\\t";
        } else if (hidden_character(c.code_point)) {
            out += "\\u{";
            append_hex(out, static_cast<std::uint32_t>(c.code_point));
            out.push_back('}');
        } else {
            out.append(text, at, c.length);
        }
        at += c.length;
    }
    out.push_back('"');
    if (at < text.size()) out += fmt::format("\u2026 ({} bytes)", text.size());
    return out;
}

void log_line(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (held.depth > 0) {
        held.pending.emplace_back(std::move(line));
        return;
    }
    write_now(line);
}

LogHold::LogHold() { ++held.depth; }

LogHold::~LogHold() {
    if (!m_active || --held.depth > 0) return;
    // Taken out first: a line written while these are written goes straight out.
    auto pending = std::exchange(held.pending, {});
    if (pending.empty()) return;
    std::string lines;
    for (auto& item : pending) {
        if (auto* line = std::get_if<std::string>(&item)) lines += *line;
        else lines += CountedFlush::take(*std::get<CountedLine*>(item));
    }
    write_now(lines);  // one write: the lines of one hold stay together
}

void CountedLine::note(std::function<std::string()> const& first_line) {
    auto const count = ++m_count;
    if (count == 1) {
        log_line(first_line());
        return;
    }
    auto next = m_next_report.load();
    if (count < next || !m_next_report.compare_exchange_strong(next, next * 10)) return;
    if (m_count_pending.exchange(true)) return;  // already waiting to be written, with the total then
    if (held.depth > 0) {
        held.pending.emplace_back(this);
        return;
    }
    if (auto text = take_count_line(); !text.empty()) write_now(text);
}

std::string CountedLine::take_count_line() {
    if (!m_count_pending.exchange(false)) return {};
    auto const total = m_count.load();
    // The next count line comes at ten times this one.
    auto next = m_next_report.load();
    while (next < total * 10 && !m_next_report.compare_exchange_weak(next, total * 10)) {
    }
    return fmt::format(fmt::runtime(m_count_format), total) + "\n";
}

}  // namespace corvane
