/*
 * Sends webhook requests, records the outcome in webhook_delivery_logs and retries failures. A
 * delivery starts as a pending row; execute_delivery renders and signs the body, sends it through
 * send_request and writes success or failure. A failure goes to schedule_retry, which plans the
 * next try in the row and, while the timer thread runs, in a heap in memory. The timer thread and
 * retry_pending both pick up failed rows, and claim lets only one of them have a given row.
 * start_webhook_timer_queue must run before timers are accepted; stop_webhook_timer_queue drops
 * the waiting ones but leaves their rows.
 */
#include "workflows/webhooks.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "i18n/i18n.h"
#include "mail/email_config.h"
#include "plugins/proxy.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workflows/conditions.h"
#include "workflows/entities.h"
#include "workflows/json_text.h"
#include "workflows/templating.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// Set by the thread that stops the queue and read inside transfers on other threads, hence atomic.
std::atomic<bool> g_retry_threads_stopping{false};
// Kept per thread so that stopping the retries aborts only their transfers; a send made on a
// request thread runs to its own end.
thread_local bool t_retry_thread = false;

// Asked by libcurl about once a second and on every transfer step: a non-zero answer aborts it.
int abort_when_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return t_retry_thread && g_retry_threads_stopping.load() ? 1 : 0;
}

