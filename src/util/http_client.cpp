/*
 * Runs one GET as a single blocking call. http_get splits the URL with libcurl's parser, has
 * resolve look the host up on a detached thread, and hands the addresses to libcurl as a fixed
 * entry for that host and port. The time the lookup took is deducted from the time-out before the
 * transfer starts. During the transfer on_data collects the body through a Sink, whose flag later
 * tells an oversized answer from other failures. Curl and resolver failures come back as text in
 * the reply, and Handles frees the curl objects on every return path.
 */
#include "util/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::util {

namespace {

// Owned jointly by the waiting caller and the lookup thread through a shared_ptr, so whichever
// finishes last frees it. The mutex guards the other fields.
struct Resolution {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string addresses;  // comma-separated, IPv6 in brackets
    std::string error;
};

// Looks the host up on a thread of its own, so a resolver that hangs costs the caller no more
// than its time limit (the thread ends by itself whenever the resolver answers).
bool resolve(const std::string& host, std::chrono::milliseconds limit, std::string& addresses,
             std::string& error) {
    auto state = std::make_shared<Resolution>();
    std::thread([state, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // One socket type, or getaddrinfo would list each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        std::string out, err;
        if (rc != 0) {
            err = std::string("Could not resolve host: ") + ::gai_strerror(rc);
        } else {
            for (addrinfo* a = list; a; a = a->ai_next) {
                char text[INET6_ADDRSTRLEN] = {0};
                std::string entry;
                if (a->ai_family == AF_INET) {
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr,
                                text, sizeof text);
                    entry = text;
                } else if (a->ai_family == AF_INET6) {
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr,
                                text, sizeof text);
                    entry = std::string("[") + text + "]";
                } else {
                    continue;
                }
                if (out.find(entry) != std::string::npos) continue;
                out += (out.empty() ? "" : ",") + entry;
            }
            ::freeaddrinfo(list);
            if (out.empty()) err = "Could not resolve host: no address";
        }
        // The lock is taken only now, so a slow lookup never holds it against the waiting caller.
        std::lock_guard lock(state->mutex);
        state->addresses = out;
        state->error = err;
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    // The predicate covers a result that arrived before the wait began as well as spurious
    // wake-ups.
    if (!state->done.wait_for(lock, limit, [&] { return state->finished; })) {
        error = "Resolving timed out";
        return false;
    }
    addresses = state->addresses;
    error = state->error;
    return error.empty();
}

struct Sink {
    std::string* body;
    std::size_t cap;
    bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the body never exceeds the cap; a body of exactly cap bytes
    // passes.
    if (sink->body->size() + n > sink->cap) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

// libcurl doesn't copy the lists or the URL handle, so they must outlive the transfer; destruction
// at the end of http_get ensures that.
struct Handles {
    CURL* easy = curl_easy_init();
    CURLU* url = curl_url();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    ~Handles() {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_url_cleanup(url);
        if (easy) curl_easy_cleanup(easy);
    }
};

std::string part(CURLU* url, CURLUPart which) {
    // curl allocates the text, so it is copied and released here.
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return "";
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

std::string url_encode(const std::string& text, std::string_view also_keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // A zero byte is encoded even if also_keep contains it. Byte 0xC3 becomes "%C3".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (c && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

HttpReply http_get(const HttpGet& g) {
    HttpReply r;
    const auto started = std::chrono::steady_clock::now();
    Handles h;
    if (!h.easy || !h.url) {
        r.error = "Out of memory";
        return r;
    }
    if (curl_url_set(h.url, CURLUPART_URL, g.url.c_str(), 0) != CURLUE_OK) {
        r.error = "Malformed URL";
        return r;
    }
    const std::string scheme = part(h.url, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        r.error = "Unsupported protocol";
        return r;
    }
    std::string host = part(h.url, CURLUPART_HOST);
    std::string port = part(h.url, CURLUPART_PORT);
    // The URL parser reports no default port, but the pinned entry must name the one the transfer
    // will use.
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    // curl gives an IPv6 literal in brackets; the resolver takes it without.
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);

    std::string addresses, error;
    if (!resolve(bare, g.timeout, addresses, error)) {
        r.error = error;
        return r;
    }
    h.resolve = curl_slist_append(nullptr, (host + ":" + port + ":" + addresses).c_str());

    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    long left = static_cast<long>((g.timeout - spent).count());
    // With 5000 ms allowed and 1200 spent, 3800 remain. Zero would mean no limit to libcurl, hence
    // the floor of 1.
    if (left < 1) left = 1;

    Sink sink{&r.body, g.max_body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    for (const auto& line : g.headers) h.headers = curl_slist_append(h.headers, line.c_str());
    curl_easy_setopt(h.easy, CURLOPT_CURLU, h.url);
    curl_easy_setopt(h.easy, CURLOPT_RESOLVE, h.resolve);
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
    if (!g.user_agent.empty()) curl_easy_setopt(h.easy, CURLOPT_USERAGENT, g.user_agent.c_str());
    curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect could lead to a host that was not pinned, so a 3xx answer is returned as it
    // stands.
    curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy would do its own lookup and bypass the pinned addresses; "*" rules proxies out for
    // every host.
    curl_easy_setopt(h.easy, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for time-outs, which don't mix with a multi-threaded
    // process.
    curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h.easy);
    if (rc != CURLE_OK) {
        r.body.clear();
        // An abort from on_data reaches here only as a generic write error, so the flag is
        // consulted first.
        r.error = sink.too_large
                      ? std::string("Answer larger than allowed")
                      : (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        return r;
    }
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.ok = true;
    return r;
}

}  // namespace quorvel::util
