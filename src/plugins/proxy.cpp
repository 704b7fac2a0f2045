/*
 * Makes one HTTP request on behalf of a plugin and returns the answer as JSON. A call passes
 * through a chain of checks, each of which throws a ProxyError: the rate limit, the URL, the
 * manifest's declared hosts, then the addresses the host resolves to. The addresses that passed
 * are pinned for the transfer, so the order of resolving, checking and connecting must stay as it
 * is. Two things are shared between threads, each under its own mutex: the call times per plugin
 * and the replaceable resolver.
 */
#include "plugins/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "util/http_client.h"
#include "util/text.h"

namespace quorvel::plugins {

namespace {

std::mutex windows_mutex;
// Times of the counted calls per plugin id, oldest first, in seconds since the epoch.
std::map<std::string, std::deque<double>> windows;
std::mutex resolver_mutex;
Resolver custom_resolver;

using util::trim;

// Gives the host's IPv4 and IPv6 addresses as text. A failed lookup gives an empty list, which
// reachable_addresses turns into a refusal.
std::vector<std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, the lookup would return each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        if (p->ai_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text,
                        sizeof text);
        else if (p->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text,
                        sizeof text);
        else
            continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

// An address as 16 bytes (IPv4 mapped into ::ffff:0:0/96) and whether it was IPv4.
bool parse_address(std::string text, std::array<unsigned char, 16>& bytes, bool& v4) {
    // Cuts off an IPv6 zone such as "%eth0", which inet_pton does not accept.
    if (auto pct = text.find('%'); pct != std::string::npos) text = text.substr(0, pct);
    in_addr a4{};
    in6_addr a6{};
    bytes.fill(0);
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        v4 = true;
        // With 0xff in bytes 10 and 11 and the address in bytes 12 to 15, an IPv4 address has the
        // same bytes as its mapped IPv6 form; only `v4` tells them apart.
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &a4, 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        v4 = false;
        std::memcpy(bytes.data(), &a6, 16);
        return true;
    }
    return false;
}

bool in_prefix(const unsigned char* addr, const unsigned char* net, int bits) {
    for (int i = 0; i < bits / 8; ++i)
        if (addr[i] != net[i]) return false;
    // Skipped when the length is a multiple of 8, which also keeps a full-length prefix from
    // reading one byte past the end.
    if (bits % 8) {
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
        if ((addr[bits / 8] & mask) != (net[bits / 8] & mask)) return false;
    }
    return true;
}

struct Block4 {
    std::array<unsigned char, 4> net;
    int bits;
};
struct Block6 {
    std::array<unsigned char, 16> net;
    int bits;
};

// Takes the 4 bytes of an IPv4 address. The last two blocks together cover every first byte from
// 224 to 255.
bool restricted_v4(const unsigned char* a) {
    static const Block4 blocks[] = {
        {{0, 0, 0, 0}, 8},     {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},
        {{127, 0, 0, 0}, 8},   {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},
        {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},    {{192, 168, 0, 0}, 16},
        {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
        {{224, 0, 0, 0}, 4},   {{240, 0, 0, 0}, 4},
    };
    for (const auto& b : blocks)
        if (in_prefix(a, b.net.data(), b.bits)) return true;
    return false;
}

bool restricted_v6(const unsigned char* a) {
    // Only global unicast (2000::/3) may be reached, less its documentation, 6to4 and IETF
    // protocol blocks; everything else is unspecified, loopback, link-local, unique-local,
    // site-local, multicast or reserved.
    static const unsigned char global[16] = {0x20};
    // Three bits of 0x20 cover first bytes 0x20 to 0x3f. An address starting with 0xfe has the top
    // bits 111 and not 001, so it is restricted without a block of its own.
    if (!in_prefix(a, global, 3)) return true;
    static const Block6 blocks[] = {
        {{0x20, 0x01, 0x00, 0x00}, 23},
        {{0x20, 0x01, 0x0d, 0xb8}, 32},
        {{0x20, 0x02}, 16},
    };
    for (const auto& b : blocks)
        if (in_prefix(a, b.net.data(), b.bits)) return true;
    return false;
}

// A network that cannot be read matches nothing, so a mistyped entry lets no address through. The
// families must agree as well: an IPv6 address never matches an IPv4 network, even when it is the
// mapped form.
bool in_cidr(const std::array<unsigned char, 16>& bytes, bool v4, const std::string& cidr) {
    std::string base = cidr;
    int bits = -1;
    if (auto slash = cidr.find('/'); slash != std::string::npos) {
        base = cidr.substr(0, slash);
        try {
            bits = std::stoi(cidr.substr(slash + 1));
        } catch (...) {
            return false;
        }
    }
    std::array<unsigned char, 16> net;
    bool net_v4 = false;
    if (!parse_address(base, net, net_v4) || net_v4 != v4) return false;
    // A network without a length means that single address.
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4) {
        if (bits > 32) return false;
        // The IPv4 part starts at byte 12, so the length counts from there.
        return in_prefix(bytes.data() + 12, net.data() + 12, bits);
    }
    if (bits > 128) return false;
    return in_prefix(bytes.data(), net.data(), bits);
}

struct Transfer {
    std::string body;
    bool too_large = false;
    std::vector<std::pair<std::string, std::string>> headers;
    long status_seen = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Tested before appending, so the body kept never exceeds the limit. Returning fewer bytes
    // than were handed over makes curl fail the transfer, and the flag tells run_transfer why.
    if (t->body.size() + n > MAX_RESPONSE_BYTES) {
        t->too_large = true;
        return 0;  // stops the transfer
    }
    t->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    // A status line starts a new set of headers, for example when an interim answer comes before
    // the final one.
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();  // only the last answer's headers count
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos)
        t->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    return n;
}