std::string lower_ascii(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char above 0x7F
    // may be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using util::trim;

// The first `n` characters of a text read as UTF-8 (ill-formed bytes as U+FFFD).
std::string text_prefix(const std::string& raw, std::size_t n) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < raw.size() && count < n; ++count) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // The lead byte tells the length: 0xC3 announces two bytes, 0xE2 three. Zero marks a byte
        // that cannot start a character.
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // A sequence cut off by the end of the text is ill-formed too, which can happen when
        // on_data stopped keeping bytes in the middle of a character.
        bool good = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; good && k < len; ++k)
            if ((static_cast<unsigned char>(raw[i + k]) & 0xC0) != 0x80) good = false;
        if (good) {
            out.append(raw, i, len);
            i += len;
        } else {
            // Steps over one byte only, so that a good character after a bad byte survives: 0xC3
            // 0x41 gives U+FFFD and then "A". The replacement counts as one character towards `n`.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ------------------------------------------------------------------ HTTP

struct Reply {
    // True once a final HTTP reply arrived, whatever its status. While it is false, `error` holds
    // the reason and the other members keep their defaults.
    bool answered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// What the two libcurl callbacks collect for one request; send_request makes a new one for each
// hop, so nothing carries over from a redirect.
struct Sink {
    std::string body;
    std::string location;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Enough bytes for the characters kept; the rest is read and dropped.
    if (sink->body.size() < WebhookService::RESPONSE_BODY_LIMIT * 4)
        sink->body.append(data,
                          std::min(n, WebhookService::RESPONSE_BODY_LIMIT * 4 - sink->body.size()));
    // libcurl treats any other number as a write error and aborts, so the full size is reported
    // even when bytes were dropped.
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    // A status line opens a new header block, for example after an interim 100 reply, so a
    // Location from the block before no longer counts.
    if (line.rfind("HTTP/", 0) == 0) sink->location.clear();
    const auto colon = line.find(':');
    // Header names are case-insensitive, so the name is lowered before the comparison.
    if (colon != std::string::npos && lower_ascii(trim(line.substr(0, colon))) == "location")
        sink->location = trim(line.substr(colon + 1));
    return n;
}

std::string url_part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    // libcurl allocates the text, so it is copied and then given back with curl_free, which
    // accepts null. A missing part yields an empty string.
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
}

// The addresses a target may be reached at, all vetted; an error text when refused.
bool vet_target(CURLU* u, std::string& resolve_entry, std::string& error) {
    const std::string scheme = lower_ascii(url_part(u, CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
        error = "unsupported scheme: " + scheme;
        return false;
    }
    std::string host = lower_ascii(url_part(u, CURLUPART_HOST));
    // An IPv6 host comes with brackets, which are taken off for the lookup and put back in the
    // resolve entry below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        error = "URL has no host";
        return false;
    }
    const std::vector<std::string> addresses = plugins::resolve_host(host);
    if (addresses.empty()) {
        error = "could not resolve host: " + host;
        return false;
    }
    const char* allow_env = std::getenv("WEBHOOK_ALLOWED_NETWORKS");
    const std::string allow = allow_env ? allow_env : "";
    // One restricted address outside the allowed networks refuses the whole host, because libcurl
    // may connect to any address of the entry.
    for (const auto& a : addresses)
        if (plugins::is_restricted_address(a) && !plugins::is_allowed_network(a, allow)) {
            error = "address not allowed for webhooks: " + host;
            return false;
        }
    // Builds the form CURLOPT_RESOLVE expects, HOST:PORT:ADDRESS,ADDRESS. It pins the connection
    // to the addresses just vetted; a second lookup by libcurl could give others. The default port
    // fills in 80 or 443 when the URL names none.
    resolve_entry = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                    url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // A zone suffix after the percent sign is cut off; without one, find gives npos and the
        // whole address is kept.
        const std::string a = addresses[i].substr(0, addresses[i].find('%'));
        resolve_entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    return true;
}

// One request with redirects followed by us (at most 5, each target vetted before connecting).
Reply send_request(std::string method, const std::string& url,
                   const std::vector<std::string>& headers, const std::string& body,
                   bool send_body) {
    Reply reply;
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // The flag lets the parser accept schemes libcurl does not support, so that vet_target can
    // refuse them with an error that names the scheme.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        reply.error = "invalid URL";
        return reply;
    }
    // One pass is one request with its own handle and lists. Pass 0 is the original target and
    // passes 1 to 5 are followed redirects; `u` carries the URL from pass to pass.
    for (int hop = 0;; ++hop) {
        std::string resolve_entry;
        if (!vet_target(u.get(), resolve_entry, reply.error)) return reply;
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(
            curl_slist_append(nullptr, resolve_entry.c_str()), curl_slist_free_all);
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        // A header without a value removes the one libcurl would add itself. Otherwise a larger
        // body could wait for a 100 reply before being sent.
        list = curl_slist_append(list, "Expect:");
        // libcurl does not copy this list, so the guard is declared before the handle and is
        // destroyed after it.
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(list, curl_slist_free_all);
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        CURL* h = curl.get();
        Sink sink;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_CURLU, u.get());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by this loop instead, since libcurl would connect to the new
        // target without vet_target seeing it.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Switches off proxies taken from the environment; a proxy would look the host up itself
        // and the pinned addresses would not apply.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        // Keeps libcurl from using signals for timeouts, which do not work well in a process with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        if (t_retry_thread) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
            // libcurl calls the progress function only when NOPROGRESS is off.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        // The limit covers one hop, so a chain of redirects can take longer in total.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(WebhookService::REQUEST_TIMEOUT));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (send_body) {
            // The body is not copied and must outlive the transfer. The explicit size on the next
            // line lets it contain NUL bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method == "HEAD") {
            // Without this libcurl would wait for a body that a HEAD reply does not carry.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        }
        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            // The buffer was zeroed, so a non-empty one holds the detailed message; otherwise the
            // general text of the code is used.
            reply.error = *errbuf ? std::string(errbuf) : curl_easy_strerror(rc);
            return reply;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a Location leads nowhere and is handed back as the final
        // reply.
        if (!redirect || sink.location.empty()) {
            reply.answered = true;
            reply.status = status;
            reply.body = std::move(sink.body);
            return reply;
        }
        // Five redirects have been followed when hop is 5, so a sixth one ends the request with an
        // error.
        if (hop >= 5) {
            reply.error = "Exceeded 5 redirects.";
            return reply;
        }
        // Setting a URL on a filled handle resolves relative targets against the current one: from
        // "/a/b", the Location "c" leads to "/a/c". The next pass vets the result.
        if (curl_url_set(u.get(), CURLUPART_URL, sink.location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
            reply.error = "invalid redirect target";
            return reply;
        }
        // 303 turns the request into a GET without a body, and so do 301 and 302 after a POST. 307
        // and 308 repeat method and body, as does a PUT answered with 302.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            send_body = false;
        }
    }
}

