// Our URL parser against a real WHATWG one: Node's URL class. A table of inputs (the program's own
// addresses, deep links and the tricky classes of the Standard) and a few thousand generated ones
// go through both; href, origin, protocol, host, pathname, search, hash and failure must agree.
//
// CORVANE_URL_SEED=<n> repeats a run of generated inputs; CORVANE_URL_CASES=<n> sets how many.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../support/temp_folder.hpp"
#include "url/url.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The program's own addresses and links, then the Standard's tricky classes.
std::vector<std::string> const table = {
    // Site addresses, start addresses and the pages the windows go to.
    "https://corvane.app", "https://corvane.app/", "https://corvane.app/console", "https://corvane.app/console/",
    "https://corvane.app/r/p1", "https://corvane.app/r/p1/sessions?x=1#top", "https://corvane.app/r/",
    "https://corvane.app/app", "https://corvane.app/api/v1/x", "https://corvane.app/console/desktop-sign-in",
    "https://corvane.app/console/desktop-sign-in/", "https://corvane.app/desktop/latest.json",
    "https://corvane.app/console/desktop-sign-in/return?ticket=t&state=main.x", "http://localhost:8787",
    "http://localhost:8787/console", "http://localhost:8787/r/abc", "http://127.0.0.1:5000", "http://127.0.0.1:5000/",
    "http://[::1]:8787/console", "https://corvane.app:443/console", "http://corvane.app:80/", "https://CORVANE.APP/Console",
    "https://corvane.app/mcp", "https://corvane.app//console", "https://corvane.app/console/../r/x",
    "https://corvane.app/%2e%2e/console", "https://corvane.app/console?", "https://corvane.app/console#",
    // Deep links.
    "corvane://auth?ticket=abc&state=main", "corvane://auth?x=1", "corvane://auth?ticket=t&state=main.x",
    "corvane-dev://auth?ticket=a%2Bb&state=main.x&state=c+d", "corvane://auth/?ticket=t", "corvane://auth",
    "corvane://auth/", "corvane:auth?x", "corvane:", "corvane://", "corvane:///auth", "corvane://Auth?X=1",
    "CORVANE://auth?x=1", "corvane://auth?ticket=a b&state=main", "corvane://auth?ticket=a%20b#frag",
    "corvane://auth:80?x", "corvane://user@auth?x", "corvane://auth/../x", "corvane://auth?ticket='&state=\"",
    "corvane:/auth", "corvane:/.//auth", "corvane://[::1]/", "corvane://a%zz/", "corvane://\xc3\xa9t\xc3\xa9/x",
    // The program's own schemes and what frames and links carry.
    "corvane-app://localhost/offline.html", "corvane-page://localhost/0123456789abcdef0123456789abcdef",
    "corvane-page://localhost/..%2F..", "corvane-page://localhost/look/a%20b", "corvane-image://localhost/abc.png",
    "corvane-app://other/offline.html", "http://corvane-app.localhost/offline.html", "about:blank", "about:srcdoc",
    "data:text/html,<p>x</p>", "data:,a b", "blob:https://corvane.app/4f1c", "blob:http://localhost:8787/x",
    "blob:corvane-app://localhost/x", "blob:file:///x", "blob:", "javascript:alert(1)", "mailto:someone@example.com",
    "mailto:a@b?subject=hi there", "tel:+1-555-0100", "file:///home/me/a%20b", "file://localhost/srv/x",
    "file://elsewhere/srv/x", "file:///bad%zz", "https://github.com/owner/repo/pull/12",
    "https://github.com/login/device", "https://remote.example/code/session_01", "ws://localhost:3000/socket",
    "wss://example.com:443/x", "ftp://example.com:21/file", "ftp://example.com:2121/file",
    // Schemes.
    "HTTP://example.com", "hTtPs://example.com", "a+b.c-d://x/y", "x1:y", "1x:y", "+x:y", "ht tp://x", "http:",
    "http:/", "http:x", "http:/x", "http:\\\\x/y", "http:///x", "http://///x", "https:/\\/\\x", "s:", "s:/", "s://",
    "s:///", "s:////", "s:/x", "s://x", "s://x/", "s:x", "s:x/y", "s:/.//p", "s:/..//p", "s:/a/..//b", "s://h//p",
    // Whitespace, tabs and newlines.
    "  https://example.com/  ", "\thttps://exa\tmple.com/a\nb\r", "\x01https://example.com\x1f", "https://example.com/a b ",
    "https://ex ample.com/", "s:a b ", "s:a b ?q", "s:a b #f", "https://example.com/ ?a b# c",
    // Userinfo.
    "https://user:pass@example.com/", "https://user@example.com", "https://:pass@example.com", "https://@example.com",
    "https://user:@example.com", "https://a@b@example.com", "https://a:b:c@example.com", "https://us er@example.com",
    "https://%40@example.com", "https://\xc3\xa9:\xc3\xa9@example.com", "https://a;b=c@example.com", "https://user@",
    "https://user@:80", "s://user:pass@h/x", "s://@h", "s://u@", "https://a[b]@example.com",
    // Ports.
    "http://example.com:", "http://example.com:/x", "http://example.com:0", "http://example.com:80",
    "http://example.com:080", "http://example.com:443", "https://example.com:80", "https://example.com:65535",
    "https://example.com:65536", "https://example.com:99999999999999999999", "https://example.com:8a",
    "https://example.com:-1", "https://example.com: 1", "ws://example.com:80", "wss://example.com:443",
    "ftp://example.com:21", "s://h:80", "s://h:0080/", "s://h:65536", "s://h:x", "http://:80", "file://h:80/",
    // Hosts: domains.
    "https://EXAMPLE.com", "https://example.com.", "https://example..com", "https://a%2eb", "https://%41B",
    "https://a%zz", "https://a%", "https://a^b", "https://a|b", "https://a<b", "https://a>b", "https://a%00b",
    "https://a%7fb", "https://a%20b", "https://_x-y_.com", "https://a*b", "https://a!b$c&d'(e)f", "https://a{b}",
    "https://a`b", "https://a\"b", "https://a;b", "https://a=b", "https://a,b", "https://a~b", "https://a+b",
    "https://a%2Fb", "https://a%3Ab", "https://\xc3\xa9.example", "https://%C3%A9.example", "https://xn--abc.example",
    "https://XN--abc.example", "https://a.xn--", "https://xn--", "https://example.com\\path", "s://EXAMPLE.com",
    "s://a^b", "s://a|b", "s://a%00b", "s://a\x7f", "s://\xc3\xa9", "s://a<b", "s://a b",
    // Hosts: IPv4.
    "http://127.0.0.1", "http://127.1", "http://127.0.1", "http://0x7f.0.0.1", "http://0x7F.1", "http://0177.0.0.01",
    "http://2130706433", "http://4294967295", "http://4294967296", "http://0xffffffff", "http://0x100000000",
    "http://1.2.3", "http://1.2", "http://999.1.1.1", "http://1.2.3.4.5", "http://1.2.3.4.", "http://1.2.3.4..",
    "http://0", "http://0x", "http://0X", "http://a.0x", "http://a.09", "http://09.1", "http://08", "http://0.0.0.0",
    "http://255.255.255.255", "http://256.0.0.0", "http://1.2.3.256", "http://1.0x10.3", "http://1..2",
    "http://.1.2.3.4", "http://a.1", "http://1.a", "http://0x.0x.0x.0x", "http://00000000000000000001",
    "http://0xffffffffffffffffffffff", "http://99999999999999999999.1", "http://a.99999999999999999999",
    "http://1.2.3.09", "http://1.2.3.0x", "http://%31.%32.%33.%34", "s://1.2.3", "s://0x7f.1", "file://1.2.3/x",
    // Hosts: IPv6.
    "http://[::1]", "http://[::]", "http://[1:2:3:4:5:6:7:8]", "http://[1::]", "http://[::ffff:1.2.3.4]",
    "http://[0:0::0:1]", "http://[1:0:0:2::3:0]", "http://[1:0:0:2:0:0:3:0]", "http://[::1.2.3.4]",
    "http://[1:2:3:4:5:6:7]", "http://[1:2:3:4:5:6:7:8:9]", "http://[:1]", "http://[1:]", "http://[::1.2.3]",
    "http://[::01.2.3.4]", "http://[::256.1.1.1]", "http://[::1.2.3.4.5]", "http://[fe80::1%25eth0]",
    "http://[ABCD::EF]", "http://[12345::]", "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]",
    "http://[::1]:80", "http://[::1]x", "http://[::1", "http://::1]", "http://[]", "http://[:]", "http://[:::]",
    "http://[1::2::3]", "http://[0000:0000:0000:0000:0000:0000:0000:0001]", "s://[::1]/", "s://[zz]/", "s://[::1",
    "file://[::1]/x",
    // Percent-encoding sets.
    "https://example.com/ \"#", "https://example.com/<>`{}^|", "https://example.com/a?b", "https://example.com/%zz",
    "https://example.com/%", "https://example.com/\xc3\xa9", "https://example.com/\xe6\x97\xa5\xe6\x9c\xac",
    "https://example.com/\x01\x7f", "https://example.com/~!$&()*+,;=:@", "https://example.com/'",
    "https://example.com/?a b\"<>'`{}", "s://h/?a b\"<>'`{}", "https://example.com/?\xc3\xa9&x=%zz",
    "https://example.com/?#", "https://example.com/?q#a b\"<>`{}", "https://example.com/#\xc3\xa9#?",
    "s:a \"<>`{}\x01", "s:\xc3\xa9", "https://example.com/a\\b", "s://h/a\\b", "s:/a\\b",
    // Dot segments.
    "https://example.com/.", "https://example.com/..", "https://example.com/./", "https://example.com/../",
    "https://example.com/a/.", "https://example.com/a/..", "https://example.com/a/./b", "https://example.com/a/../b",
    "https://example.com/a/../../b", "https://example.com/%2e", "https://example.com/%2E%2e", "https://example.com/.%2e/x",
    "https://example.com/%2e./x", "https://example.com/a/%2E%2E", "https://example.com/...", "https://example.com/.a",
    "https://example.com/a/..?q", "https://example.com/a/.#f", "https://example.com/a\\..\\b", "s://h/a/../b",
    "s://h/..", "s:/a/../b", "s:/..", "s:/../..//x",
    // File URLs.
    "file:", "file:x", "file:/x", "file://x", "file:///x", "file:////x", "file://localhost", "file://LOCALHOST/x",
    "file://host/x", "file://HOST/x", "file:\\\\host\\x", "file:C:/x", "file:/C:/x", "file:///C:/x", "file:///C|/x",
    "file://C:/x", "file://C|/x", "file://host/C|/x", "file:///C:/..", "file:///C:/../..", "file:///C|/../..",
    "file:///c:", "file:///C:x", "file:///CC:/x", "file:///1:/x", "file:?q", "file:#f", "file://h?q", "file://h#f",
    "file://1.2.3.4/x", "file://[::1]/x", "file://a%zz/x", "file://h:/x", "file://user@h/x",
    // Opaque paths.
    "mailto:", "mailto:?x", "mailto:#x", "javascript:void(0)", "data:text/plain;base64,SGk=", "urn:isbn:0451450523",
    "sc:a/b/../c", "sc:..", "sc:%2e", "sc:a?b#c", "sc:a#b?c",
};