// Decides whether a body can go into a JSON string as it is. Beyond the byte patterns it refuses
// truncated sequences, overlong forms, surrogates and values above 0x10ffff.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte at
        // the start of a character fits no case and gives 0.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        // Keeps the payload bits of the first byte. For C3 A9 the mask is 0xff >> 3 = 0x1f, which
        // leaves 3; then 3 << 6 | 0x29 gives 0xE9.
        unsigned cp = len == 1 ? c : c & (0xff >> (len + 1));
        for (int k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // The lower bounds catch characters written with more bytes than they need: C0 80 decodes
        // to 0, which is below 0x80.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    // One byte left gives two characters and "==", two bytes left give three characters and "=":
    // "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The text of a value in a header or form field: strings without quotes, null and booleans as
// None, True and False, and anything else as its JSON text.
std::string form_value(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

}  // namespace

// Used for header names and methods, which are written into the request as they are. Letters,
// digits and the listed signs pass, so a space, colon or line break cannot get in.
bool is_http_token(const std::string& text) {
    if (text.empty()) return false;
    static const std::string extra = "!#$%&'*+-.^_`|~";
    for (unsigned char c : text)
        if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string::npos) return false;
    return true;
}

bool is_restricted_address(const std::string& address) {
    std::array<unsigned char, 16> bytes;
    bool v4 = false;
    // Text that is no address counts as restricted, so doubt leads to a refusal.
    if (!parse_address(address, bytes, v4)) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A mapped IPv6 address reaches the IPv4 address inside it, so it is judged by the IPv4
    // blocks.
    if (v4 || in_prefix(bytes.data(), mapped, 96)) return restricted_v4(bytes.data() + 12);
    return restricted_v6(bytes.data());
}

// The networks are separated by commas, with blanks around them ignored; empty pieces are skipped,
// so an empty list allows nothing.
bool is_allowed_network(const std::string& address, const std::string& networks) {
    std::array<unsigned char, 16> bytes;
    bool v4 = false;
    if (!parse_address(address, bytes, v4)) return false;
    std::istringstream in(networks);
    for (std::string cidr; std::getline(in, cidr, ',');) {
        cidr = trim(cidr);
        if (!cidr.empty() && in_cidr(bytes, v4, cidr)) return true;
    }
    return false;
}

// Replaces the lookup for the whole process; an empty resolver brings the system's back.
void set_proxy_resolver(Resolver resolver) {
    std::lock_guard lock(resolver_mutex);
    custom_resolver = std::move(resolver);
}

std::vector<std::string> resolve_host(const std::string& host) {
    Resolver r;
    {
        std::lock_guard lock(resolver_mutex);
        // Copied under the lock and called outside it, so a slow lookup does not hold up other
        // calls.
        r = custom_resolver;
    }
    return r ? r(host) : system_resolve(host);
}