// ------------------------------------------------------------------ rendering

std::string render_body_template(const std::string& tmpl, const Value& context) {
    std::string out;
    // Start of the template text not yet copied. With record.id 7, "id={{ record.id }}!" is built
    // as "id=", then "7", and the rest "!" after the loop.
    std::size_t at = 0;
    while (true) {
        const std::size_t open = tmpl.find("{{", at);
        if (open == std::string::npos) break;
        const std::size_t close = tmpl.find("}}", open + 2);
        // An opening pair without a closing one ends the search, and the remaining text is copied
        // as it stands.
        if (close == std::string::npos) break;
        const std::string inner = tmpl.substr(open + 2, close - open - 2);
        const std::string path = trim(inner);
        // An empty or multi-line placeholder is kept as plain text. Only its opening braces are
        // passed over, so a proper placeholder further inside is still found.
        if (path.empty() || inner.find('\n') != std::string::npos) {
            out += tmpl.substr(at, open + 2 - at);
            at = open + 2;
            continue;
        }
        out += tmpl.substr(at, open - at);
        const Value v = resolve_path(context, path);
        // An unknown path or a null value leaves nothing in its place. Inserted text is not
        // searched again, because the scan runs over the template alone.
        if (!v.is_null()) out += v.is_string() ? v.get<std::string>() : text_form(v);
        at = close + 2;
    }
    out += tmpl.substr(at);
    return out;
}

Value build_render_context(const Value& instance, const Value& event) {
    Value ctx = Value::object();
    // With an instance row the database supplies instance and workflow. Without one, as in a test
    // send, both come from the event, with an empty object for what it lacks.
    if (!instance.is_null()) {
        ctx["instance"] = instance_to_dict(instance);
        Value wf = store::find_row(store::session(), "workflows", member(instance, "workflow_id"));
        ctx["workflow"] = wf.is_null() ? Value::object() : workflow_to_dict(wf);
    } else {
        const Value& i = member(event, "instance");
        const Value& w = member(event, "workflow");
        ctx["instance"] = i.is_null() ? Value::object() : i;
        ctx["workflow"] = w.is_null() ? Value::object() : w;
    }
    ctx["event"] = event;
    const Value& r = member(event, "record");
    ctx["record"] = r.is_null() ? Value::object() : r;
    const Value& loop = member(event, "loop");
    if (!loop.is_null() && !(loop.is_object() && loop.empty()) &&
        !(loop.is_array() && loop.empty()) &&
        !(loop.is_string() && loop.get<std::string>().empty()))
        ctx["loop"] = loop;
    // The other event members are also lifted to the top level, so a template can write a short
    // path. A key already set wins: an event member called "workflow" does not replace the
    // workflow read above.
    if (event.is_object())
        for (const auto& [k, v] : event.items())
            if (!ctx.contains(k)) ctx[k] = v;
    return ctx;
}

std::string build_payload(const Value& config, const Value& ctx) {
    const Value& tmpl = member(config, "body_template");
    // A non-empty template decides the whole body, and the standard members below are then not
    // added.
    if (tmpl.is_string() && !tmpl.get<std::string>().empty())
        return render_body_template(tmpl.get<std::string>(), ctx);
    // The ordered type keeps the members in the order event, record, workflow, instance. `ctx`
    // must hold all four, which build_render_context sees to; reading a missing key of a const
    // object is undefined.
    nlohmann::ordered_json payload;
    for (const char* k : {"event", "record", "workflow", "instance"})
        payload[k] = nlohmann::ordered_json::parse(ctx[k].dump());
    if (ctx.contains("loop")) payload["loop"] = nlohmann::ordered_json::parse(ctx["loop"].dump());
    return spaced_json(payload, false);
}