bool node_available() { return std::system("node --version >/dev/null 2>&1") == 0; }

// One answer: the compared parts, or failure.
std::string describe(nlohmann::json const& answer) {
    if (answer.is_null()) return "failure";
    return answer.dump();
}

nlohmann::json ours(std::string const& input) {
    auto url = Url::parse(input);
    if (!url) return nullptr;
    return {{"href", url->href()},         {"origin", url->origin()}, {"protocol", url->protocol()},
            {"host", url->host()},         {"pathname", url->pathname()}, {"search", url->search()},
            {"hash", url->hash()}};
}

// Node's answers for every input, in order.
std::vector<nlohmann::json> node_answers(std::vector<std::string> const& inputs) {
    tests::TempFolder const temp("corvane-url");
    fs::path const& folder = temp.path();
    fs::path const in = folder / "inputs.json";
    fs::path const out = folder / "answers.json";
    std::ofstream(in) << nlohmann::json(inputs).dump();
    std::string const command = "node '" CORVANE_SOURCE_DIR "/tests/url/whatwg_url.cjs' '" + in.string() + "' '" +
                                out.string() + "'";
    int const status = std::system(command.c_str());
    std::ifstream reader(out);
    std::stringstream text;
    text << reader.rdbuf();
    EXPECT_EQ(status, 0) << command;
    auto answers = nlohmann::json::parse(text.str(), nullptr, false);
    if (!answers.is_array() || answers.size() != inputs.size()) {
        ADD_FAILURE() << "Node gave no answer list";
        return {};
    }
    return std::vector<nlohmann::json>(answers.begin(), answers.end());
}