void reset_proxy_windows() {
    std::lock_guard lock(windows_mutex);
    windows.clear();
}

namespace {

using SlistPtr = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// Counts a call of the plugin in its window, or refuses it past the limit.
void take_rate_slot(const std::string& plugin_id) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(windows_mutex);
    auto& times = windows[plugin_id];
    while (!times.empty() && now - times.front() >= _RATE_LIMIT_WINDOW) times.pop_front();
    // A refused call is not added to the window, so repeated attempts do not push back the moment
    // when a place frees.
    if (times.size() >= static_cast<std::size_t>(_RATE_LIMIT_MAX)) {
        ProxyError refused(
            "RATE_LIMITED", "plugin_proxy_rate_limited", 429,
            {{"plugin_id", plugin_id}, {"limit", _RATE_LIMIT_MAX}, {"window", _RATE_LIMIT_WINDOW}});
        // A place frees when the oldest call counted leaves the window.
        refused.retry_after =
            std::max(1, static_cast<int>(std::ceil(_RATE_LIMIT_WINDOW - (now - times.front()))));
        throw refused;
    }
    times.push_back(now);
}

// The URL parsed once: the same parse gives the scheme, host and port checked here and the text
// handed to the transfer.
struct ProxyTarget {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed{curl_url(), curl_url_cleanup};
    std::string host;  // lower case, without the brackets of an IPv6 literal
    std::string port;  // the scheme's default when the URL names none

    // Gives an empty text when the part is absent or cannot be read. curl allocates the text, so
    // it is copied and then freed with curl's own function.
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    }
};