std::vector<std::pair<std::string, std::string>> build_headers(const Value& config,
                                                               const Value& event,
                                                               const std::string& body) {
    // `body` must be the final text to be sent, because the signature at the end is computed over
    // exactly these bytes.
    std::vector<std::pair<std::string, std::string>> out;
    const Value& configured = member(config, "headers");
    if (configured.is_object())
        for (const auto& [name, value] : configured.items()) {
            const std::string v = value.is_string() ? value.get<std::string>() : text_form(value);
            // A header that cannot be written as one line, or whose name is empty or contains a
            // colon, is left out with a warning, and the delivery still goes ahead.
            if (name.empty() || WebhookService::header_has_line_break(name) ||
                WebhookService::header_has_line_break(v) || name.find(':') != std::string::npos) {
                QV_WARNING("[WebhookService] Header with a line break dropped");
                continue;
            }
            out.emplace_back(name, v);
        }
    bool has_type = false;
    for (const auto& [n, v] : out)
        if (n == "Content-Type") has_type = true;
    if (!has_type) out.emplace_back("Content-Type", "application/json");
    const Value& type = member(event, "event_type");
    const std::string event_type = type.is_null() ? "unknown" : text_of(type);
    // A configured header with the name reserved for the event type is removed first, so the value
    // set here is the one sent.
    std::erase_if(out, [](const auto& h) { return h.first == WebhookService::EVENT_HEADER; });
    out.emplace_back(WebhookService::EVENT_HEADER,
                     WebhookService::header_has_line_break(event_type) ? "unknown" : event_type);
    // The HMAC is keyed with the opened secret and sent as "sha256=" plus hex. Without a secret
    // there is no signature header.
    const std::string secret = WebhookService::open_secret(member(config, "secret"));
    if (!secret.empty())
        out.emplace_back(WebhookService::SIGNATURE_HEADER,
                         "sha256=" + util::hmac_sha256_hex(secret, body));
    return out;
}

// ------------------------------------------------------------------ attempts

Value load_instance_value(const Value& id) {
    // Anything but a UUID text yields null without a query, and callers go on as if there were no
    // instance.
    if (!id.is_string() || !util::is_uuid(id.get<std::string>())) return Value();
    return store::find_row(store::session(), "workflow_instances", id);
}

// Declared early because execute_delivery plans retries with it, while its body needs the timer
// queue defined further down.
void schedule_retry(const std::string& delivery_id, const Value& config, const Value& instance_id,
                    const Value& event);