// Inputs made of the pieces the parser treats differently, shuffled together.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : m_rng(seed) {}

    std::string next() {
        std::string out = pick(schemes) + pick(after_scheme);
        if (chance(30)) out += pick(userinfo);
        out += pick(hosts);
        if (chance(30)) out += ":" + pick(ports);
        for (int n = pick_count(4); n > 0; --n) out += (chance(85) ? "/" : "\\") + pick(segments);
        if (chance(40)) out += "?" + pick(queries) + (chance(30) ? "&" + pick(queries) : "");
        if (chance(30)) out += "#" + pick(fragments);
        for (int n = chance(25) ? pick_count(3) : 0; n > 0; --n) insert_odd(out);
        if (chance(10)) out = pick(blanks) + out;
        if (chance(10)) out += pick(blanks);
        if (chance(10)) flip_case(out);
        return out;
    }

private:
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(m_rng) < percent; }
    int pick_count(int most) { return std::uniform_int_distribution<int>(0, most)(m_rng); }
    std::string pick(std::vector<std::string> const& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(m_rng)];
    }

    // A piece inserted at a character boundary (never inside a UTF-8 sequence).
    void insert_odd(std::string& text) {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(m_rng);
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
        text.insert(at, pick(odd));
    }

    void flip_case(std::string& text) {
        for (char& c : text)
            if (chance(30) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }

    std::mt19937_64 m_rng;
    std::vector<std::string> const schemes = {"http", "https", "HTTP", "ws", "wss", "ftp", "file", "corvane",
                                              "corvane-dev", "corvane-app", "s", "a+b.c-d", "mailto", "data", "blob",
                                              "javascript", "about", "1x", "", "h t"};
    std::vector<std::string> const after_scheme = {"://", ":", ":/", ":///", ":\\\\", ":/\\", "://///", ":\\",
                                                   ":https://", "://a.b/"};
    std::vector<std::string> const userinfo = {"user@", "user:pass@", ":pass@", "u:p:q@", "a@b@", "us er@",
                                               "%40@", "u%3Ap@", "\xc3\xa9@", "@", "[@", ":@", "u/v@"};
    std::vector<std::string> const hosts = {
        "localhost", "corvane.app", "Corvane.APP", "example.com.", "a..b", "127.0.0.1", "0x7f.0.0.1",
        "0177.0.0.01", "2130706433", "4294967295", "4294967296", "1.2.3", "1.2", "999.1.1.1", "1.2.3.4.5", "0x",
        "a.0x", "a.09", "09.1", "0.0.0.0", "256.0.0.0", "1.2.3.256", "0xffffffff", "0x100000000", "1.0x10.3",
        "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1::]", "[::ffff:1.2.3.4]", "[0:0::0:1]", "[1:0:0:2::3:0]",
        "[::1.2.3.4]", "[1:2:3:4:5:6:7]", "[:1]", "[1:]", "[::1.2.3]", "[::01.2.3.4]", "[ABCD::EF]", "[12345::]",
        "[", "]", "a]b", "%41", "a%2eb", "a%zz", "%2e", "a b", "a^b", "a|b", "a%00b", "a%7fb", "_x-y_", "a*b", "",
        "auth", "a!b$c&d", "1.2.3.4.", "0", "%31.2.3.4", "a.1", "1..2"};
    std::vector<std::string> const ports = {"", "0", "80", "443", "21", "8787", "65535", "65536", "0080", "8a",
                                            "-1", "99999999999999999999"};
    std::vector<std::string> const segments = {
        "", "a", "A", ".", "..", "%2e", "%2E", ".%2e", "%2e%2E", "...", "a b", "a%20b", "%zz", "%", "\xc3\xa9",
        "\xe6\x97\xa5", "`", "{}", "^", "|", "\"", "<>", "'", "C:", "C|", "c:", "a;b", "a=b", "~!$&()*+,;=:@",
        "\x01", "\x7f", "r", "console", "offline.html"};
    std::vector<std::string> const queries = {"", "a=1", "x", "'", " ", "\"<>", "`{}", "%zz", "\xc3\xa9", "a+b",
                                              "?", "\x7f", "^|", "ticket=t", "state=main.x"};
    std::vector<std::string> const fragments = {"", "a", "a b", "`", "<>", "\"", "\xc3\xa9", "#", "?", "%zz", "{}",
                                                "\x01"};
    std::vector<std::string> const odd = {"\t", "\n", "\r", " ", "\\", "/", "@", ":", "#", "?", "[", "]", "%",
                                          std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", ".", "//", "%2e"};
    std::vector<std::string> const blanks = {" ", "\t", "\x01", "\n ", "  \x1f"};
};

std::uint64_t run_seed() {
    if (char const* text = std::getenv("CORVANE_URL_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}() * 0x100000000ull + std::random_device{}();
}

std::size_t run_cases() {
    if (char const* text = std::getenv("CORVANE_URL_CASES")) return std::strtoull(text, nullptr, 10);
    return 4000;
}

// Where Node 20's parser (ada 2.9) leaves the Standard, objectively told from the two answers; such
// inputs are counted, not compared. Our answer must still be the Standard's.
enum class Divergence { None, InternationalDomain, NodeKeptDotSegment, NodeKeptDriveLikeSegment, NodeDroppedSlash };

std::string field(nlohmann::json const& answer, char const* name) { return answer.value(name, std::string()); }

bool has_dot_segment(std::string_view path) {
    if (!path.starts_with('/')) return false;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        auto const segment = path.substr(start, i - start);
        if (segment == "." || segment == "..") return true;
        start = i + 1;
    }
    return false;
}

bool same_but(nlohmann::json const& a, nlohmann::json const& b, std::initializer_list<char const*> except) {
    for (auto const& [key, value] : a.items()) {
        bool skipped = false;
        for (char const* name : except) skipped = skipped || key == name;
        if (!skipped && b.value(key, nlohmann::json()) != value) return false;
    }
    return true;
}

Divergence divergence(std::string const& input, nlohmann::json const& mine, nlohmann::json const& theirs) {
    auto const parsed = Url::parse(input);
    if (theirs.is_null()) return Divergence::None;
    // The conversion of international domain names is not built (see url/url.hpp).
    if (!parsed && parsed.error().kind == UrlError::Kind::InternationalDomain) return Divergence::InternationalDomain;
    if (field(theirs, "origin").find("xn--") != std::string::npos ||
        field(theirs, "host").find("xn--") != std::string::npos)
        return Divergence::InternationalDomain;
    if (mine.is_null() || !same_but(mine, theirs, {"href", "pathname"})) return Divergence::None;
    std::string const ours_path = field(mine, "pathname");
    std::string const node_path = field(theirs, "pathname");
    // A list path never keeps a "." or ".." segment; Node's fast path skips every dot segment
    // after a first segment that merely begins with "." ("/a/.b/." stays as it is).
    if (has_dot_segment(node_path) && !has_dot_segment(ours_path)) return Divergence::NodeKeptDotSegment;
    // Node keeps a file URL's only segment from "..", when it merely begins like a drive letter
    // ("file:///u:p/.." stays "/u:p"); only a segment that is a drive letter ("C:") stays. A drive
    // letter that follows then comes into a path that is not empty for Node, so it keeps its "|"
    // ("file:///u:p/../C|" is "/C:" by the Standard, "/u:p/C|" for Node).
    if (field(mine, "protocol") == "file:" && node_path.size() > 4 &&
        std::isalpha(static_cast<unsigned char>(node_path[1])) && node_path[2] == ':') {
        auto const rest = node_path.find('/', 1);
        std::string const node_rest = rest == std::string::npos ? std::string() : node_path.substr(rest);
        std::string ours_as_node = ours_path;
        if (ours_as_node.size() >= 3 && ours_as_node[2] == ':' && node_rest.size() >= 3 && node_rest[2] == '|')
            ours_as_node[2] = '|';
        if (rest != std::string::npos && node_rest == ours_as_node) return Divergence::NodeKeptDriveLikeSegment;
    }
    // A last ".." that empties the path of another scheme: the Standard appends an empty
    // segment ("s://h/.." is "s://h/"), Node does not ("s://h").
    if (ours_path == "/" && node_path.empty()) return Divergence::NodeDroppedSlash;
    return Divergence::None;
}

// Compares every input and counts the divergences above.
void compare(std::vector<std::string> const& inputs, std::string_view what) {
    auto const theirs = node_answers(inputs);
    if (theirs.size() != inputs.size()) return;
    std::size_t mismatches = 0;
    std::size_t counts[5] = {};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto const mine = ours(inputs[i]);
        if (mine == theirs[i]) continue;
        if (auto const kind = divergence(inputs[i], mine, theirs[i]); kind != Divergence::None) {
            ++counts[static_cast<int>(kind)];
            continue;
        }
        if (++mismatches <= 30)
            ADD_FAILURE() << what << " input " << nlohmann::json(inputs[i]).dump() << "\n  ours: " << describe(mine)
                          << "\n  Node: " << describe(theirs[i]);
    }
    std::printf("%s: %zu inputs, %zu differ; left out: %zu international domain names, %zu where Node keeps a dot "
                "segment, %zu where Node keeps a drive-like file segment, %zu where Node drops a last \"/\"\n",
                std::string(what).c_str(), inputs.size(), mismatches, counts[1], counts[2], counts[3], counts[4]);
    EXPECT_EQ(mismatches, 0u);
}

TEST(WhatwgDifferential, TableAgreesWithNode) {
    if (!node_available()) GTEST_SKIP() << "node is not installed: the URL parser is not compared with Node's";
    compare(table, "table");
}

TEST(WhatwgDifferential, GeneratedInputsAgreeWithNode) {
    if (!node_available()) GTEST_SKIP() << "node is not installed: the URL parser is not compared with Node's";
    std::uint64_t const seed = run_seed();
    std::printf("seed: %llu (CORVANE_URL_SEED repeats it)\n", static_cast<unsigned long long>(seed));
    Generator generator(seed);
    std::vector<std::string> inputs;
    for (std::size_t i = run_cases(); i > 0; --i) inputs.push_back(generator.next());
    compare(inputs, "generated");
}

}  // namespace
}  // namespace corvane