// Parses `url`, refusing another scheme than http and https or a URL without a host.
void parse_target(const std::string& url, ProxyTarget& target) {
    const std::size_t sep = url.find("://");
    const std::string raw_scheme =
        sep == std::string::npos ? "" : util::ascii_lower(trim(url.substr(0, sep)));
    // Without "://" the scheme is empty and the URL is refused here, so `sep` is a real position
    // from the next step on.
    if (raw_scheme != "http" && raw_scheme != "https")
        throw ProxyError("INVALID_URL", "plugin_proxy_invalid_scheme", 400,
                         {{"scheme", raw_scheme}});
    const std::size_t authority = sep + 3;
    if (authority >= url.size() || url.find_first_of("/?#", authority) == authority ||
        curl_url_set(target.parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw ProxyError("INVALID_URL", "plugin_proxy_missing_host");
    // Checked again on the parser's result, because that is what the transfer uses.
    const std::string scheme = util::ascii_lower(target.part(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
        throw ProxyError("INVALID_URL", "plugin_proxy_invalid_scheme", 400, {{"scheme", scheme}});
    std::string host = util::ascii_lower(target.part(CURLUPART_HOST));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) throw ProxyError("INVALID_URL", "plugin_proxy_missing_host");
    target.host = std::move(host);
    target.port = target.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Refuses a host that the manifest's network permissions name neither as itself nor as a
// domain it lies in.
void check_host_declared(const Json& manifest, const std::string& host) {
    const Json& permissions =
        manifest.is_object() && manifest.contains("permissions") ? manifest["permissions"] : Json();
    const Json network = permissions.is_object() && permissions.contains("network")
                             ? permissions["network"]
                             : Json();
    // A manifest that declares no hosts allows none.
    if (!network.is_array() || network.empty())
        throw ProxyError("PERMISSION_DENIED", "plugin_proxy_network_not_declared");
    for (const auto& entry : network) {
        const std::string e =
            util::ascii_lower(trim(entry.is_string() ? entry.get<std::string>() : entry.dump()));
        if (e.empty()) continue;
        // Entry "example.com" admits "api.example.com", where the character before the match is a
        // dot, but not "badexample.com", where it is a "d". Entries are compared literally, so "*"
        // has no special meaning.
        if (host == e ||
            (host.size() > e.size() + 1 && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
             host[host.size() - e.size() - 1] == '.'))
            return;
    }
    throw ProxyError("PERMISSION_DENIED", "plugin_proxy_host_not_allowed", 400, {{"host", host}});
}

// The addresses of `host`, refused when there are none or one of them is restricted and not in
// the networks that PLUGIN_PROXY_ALLOW_NETWORKS lets through.
std::vector<std::string> reachable_addresses(const std::string& host) {
    const std::vector<std::string> addresses = resolve_host(host);
    const char* allow_env = std::getenv("PLUGIN_PROXY_ALLOW_NETWORKS");
    const std::string allow = allow_env ? allow_env : "";
    if (addresses.empty())
        throw ProxyError("SSRF_BLOCKED", "plugin_proxy_ssrf_blocked", 400, {{"host", host}});
    // One restricted address refuses the host, even when the others are public, since the transfer
    // may connect to any address in the list.
    for (const auto& a : addresses)
        if (is_restricted_address(a) && !is_allowed_network(a, allow))
            throw ProxyError("SSRF_BLOCKED", "plugin_proxy_ssrf_blocked", 400, {{"host", host}});
    return addresses;
}

// The plugin's headers that may be passed on (well-formed names, none that would speak for the
// server or the user, no line breaks in values), and an empty Expect.
SlistPtr forwarded_headers(const Json& headers) {
    static const std::vector<std::string> forbidden = {
        "x-real-ip", "x-forwarded-for", "x-forwarded-host", "proxy-authorization", "host", "cookie",
        "origin",    "referer",         "authorization",    "content-length"};
    curl_slist* header_list = nullptr;
    if (headers.is_object())
        for (const auto& [name, value] : headers.items()) {
            // Headers that may not be passed on are left out without an error; the request still
            // goes ahead.
            if (!is_http_token(name)) continue;
            if (std::find(forbidden.begin(), forbidden.end(), util::ascii_lower(name)) !=
                forbidden.end())
                continue;
            const std::string v = form_value(value);
            // The length of 3 is given because the NUL would otherwise end the literal. A NUL in
            // the value would cut the header short when it is passed as a C string.
            if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
            header_list = curl_slist_append(header_list, (name + ": " + v).c_str());
        }
    // No automatic Expect or Accept headers beyond what the plugin sends.
    header_list = curl_slist_append(header_list, "Expect:");
    return SlistPtr(header_list, curl_slist_free_all);
}

// The request method in upper case (GET when none is given), refused when it is no HTTP token.
std::string request_method(const std::string& method_in) {
    std::string method = method_in.empty() ? "GET" : method_in;
    // run_transfer compares with "HEAD" and "GET" in upper case, so "head" has to be changed
    // first.
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!is_http_token(method))
        throw ProxyError("INVALID_URL", "plugin_proxy_upstream_error", 400,
                         {{"error", "bad method"}});
    return method;
}

// What the request sends: a text as it is, an object as a form (which adds its content type to
// `header_list`), anything else but null as JSON.
struct ProxyBody {
    std::string payload;
    bool has_body = false;
};

ProxyBody request_body(const Json& body, SlistPtr& header_list) {
    ProxyBody out;
    if (body.is_string()) {
        out.payload = body.get<std::string>();
        out.has_body = true;
    } else if (body.is_object()) {
        // The object {"a": 1, "b": true} becomes "a=1&b=True". An empty object still counts as a
        // body, with no bytes in it.
        for (const auto& [k, v] : body.items())
            out.payload += (out.payload.empty() ? "" : "&") + util::url_encode(k) + "=" +
                           util::url_encode(form_value(v));
        out.has_body = true;
        // Released before the append, which returns the head of the same list; resetting a pointer
        // that still owned that head would free the list in use.
        curl_slist* list = header_list.release();
        list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
        header_list.reset(list);
    } else if (!body.is_null()) {
        out.payload = body.dump();
        out.has_body = true;
    }
    return out;
}

// The transfer's resolve list: the host and port pinned to the addresses checked, so that the
// transfer connects to no other.
SlistPtr pinned_addresses(const ProxyTarget& target, const std::vector<std::string>& addresses) {
    std::string resolve_entry = target.host + ":" + target.port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // curl expects "host:port:address,address" with IPv6 addresses in brackets and without a
        // zone. The port must be the one the transfer uses, or the entry would not apply and curl
        // would look the host up again.
        const std::string a = addresses[i].substr(0, addresses[i].find('%'));
        resolve_entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    return SlistPtr(curl_slist_append(nullptr, resolve_entry.c_str()), curl_slist_free_all);
}

// Runs the request (no redirects followed, no proxy, bounded time and size) into `t`: the
// answer's status, or a refusal for a transfer that failed.
long run_transfer(const ProxyTarget& target, const SlistPtr& resolve, const SlistPtr& header_list,
                  const std::string& method, const ProxyBody& body, Transfer& t) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    CURL* h = curl.get();
    // curl works on the parsed handle itself, which must therefore outlive the transfer, as must
    // the two lists and the payload. The caller holds all of them.
    curl_easy_setopt(h, CURLOPT_CURLU, target.parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect could lead to a host that went through none of the checks, so its status is
    // handed back as the answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty text also switches off proxies set in the environment; through a proxy, the pinned
    // addresses would not decide where the request goes.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(PROXY_TIMEOUT));
    // Stops a stalled transfer: under 1 byte a second for PROXY_TIMEOUT seconds ends it as a
    // timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(PROXY_TIMEOUT));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (method == "HEAD")
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (method != "GET" || body.has_body)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body.has_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.payload.data());
        // The explicit size lets the payload hold NUL bytes. curl does not copy the data, so it
        // must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.payload.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    // Must come before the test of `rc`: stopping in on_body also makes curl report an error,
    // which would otherwise be answered as a general upstream failure.
    if (t.too_large)
        throw ProxyError("RESPONSE_TOO_LARGE", "plugin_proxy_response_too_large", 502,
                         {{"limit", MAX_RESPONSE_BYTES}});
    if (rc == CURLE_OPERATION_TIMEDOUT)
        throw ProxyError("UPSTREAM_TIMEOUT", "plugin_proxy_upstream_timeout", 504);
    if (rc != CURLE_OK)
        throw ProxyError("UPSTREAM_ERROR", "plugin_proxy_upstream_error", 502,
                         {{"error", std::string("ConnectionError: ") + curl_easy_strerror(rc)}});
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The answer handed to the plugin: the status, the headers worth passing on, and the body as
// text when it is textual and valid UTF-8, else in base64.
Json proxy_answer(long status, const Transfer& t) {
    static const std::vector<std::string> passed = {"content-type",  "content-length",
                                                    "cache-control", "etag",
                                                    "last-modified", "content-disposition"};
    Json out_headers = Json::object();
    std::string content_type;
    for (const auto& [name, value] : t.headers) {
        // Names are compared in lower case but passed on as the server wrote them. When the same
        // spelling comes twice, the later value stays.
        const std::string l = util::ascii_lower(name);
        if (std::find(passed.begin(), passed.end(), l) == passed.end()) continue;
        out_headers[name] = value;
        if (l == "content-type") content_type = util::ascii_lower(value);
    }
    bool textual = false;
    // Matches anywhere in the content type, so "application/ld+json" and "image/svg+xml" count as
    // text. Without a content type the body goes out in base64.
    for (const char* marker : {"text/", "json", "xml", "javascript", "application/x-www-form"})
        if (content_type.find(marker) != std::string::npos) textual = true;
    Json answer = {{"status", status}, {"headers", out_headers}};
    if (textual && valid_utf8(t.body)) {
        answer["body"] = t.body;
        answer["body_encoding"] = "text";
    } else {
        answer["body"] = base64(t.body);
        answer["body_encoding"] = "base64";
    }
    return answer;
}

}  // namespace

// Runs the checks from cheapest to dearest: no lookup happens for a host that is not declared, and
// no connection is made for one with a restricted address. An HTTP error status from the server is
// a normal answer, not an exception.
Json proxy(const std::string& plugin_id, const Json& manifest, const std::string& url,
           const std::string& method_in, const Json& headers, const Json& body) {
    // Comes first, so calls that are refused further down use up a place too.
    take_rate_slot(plugin_id);
    ProxyTarget target;
    parse_target(url, target);
    check_host_declared(manifest, target.host);
    const std::vector<std::string> addresses = reachable_addresses(target.host);
    SlistPtr header_list = forwarded_headers(headers);
    const std::string method = request_method(method_in);
    // Has to run before the transfer reads `header_list`, since a form body adds its content type
    // there.
    const ProxyBody sent = request_body(body, header_list);
    const SlistPtr resolve = pinned_addresses(target, addresses);
    Transfer t;
    const long status = run_transfer(target, resolve, header_list, method, sent, t);
    return proxy_answer(status, t);
}

}  // namespace quorvel::plugins