// One attempt on a delivery row. With `stored_body` the body is that text (signed afresh)
// instead of one rendered from the event data.
Value execute_delivery(const std::string& delivery_id, const Value& config, const Value& instance,
                       const Value& event, const std::string* stored_body = nullptr) {
    Value result = {{"delivery_log_id", delivery_id}};
    // A failed attempt: the row and the answer say why (with the reply when there was one), and
    // the next try is planned.
    auto failed = [&](const std::string& error, const Value& reply_members) {
        Value row = {{"status", "failed"}, {"error_message", error}};
        row.update(reply_members);
        store::write_within([&](store::Session& s) {
            store::update_row(s, "webhook_delivery_logs", delivery_id, row);
        });
        // Comes after the row was set to "failed": claim accepts only that status, so a retry
        // planned earlier could find nothing to take.
        schedule_retry(delivery_id, config, member(instance, "id"), event);
        result.update({{"success", false}, {"status", "failed"}});
        result.update(reply_members);
        result["error_message"] = error;
        return result;
    };
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    try {
        body = stored_body ? *stored_body
                           : build_payload(config, build_render_context(instance, event));
        // Built after the body, which it signs, and from the given configuration, so a resent body
        // carries a signature made with that configuration's secret.
        headers = build_headers(config, event, body);
        // The body is stored before the request goes out, so the row shows what was sent even if
        // no answer comes, and retry_pending can send the same text again.
        store::write_within([&](store::Session& s) {
            store::update_row(s, "webhook_delivery_logs", delivery_id,
                              {{"payload", body}, {"status", "pending"}});
        });
        // An inline configuration did not pass the route checks, so its method may be missing or
        // in lower case.
        method = string_or_empty(member(config, "method"));
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (method.empty()) method = "POST";
    } catch (const std::exception& e) {
        // A failure while preparing counts as an attempt: it is recorded in the row and retried
        // like a failed request.
        return failed(std::string("投递异常: ") + e.what(), Value::object());
    }
    std::vector<std::string> lines;
    for (const auto& [n, v] : headers) lines.push_back(n + ": " + v);
    // No database connection is held while the request waits (up to 30 seconds).
    if (!store::session().in_transaction()) store::end_session();
    // For GET the body is still rendered, stored and signed, but it is not sent.
    const Reply reply =
        send_request(method, text_of(member(config, "url")), lines, body, method != "GET");
    if (reply.answered && reply.status >= 200 && reply.status < 300) {
        const std::string text = text_prefix(reply.body, WebhookService::RESPONSE_BODY_LIMIT);
        // Also clears the error and the retry time that an earlier failed attempt may have left in
        // the row.
        store::write_within([&](store::Session& s) {
            store::update_row(s, "webhook_delivery_logs", delivery_id,
                              {{"status", "success"},
                               {"response_status", reply.status},
                               {"response_body", text},
                               {"delivered_at", util::db_now()},
                               {"next_retry_at", nullptr},
                               {"error_message", nullptr}});
        });
        result.update({{"success", true},
                       {"status", "success"},
                       {"response_status", reply.status},
                       {"response_body", text}});
        return result;
    }
    if (reply.answered) {
        const std::string text = text_prefix(reply.body, WebhookService::RESPONSE_BODY_LIMIT);
        return failed("HTTP " + std::to_string(reply.status),
                      {{"response_status", reply.status}, {"response_body", text}});
    }
    return failed("请求异常: " + reply.error, Value::object());
}

// Takes a due failed row for a retry; false when a timer or the rescan already took it.
bool claim(const std::string& delivery_id) {
    bool taken = false;
    store::write_within([&](store::Session& s) {
        // The status test and the change are one statement. When two threads try the same row, the
        // second finds it "pending", affects no row and gets false.
        taken = s.execute(
                     "UPDATE webhook_delivery_logs SET status = 'pending' WHERE id = ? AND "
                     "status = 'failed'",
                     {Value(delivery_id)})
                    .affected == 1;
    });
    return taken;
}

// ------------------------------------------------------------------ timer queue

struct Timer {
    // Taken from the steady clock, so a change of the system time does not shift waiting retries;
    // the row holds the wall time separately.
    std::chrono::steady_clock::time_point due;
    std::string delivery_id;
    Value config;  // the configuration as it was (an inline one lives only here)
    Value instance_id;
    Value event;
    // std::greater uses this to put the earliest due time at the top of the heap, where a priority
    // queue otherwise keeps the largest.
    bool operator>(const Timer& o) const { return due > o.due; }
};

struct TimerQueue {
    // Guards the other members, and is released while the thread waits or runs a delivery.
    std::mutex mutex;
    std::condition_variable wake;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> heap;
    std::thread thread;
    // Says whether schedule_retry may add timers, while `stop` tells the thread to leave its loop.
    bool running = false;
    bool stop = false;
};

TimerQueue& timers() {
    static TimerQueue q;
    return q;
}

void run_timer(const Timer& t) {
    try {
        // The rescan may have taken the row while this timer was waiting, so the claim comes
        // before any other work.
        if (!claim(t.delivery_id)) {
            QV_INFO("[WebhookService] Retry of delivery " + t.delivery_id + " already taken");
            return;
        }
        Value config = t.config;
        if (config.contains("id")) {
            // A stored configuration is read again; gone means the row went with it.
            Value row = store::find_row(store::session(), "webhook_configs", config["id"]);
            if (row.is_null()) return;
            config = row;
        }
        // No stored body is passed, so the body is rendered anew from the event and the
        // configuration just read.
        execute_delivery(t.delivery_id, config, load_instance_value(t.instance_id), t.event);
    } catch (const std::exception& e) {
        // An exception must not leave this function, since one escaping the thread would end the
        // process.
        QV_ERROR("[WebhookService] Retry of delivery " + t.delivery_id + " failed: " + e.what());
    }
    store::end_session();
}

void timer_loop() {
    mark_retry_thread();
    TimerQueue& q = timers();
    std::unique_lock lock(q.mutex);
    // Both waits return to this test, so a stop, a spurious wake-up or a newly added earlier timer
    // is handled by looking at the queue afresh.
    while (!q.stop) {
        if (q.heap.empty()) {
            q.wake.wait(lock);
            continue;
        }
        // Copied because the wait gives up the lock, and a push could then move the heap's
        // elements.
        const auto due = q.heap.top().due;
        if (std::chrono::steady_clock::now() < due) {
            q.wake.wait_until(lock, due);
            continue;
        }
        Timer t = q.heap.top();
        q.heap.pop();
        // A failed retry calls schedule_retry, which locks the same mutex; holding it here would
        // deadlock, and other threads would wait out the whole request.
        lock.unlock();
        run_timer(t);
        lock.lock();
    }
}

void schedule_retry(const std::string& delivery_id, const Value& config, const Value& instance_id,
                    const Value& event) {
    // The counter is read from the row, not carried in the timer, so attempts from both retry
    // paths add up.
    Value row = store::find_row(store::session(), "webhook_delivery_logs", delivery_id);
    if (row.is_null()) return;
    const std::int64_t count =
        row["retry_count"].is_number() ? row["retry_count"].get<std::int64_t>() : 0;
    if (count >= WebhookService::MAX_RETRIES) {
        QV_WARNING("[WebhookService] Delivery " + delivery_id + " has no retries left");
        return;
    }
    // The check above keeps the index below MAX_RETRIES. A count of 0 takes the first delay and
    // leaves 1 in the row.
    const int delay = WebhookService::RETRY_DELAYS[count];
    // The plan is written to the row before the heap, so it outlasts the process.
    store::write_within([&](store::Session& s) {
        store::update_row(
            s, "webhook_delivery_logs", delivery_id,
            {{"retry_count", count + 1},
             {"next_retry_at", util::db_time(util::now_utc() + std::chrono::seconds(delay))}});
    });
    TimerQueue& q = timers();
    std::lock_guard lock(q.mutex);
    if (!q.running) {
        QV_WARNING("[WebhookService] No retry timer running; delivery " + delivery_id +
                   " waits for the rescan");
        return;
    }
    q.heap.push({std::chrono::steady_clock::now() + std::chrono::seconds(delay), delivery_id,
                 config, instance_id, event});
    // Wakes a thread that may be waiting for a later timer, so that it looks at the new earliest
    // one.
    q.wake.notify_all();
}

// Recovers the event from a sent body. {"event": {...}} gives the inner object, an object without
// "event" is taken whole, and text that is no JSON object, as a template may produce, gives an
// empty object.
Value parse_event_data(const Value& payload) {
    if (!payload.is_string() || payload.get<std::string>().empty()) return Value::object();
    try {
        Value v = Value::parse(payload.get<std::string>());
        if (!v.is_object()) return Value::object();
        if (v.contains("event")) return v["event"].is_object() ? v["event"] : Value::object();
        return v;
    } catch (const std::exception&) {
        return Value::object();
    }
}

Value insert_delivery(const Value& config, const Value& instance) {
    Value row;
    store::write_within([&](store::Session& s) {
        row = store::insert_row(
            s, "webhook_delivery_logs",
            {{"webhook_config_id", config.contains("id") ? config["id"] : Value()},
             {"instance_id", member(instance, "id")},
             {"status", "pending"},
             {"retry_count", 0}});
    });
    return row;
}

}  // namespace

void start_webhook_timer_queue() {
    TimerQueue& q = timers();
    std::lock_guard lock(q.mutex);
    // A second start while the queue runs does nothing.
    if (q.running) return;
    // Must be cleared before the thread starts, or its transfers would abort at once after an
    // earlier stop.
    set_retry_threads_stopping(false);
    q.stop = false;
    q.running = true;
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (q.thread.joinable()) q.thread.join();
    q.thread = util::start_named_thread("webhook-retry-timers", [] { timer_loop(); });
}

// Marks the calling thread alone; its later sends then obey the stop flag.
void mark_retry_thread() { t_retry_thread = true; }

void set_retry_threads_stopping(bool stopping) { g_retry_threads_stopping = stopping; }

void stop_webhook_timer_queue() {
    // Set before the join below, so that a request under way aborts instead of holding up the stop
    // until its timeout.
    set_retry_threads_stopping(true);
    TimerQueue& q = timers();
    std::thread t;
    {
        std::lock_guard lock(q.mutex);
        q.stop = true;
        q.running = false;
        q.wake.notify_all();
        // Moved out so that the join happens without the lock, which the loop needs once more
        // before it can see `stop` and leave.
        t = std::move(q.thread);
        // Waiting retries are dropped. Those of stored configurations still have their planned
        // time in the row; an inline configuration is gone with its timer.
        q.heap = {};
    }
    if (t.joinable()) t.join();
}

// Counts waiting timers; one being run has already left the heap.
std::size_t webhook_timers_pending() {
    TimerQueue& q = timers();
    std::lock_guard lock(q.mutex);
    return q.heap.size();
}

bool WebhookService::header_has_line_break(const std::string& text) {
    // The length of 3 is needed to include the NUL, at which a plain C string would end.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string WebhookService::seal_secret(const std::string& secret) {
    return mail::EmailConfigService::encrypt_password(secret);
}

std::string WebhookService::open_secret(const Value& stored) {
    if (!stored.is_string() || stored.get<std::string>().empty()) return "";
    auto plain = mail::EmailConfigService::decrypt_password(stored.get<std::string>());
    // When decryption yields nothing, the stored text itself serves as the secret.
    return plain ? *plain : stored.get<std::string>();
}

// Makes the first attempt on the calling thread and returns its outcome; later tries happen in the
// background. The row comes first because the attempt is recorded by its id.
Value WebhookService::deliver(const Value& config, const Value& instance, const Value& event_data) {
    const Value event = event_data.is_object() ? event_data : Value::object();
    const Value row = insert_delivery(config, instance);
    return execute_delivery(text_of(row["id"]), config, instance, event);
}

Value WebhookService::test_webhook(const Value& config) {
    // The sample carries its own workflow and instance because deliver gets no instance row here,
    // and the render context then takes both from the event.
    const Value event = {
        {"event_type", "webhook.test"},
        {"record", {{"id", util::uuid4()}, {"name", "Sample Record"}, {"status", "active"}}},
        {"workflow", {{"id", util::uuid4()}, {"name", "Sample Workflow"}}},
        {"instance", {{"id", util::uuid4()}, {"status", "running"}}},
        {"timestamp", util::iso_now_utc()}};
    return deliver(config, Value(), event);
}

// Adds a new delivery row and leaves the given one as it was. The body is rendered anew from the
// current configuration and the instance's trigger event.
Value WebhookService::redeliver(const Value& delivery_log) {
    const Value& config_id = member(delivery_log, "webhook_config_id");
    if (config_id.is_null())
        throw std::invalid_argument(
            "inline_webhook_does_not_support_redelivery_configuration_not_per");
    Value config = store::find_row(store::session(), "webhook_configs", config_id);
    if (config.is_null())
        throw std::invalid_argument(
            i18n::translate("webhook_config_not_found", Value(text_of(config_id))));
    const Value instance = load_instance_value(member(delivery_log, "instance_id"));
    // Stays empty when the instance is gone or holds no trigger event; the event header then says
    // "unknown".
    Value event = Value::object();
    if (!instance.is_null()) {
        const Value& t = member(member(instance, "context"), "trigger_event");
        if (t.is_object()) event = t;
    }
    return deliver(config, instance, event);
}

int WebhookService::retry_pending() {
    auto& s = store::session();
    // Takes at most 100 due rows per call, longest overdue first. Inline deliveries are left out
    // because their configuration is not in the database.
    const std::vector<Value> rows =
        store::select_rows(s, "webhook_delivery_logs",
                           "status = 'failed' AND retry_count < ? AND next_retry_at IS NOT NULL "
                           "AND next_retry_at <= ? "
                           "AND webhook_config_id IS NOT NULL",
                           {Value(MAX_RETRIES), Value(util::db_now())}, "next_retry_at", 100);
    int taken = 0;
    for (const auto& row : rows) {
        const std::string id = text_of(row["id"]);
        try {
            Value config = store::find_row(s, "webhook_configs", row["webhook_config_id"]);
            if (config.is_null()) continue;
            // A timer may have taken the row since the query ran; such a row is passed over and
            // not counted.
            if (!claim(id)) continue;
            ++taken;
            // The body sent before is sent again, signed with the current secret.
            const std::string stored =
                row["payload"].is_string() ? row["payload"].get<std::string>() : "";
            execute_delivery(id, config, load_instance_value(row["instance_id"]),
                             parse_event_data(row["payload"]), &stored);
        } catch (const std::exception& e) {
            // One failing row does not end the rescan: its open work is rolled back and the next
            // row is tried.
            QV_ERROR("[WebhookService] Rescan of delivery " + id + " failed: " + e.what());
            store::rollback_quietly(s);
        }
    }
    if (!rows.empty())
        QV_INFO("[WebhookService] Rescan: " + std::to_string(rows.size()) + " due, " +
                std::to_string(taken) + " retried");
    return taken;
}

// The form shown to clients. It leaves out the secret, and replaces headers or a policy that are
// not objects with empty ones.
Value WebhookService::config_to_dict(const Value& row) {
    const Value& headers = member(row, "headers");
    const Value& policy = member(row, "retry_policy");
    return {{"id", text_of(row["id"])},
            {"base_id", text_of(row["base_id"])},
            {"name", row["name"]},
            {"url", row["url"]},
            {"method", row["method"]},
            {"headers", headers.is_object() ? headers : Value::object()},
            {"body_template", member(row, "body_template")},
            {"retry_policy", policy.is_object() ? policy : Value::object()},
            {"is_active", member(row, "is_active")},
            {"created_by",
             member(row, "created_by").is_null() ? Value() : Value(text_of(row["created_by"]))},
            {"created_at", core::iso_time(member(row, "created_at"))}};
}

Value WebhookService::delivery_to_dict(const Value& row) {
    // Keeps a missing id as null, so clients can tell an inline or instance-less delivery from one
    // with an id.
    auto id_or_null = [&](const char* k) {
        const Value& v = member(row, k);
        return v.is_null() ? Value() : Value(text_of(v));
    };
    return {{"id", text_of(row["id"])},
            {"webhook_config_id", id_or_null("webhook_config_id")},
            {"instance_id", id_or_null("instance_id")},
            {"payload", member(row, "payload")},
            {"status", member(row, "status")},
            {"response_status", member(row, "response_status")},
            {"response_body", member(row, "response_body")},
            {"retry_count", member(row, "retry_count")},
            {"error_message", member(row, "error_message")},
            {"next_retry_at", core::iso_time(member(row, "next_retry_at"))},
            {"delivered_at", core::iso_time(member(row, "delivered_at"))},
            {"created_at", core::iso_time(member(row, "created_at"))}};
}

}  // namespace quorvel::workflows
