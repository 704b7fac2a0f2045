// Outgoing webhooks against a real loopback receiver: signatures, payloads and templates,
// header rules, failure texts, vetted addresses and redirects, secrets at rest, retries by the
// timer and by the rescan without double sends; and the webhook routes with their refusals.
#include <openssl/hmac.h>

#include <future>

#include "mail/email_config.h"
#include "nodes_fixture.h"
#include "util/time.h"
#include "workflows/webhooks.h"

namespace quorvel::testing::workflow_tests {
namespace {

using workflows::WebhookService;

// Recomputes the HMAC-SHA256 in the test from the key and the bytes that arrived, so an expected
// signature never comes from the service's own result. The digest is 32 bytes, written as 64
// lowercase hex digits.
std::string hmac_hex(const std::string& key, const std::string& body) {
    // The buffer fits the longest digest OpenSSL knows; n receives the length really written, 32
    // here, and bytes past it stay uninitialised, so the loop must run to n and not to the array's
    // size.
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), d, &n);
    std::string out;
    // Two hex digits and the terminating NUL. The bytes are unsigned, so a value such as 0xff
    // prints as "ff" and not as a sign-extended int, and the zero padding keeps 0x0a two digits
    // wide.
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

// Gives each test two ways to the same data: hook goes through the HTTP route, while config_row,
// delivery and deliver go to the store and the service directly. The tests can so compare what a
// call reports with what was stored and with what the receiver got.
class Webhooks : public NodesTest {
  protected:
    // The base setup has to run first. The clear then drops requests recorded earlier, because the
    // tests count arrivals exactly and a leftover one would break those counts.
    void SetUp() override {
        NodesTest::SetUp();
        peer_->clear();
    }
    // Creates the configuration through the route, so its normalising and secret handling apply; a
    // configuration built inline in a test skips both. Any status but 201 is a failure.
    std::string hook(const json& body) {
        return ok(owner_, "POST", "/api/bases/" + base_ + "/webhooks", body, 201)["data"]["id"];
    }
    // Gives null when the row does not exist, which the deletion test relies on.
    static core::Value config_row(const std::string& id) {
        return store::find_row(store::session(), "webhook_configs", id);
    }
    // Takes the result of a delivery, not an id, and follows its delivery_log_id. Each call looks
    // the row up again, so a test can hold on to an old result and still see what a later retry
    // wrote.
    static core::Value delivery(const json& result) {
        return store::find_row(store::session(), "webhook_delivery_logs",
                               result["delivery_log_id"]);
    }
    // The request is over when this returns, so callers read the receiver's records straight away
    // without waiting. The session is ended after the send; the result is a separate JSON value
    // and stays usable.
    static json deliver(const core::Value& config, const json& event) {
        json r = WebhookService::deliver(config, nullptr, event);
        store::end_session();
        return r;
    }
};

// Sends one event through three configurations: a stored one with a secret, an inline one with a
// template and its own headers, and the stored one switched to GET.
TEST_F(Webhooks, SignedDefaultPayloadTemplatesAndHeaderRules) {
    const std::string id = hook({{"name", "Sign"}, {"url", peer_->url("/ok")}, {"secret", "k3y"}});
    // The braces of "tags" hold two plain strings and so make the array ["x", "y"], not an object;
    // the template below reaches into it with tags.0 and tags.9.
    const json event = {{"event_type", "record_created"},
                        {"record", {{"id", "r1"}, {"name", "名称"}, {"tags", {"x", "y"}}}}};
    json r = deliver(config_row(id), event);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["response_status"], 200);
    EXPECT_EQ(r["response_body"], "fine");
    auto got = peer_->requests_to("/ok");
    ASSERT_EQ(got.size(), 1u);
    const PeerRequest& req = got[0];
    EXPECT_EQ(req.method, "POST");
    // The hash is taken over the body as received. Formatting the JSON again between signing and
    // sending, even by a space, would make the two differ. The receiver's header names are looked
    // up in lower case.
    EXPECT_EQ(req.headers.at("x-quorvel-signature"), "sha256=" + hmac_hex("k3y", req.body));
    EXPECT_EQ(req.headers.at("x-quorvel-event"), "record_created");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    // Members in their order, spaced separators, characters outside ASCII as they are.
    EXPECT_EQ(req.body.rfind("{\"event\": {\"event_type\": \"record_created\", \"record\": ", 0),
              0u)
        << req.body;
    EXPECT_NE(req.body.find("\"名称\""), std::string::npos);
    // The record is sent twice, inside the event and again beside it. The leading "}, " makes this
    // match the second copy alone, since the inner one follows the event_type string and not a
    // closing brace.
    EXPECT_NE(req.body.find("}, \"record\": {\"id\": \"r1\""), std::string::npos);
    // The log keeps the exact text that was sent, which is what lets a retry send the same bytes
    // again.
    EXPECT_EQ(delivery(r)["payload"], req.body);
    EXPECT_EQ(delivery(r)["status"], "success");

    // Templates place single values; an unresolved path is empty; configured headers stay,
    // except the event header; no secret, no signature.
    peer_->clear();
    // Built in memory and never stored, so the log row of this delivery has no webhook_config_id.
    // The headers mix one that replaces a default, one the service sets itself, one with a line
    // break and one whose value is a number.
    core::Value inline_config = {{"name", "I"},
                                 {"url", peer_->url("/created")},
                                 {"method", "PUT"},
                                 {"headers",
                                  {{"Content-Type", "text/plain"},
                                   {"X-Quorvel-Event", "forged"},
                                   {"X-Bad", "a\r\nInjected: 1"},
                                   {"X-Num", 5}}},
                                 {"body_template",
                                  "{\"id\": \"{{ record.id }}\", \"t\": \"{{record.tags.0}}\", "
                                  "\"m\": \"{{record.nothing.here}}\", \"n\": {{record.tags.9}}}"}};
    r = deliver(inline_config, event);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["response_status"], 201);
    got = peer_->requests_to("/created");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    // Placeholders are replaced as text, with no regard for JSON: tags.0 gives x, while the
    // missing path and the index 9 of a two-item list give nothing. The last member therefore ends
    // in "n": with no value, and the body is sent like that.
    EXPECT_EQ(got[0].body, R"({"id": "r1", "t": "x", "m": "", "n": })");
    EXPECT_EQ(got[0].headers.at("content-type"), "text/plain");
    // The event's own type replaces the configured "forged" value.
    EXPECT_EQ(got[0].headers.at("x-quorvel-event"), "record_created");
    EXPECT_EQ(got[0].headers.at("x-num"), "5");
    // A header whose value holds a line break is dropped whole. Neither it nor the line after the
    // break reaches the receiver, and the delivery itself still succeeds.
    EXPECT_EQ(got[0].headers.count("x-bad"), 0u);
    EXPECT_EQ(got[0].headers.count("injected"), 0u);
    EXPECT_EQ(got[0].headers.count("x-quorvel-signature"), 0u);
    EXPECT_TRUE(delivery(r)["webhook_config_id"].is_null());

    // GET sends no body.
    peer_->clear();
    // Changes a copy of the row only; the stored configuration keeps its method.
    core::Value get = config_row(id);
    get["method"] = "GET";
    EXPECT_EQ(deliver(get, event)["success"], true);
    got = peer_->requests_to("/ok");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].body, "");
}

// Runs one table of URLs through the service and checks three views of every delivery: the
// returned result, what the receiver saw, and the log row.
TEST_F(Webhooks, FailureTextsAddressesAndRedirects) {
    // Delivers with an inline configuration, so the URL reaches the service without passing the
    // checks of the create route.
    auto at = [&](const std::string& url) {
        core::Value c = {{"name", "F"}, {"url", url}, {"method", "POST"}};
        return deliver(c, {{"event_type", "e"}});
    };
    // The success flag also decides the expected log row: its status, its retry_count and whether
    // a next retry is set.
    struct Case {
        std::string url;
        bool success;
        json status;          // response_status, or null when no answer
        std::string error;    // error_message, or its start for request failures
        std::string reached;  // the path the receiver saw last, empty: nothing
    };
    // The refused loopback URLs carry the receiver's real port, so only their scheme or host sets
    // them apart from a URL that works.
    const std::string p = std::to_string(peer_->port());
    // Three outcomes are told apart. An HTTP error keeps its status, a refused URL gives no status
    // and no request, and /redirect-out reaches the receiver once but still reports no status,
    // because the refusal of its target takes the place of the first answer.
    const std::vector<Case> cases = {
        {peer_->url("/missing"), false, 404, "HTTP 404", "/missing"},
        {peer_->url("/fail"), false, 500, "HTTP 500", "/fail"},
        {peer_->url("/redirect"), true, 200, "", "/ok"},
        {"ftp://127.0.0.1:" + p + "/ok", false, nullptr, "请求异常: ", ""},
        {"http://127.0.0.2:" + p + "/ok", false, nullptr, "请求异常: ", ""},
        {"http://[::1]:" + p + "/ok", false, nullptr, "请求异常: ", ""},
        {"http://169.254.169.254/latest", false, nullptr, "请求异常: ", ""},
        {peer_->url("/redirect-out"), false, nullptr, "请求异常: ", "/redirect-out"},
    };
    for (const auto& c : cases) {
        peer_->clear();
        json r = at(c.url);
        EXPECT_EQ(r["success"], c.success) << c.url << " " << r.dump();
        // The default is a null value, so a result without response_status and one that holds null
        // both match a null in the table.
        EXPECT_EQ(r.value("response_status", json()), c.status) << c.url;
        if (c.error.empty())
            EXPECT_FALSE(r.contains("error_message")) << c.url;
        else
            EXPECT_EQ(r.value("error_message", "").rfind(c.error, 0), 0u) << c.url << r.dump();
        // The last request counts, since a followed redirect leaves two: /redirect ends at /ok.
        auto seen = peer_->requests();
        if (c.reached.empty())
            EXPECT_TRUE(seen.empty()) << c.url;
        else
            EXPECT_EQ(seen.empty() ? "" : seen.back().path, c.reached) << c.url;
        // A failed first send already counts as 1 in retry_count and sets next_retry_at; a success
        // leaves 0 and null.
        const core::Value row = delivery(r);
        EXPECT_EQ(row["status"], c.success ? "success" : "failed") << c.url;
        EXPECT_EQ(row["retry_count"], c.success ? 0 : 1) << c.url;
        EXPECT_EQ(row["next_retry_at"].is_null(), c.success) << c.url;
    }
    // The 404 answer's text is kept; a redirect turns POST into GET, 307 keeps both.
    peer_->clear();
    at(peer_->url("/redirect"));
    EXPECT_EQ(peer_->requests_to("/ok").at(0).method, "GET");
    peer_->clear();
    at(peer_->url("/redirect307"));
    EXPECT_EQ(peer_->requests_to("/ok").at(0).method, "POST");
    EXPECT_NE(peer_->requests_to("/ok").at(0).body, "");
    EXPECT_EQ(delivery(at(peer_->url("/missing")))["response_body"], "nope");
}

// The first delivery fails at /fail, then the configuration is pointed at /ok with another
// template. The retry must take its address and secret from the current configuration but its body
// from the log row.
TEST_F(Webhooks, RescanRetriesDueRowsOnceAndSkipsInlineRows) {
    const std::string id = hook({{"name", "R"},
                                 {"url", peer_->url("/fail")},
                                 {"secret", "rs"},
                                 {"body_template", "id={{record.id}}"}});
    json r =
        deliver(config_row(id), {{"event_type", "record_updated"}, {"record", {{"id", "r9"}}}});
    ASSERT_EQ(r["status"], "failed");
    // This failure has no stored configuration behind it, so a rescan has nothing to take the
    // address from and must leave the row alone.
    json inline_r = deliver({{"name", "I"}, {"url", peer_->url("/fail")}}, {{"event_type", "x"}});
    // As after a restart: the rows are due and no timer holds them.
    auto& s = store::session();
    // Moves both rows five seconds into the past, so they are due without waiting for the retry
    // delay. The inline row is backdated too; otherwise it might be passed over just for not being
    // due yet.
    for (const json& d : std::vector<json>{r["delivery_log_id"], inline_r["delivery_log_id"]})
        store::update_row(
            s, "webhook_delivery_logs", d,
            {{"next_retry_at", util::db_time(util::now_utc() - std::chrono::seconds(5))}});
    // The new template resolves to nothing, so a body rendered again would arrive empty instead of
    // as "id=r9".
    store::update_row(s, "webhook_configs", id,
                      {{"url", peer_->url("/ok")}, {"body_template", "{{record.nothing}}"}});
    store::end_session();
    peer_->clear();
    // Two rescans at once send the due row once.
    auto a = std::async(std::launch::async, [] {
        int n = WebhookService::retry_pending();
        store::end_session();
        return n;
    });
    // The async policy forces two real threads. Under the default policy a call may be put off
    // until get(), and the rescans would then run one after the other without competing for the
    // row.
    auto b = std::async(std::launch::async, [] {
        int n = WebhookService::retry_pending();
        store::end_session();
        return n;
    });
    // Either thread may win, so only the sum is fixed: one returns 1 and the other 0. Both get()
    // calls also guarantee that the rescans are finished before the requests are counted.
    EXPECT_EQ(a.get() + b.get(), 1);
    auto sent = peer_->requests_to("/ok");
    ASSERT_EQ(sent.size(), 1u);
    // The stored body is resent as it was (not rendered again from what it kept), signed.
    EXPECT_EQ(sent[0].body, "id=r9");
    EXPECT_EQ(sent[0].headers.at("x-quorvel-signature"), "sha256=" + hmac_hex("rs", "id=r9"));
    EXPECT_EQ(delivery(r)["status"], "success");
    // retry_count counts failed sends, so the successful retry leaves it at the 1 of the first
    // failure.
    EXPECT_EQ(delivery(r)["retry_count"], 1);
    EXPECT_EQ(delivery(inline_r)["status"], "failed");
    // The inline row is still failed and past its time, yet it is not counted.
    EXPECT_EQ(WebhookService::retry_pending(), 0);
}

// Stopping the retry threads does not wait for a stalled request of theirs to time out.
TEST_F(Webhooks, StoppingTheRetryThreadsCutsTheirRequestInFlight) {
    // The first send must fail to leave a row that can be retried; /fail answers at once, and the
    // address is changed to the stalling one afterwards.
    const std::string id = hook({{"name", "S"}, {"url", peer_->url("/fail")}});
    json r = deliver(config_row(id), {{"event_type", "record_updated"}});
    ASSERT_EQ(r["status"], "failed");
    auto& s = store::session();
    // A time in the past lets the first rescan after the restart pick the row up.
    store::update_row(
        s, "webhook_delivery_logs", r["delivery_log_id"],
        {{"next_retry_at", util::db_time(util::now_utc() - std::chrono::seconds(5))}});
    store::update_row(s, "webhook_configs", id, {{"url", peer_->url("/stall")}});
    store::end_session();
    peer_->clear();

    // The threads may already be running, so they are stopped first; the restart then brings an
    // immediate rescan.
    WebhookService::stop_retry_scheduler();
    WebhookService::start_retry_scheduler(nullptr);  // its first rescan runs at once
    // Polls for at most 100 times 50 ms, five seconds, and goes on as soon as the request arrives.
    for (int i = 0; i < 100 && peer_->requests_to("/stall").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The request must be in flight before the stop; without it the time measured below would be
    // that of idle threads.
    ASSERT_EQ(peer_->requests_to("/stall").size(), 1u);
    const auto started = std::chrono::steady_clock::now();
    WebhookService::stop_retry_scheduler();
    // The receiver has not let go of the request yet, so a return within five seconds means that
    // the stop ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(WebhookService::retry_scheduler_running());
    // Released only after the measurement, because an earlier release would let the request finish
    // by itself. The threads are then started again, since the timer test expects to find them
    // running.
    peer_->release_stalls();
    WebhookService::start_retry_scheduler(nullptr);
}

TEST_F(Webhooks, TimerRetriesAfterThirtySeconds) {
    // The first request of the server started the retry threads.
    ASSERT_TRUE(WebhookService::retry_scheduler_running());
    // The query string gives this test a path of its own to count by, while the receiver still
    // answers 500 as for /fail.
    const std::string path = "/fail?timer";
    const std::string id = hook({{"name", "T"}, {"url", peer_->url(path)}});
    // The test route answers 400 when the delivery fails and puts the reason in its details under
    // the field "delivery".
    json r = ok(owner_, "POST", "/api/webhooks/" + id + "/test", nullptr, 400)["details"];
    EXPECT_EQ(r, json::array({{{"field", "delivery"}, {"message", "HTTP 500"}}}));
    ASSERT_EQ(peer_->requests_to(path).size(), 1u);
    // Brackets the 30-second delay: after 25 seconds there must still be one request, and the
    // polling below allows about ten more, so the retry has to come between roughly 25 and 35
    // seconds.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    EXPECT_EQ(peer_->requests_to(path).size(), 1u);
    for (int i = 0; i < 100 && peer_->requests_to(path).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto sent = peer_->requests_to(path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].headers.at("x-quorvel-event"), "webhook.test");
    // The receiver records a request before the service has handled the answer, so the log row
    // needs a moment to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto rows = store::select_rows(store::session(), "webhook_delivery_logs",
                                         "webhook_config_id = ?", {id});
    // A retry updates the row of the first send instead of adding one, so the second failure shows
    // as a retry_count of 2.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["retry_count"], 2);
    EXPECT_EQ(rows[0]["status"], "failed");
}

// Checks the stored form of secrets first, then runs a table of requests against the routes, and
// ends with what a viewer and a stranger may do.
TEST_F(Webhooks, RoutesKeepSecretsAndCheckBodies) {
    const std::string made =
        hook({{"name", " Hook "}, {"url", peer_->url("/ok")}, {"method", "put"}});
    // The route normalises before storing: the name loses its outer spaces and "put" becomes
    // "PUT".
    const core::Value row = config_row(made);
    EXPECT_EQ(row["name"], "Hook");
    EXPECT_EQ(row["method"], "PUT");
    // A 64-digit secret was made; it is stored enciphered and shown nowhere.
    const std::string plain = WebhookService::open_secret(row["secret"]);
    EXPECT_EQ(plain.size(), 64u);
    EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(row["secret"], plain);
    const std::string given = hook({{"name", "G"}, {"url", peer_->url("/ok")}, {"secret", "mine"}});
    EXPECT_EQ(WebhookService::open_secret(config_row(given)["secret"]), "mine");
    EXPECT_NE(config_row(given)["secret"], "mine");
    // A legacy plain row still signs with its text.
    EXPECT_EQ(WebhookService::open_secret(core::Value("legacy")), "legacy");
    for (const auto& path : {"/api/webhooks/" + made, "/api/bases/" + base_ + "/webhooks"}) {
        HttpReply r = call(owner_, "GET", path);
        EXPECT_EQ(r.status, 200);
        // Searches the whole body for the word, so it also catches a key that holds a masked or
        // enciphered value. A hook in this test with "secret" in its name or URL would fail here
        // as well.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find(plain), std::string::npos);
    }

    const std::string create = "/api/bases/" + base_ + "/webhooks";
    const std::string one = "/api/webhooks/" + made;
    // An empty message means that only the status is checked.
    struct Case {
        std::string method, path;
        json body;
        int status;
        std::string message;
    };
    const json good = {{"name", "N"}, {"url", "https://example.com/h"}};
    // Works on a copy of the valid body and overrides the given members, so each such case has one
    // thing wrong. It cannot remove a member, which is why the case without a name is written out
    // in full.
    auto with = [&](json extra) {
        json b = good;
        for (auto& [k, v] : extra.items()) b[k] = v;
        return b;
    };
    // The cases run in order against the same row. The name with a NUL needs its explicit length
    // of 3, as the literal alone would end at "a". An ftp URL is accepted here and refused at
    // delivery, and is_active given as 0 is stored as false.
    const std::vector<Case> cases = {
        {"POST", create, with({{"name", "  "}}), 400, "webhook_name_empty"},
        {"POST", create, {{"url", "https://e.com"}}, 400, "webhook_name_empty"},
        {"POST", create, with({{"name", std::string(201, 'n')}}), 400,
         "webhook_name_exceed_characters"},
        {"POST", create, with({{"url", ""}}), 400, "webhook_url_empty"},
        {"POST", create, with({{"url", "example.com/x"}}), 400, "invalid_webhook_url_format"},
        {"POST", create, with({{"url", "http://"}}), 400, "invalid_webhook_url_format"},
        {"POST", create, with({{"url", "http://a b/"}}), 400, "invalid_webhook_url_format"},
        {"POST", create, with({{"method", "PATCH"}}), 400, "request_method_get_post_put"},
        {"POST", create, with({{"method", 7}}), 400, "request_method_get_post_put"},
        {"POST", create, with({{"headers", json::array()}}), 400, "headers_object"},
        {"POST", create, with({{"headers", {{"X-A", "1\r\nX-B: 2"}}}}), 400, "headers_object"},
        {"POST", create, with({{"headers", {{"X-A\n", "1"}}}}), 400, "headers_object"},
        {"POST", create, with({{"retry_policy", "often"}}), 400, "retry_policy_object"},
        {"POST", create, with({{"name", std::string("a\0b", 3)}}), 400, "param_error"},
        {"POST", create, json::array({1}), 400, ""},
        {"POST", create, with({{"url", "ftp://files.example.com/in"}}), 201,
         "webhook_created_successfully"},
        {"PUT", one, {{"name", ""}}, 400, "webhook_name_empty"},
        {"PUT", one, {{"url", "nope"}}, 400, "invalid_webhook_url_format"},
        {"PUT", one, {{"method", "DELETE"}}, 400, "request_method_get_post_put"},
        {"PUT", one, {{"headers", 3}}, 400, "headers_object"},
        {"PUT", one, {{"is_active", 0}}, 200, "webhook_updated_successfully"},
        {"GET", "/api/webhooks/" + util::uuid4(), nullptr, 404, "webhook_configuration"},
        {"GET", one + "/deliveries?page=x", nullptr, 400, "pagination_parameters_integers"},
        {"GET", one + "/deliveries?per_page=1.5", nullptr, 400, "pagination_parameters_integers"},
        {"POST", "/api/webhooks/deliveries/" + util::uuid4() + "/redeliver", nullptr, 404,
         "delivery_log"},
    };
    for (const auto& c : cases) {
        HttpReply r = call(owner_, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status)
            << c.method << " " << c.path << " " << c.body.dump() << r.body;
        // The table holds message keys; zh gives the text that the response must carry.
        if (!c.message.empty()) {
            EXPECT_EQ(r.body_json()["message"], zh(c.message)) << c.body.dump();
        }
    }
    // The refused change left the row as it was; the accepted one deactivated it.
    EXPECT_EQ(config_row(made)["name"], "Hook");
    EXPECT_EQ(config_row(made)["is_active"], false);

    // Roles: a viewer reads, cannot change; a stranger cannot read.
    const User viewer = make_user("wviewer"), stranger = make_user("wstranger");
    ok(owner_, "POST", "/api/bases/" + base_ + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    EXPECT_EQ(call(viewer, "GET", one).status, 200);
    EXPECT_EQ(call(viewer, "PUT", one, {{"name", "V"}}).body_json()["message"],
              zh("do_not_permission_modify_webhook"));
    // Sending a test counts as a change, so the viewer who may read the hook is refused.
    EXPECT_EQ(call(viewer, "POST", one + "/test").status, 403);
    EXPECT_EQ(call(stranger, "GET", one).body_json()["message"],
              zh("no_permission_access_webhook"));
    // The same path that creates hooks with POST lists those of the base with GET.
    EXPECT_EQ(call(stranger, "GET", create).status, 403);
}

TEST_F(Webhooks, ReferencesDeletionDeliveriesAndRedelivery) {
    const std::string id = hook({{"name", "Ref"}, {"url", peer_->url("/missing")}});
    // The workflow stays a draft, yet its single webhook node already counts as a reference and
    // blocks the deletion.
    const std::string w =
        workflow(owner_, base_, table_, {{"trigger_type", "manual"}},
                 graph("h", {node("h", "webhook", json::array(), {{"webhook_id", id}})}), false);
    json refs = ok(owner_, "GET", "/api/webhooks/" + id + "/references")["data"];
    ASSERT_EQ(refs["count"], 1);
    EXPECT_EQ(refs["references"][0]["workflow_id"], w);
    EXPECT_EQ(refs["references"][0]["workflow_status"], "draft");
    HttpReply del = call(owner_, "DELETE", "/api/webhooks/" + id);
    EXPECT_EQ(del.status, 409);
    EXPECT_EQ(del.body_json()["error"], "webhook_in_use");
    EXPECT_EQ(del.body_json()["message"], zh("webhook_referenced_cannot_delete", 1));
    // The refusal names the nodes that hold the hook, so a caller need not ask for the references
    // separately.
    EXPECT_EQ(del.body_json()["details"][0]["node_name"], "h");

    // Three failed tests: three rows, paged newest first; a redelivery adds a fourth.
    for (int i = 0; i < 3; ++i) call(owner_, "POST", "/api/webhooks/" + id + "/test");
    // Out-of-range paging is corrected, not refused: 500 rows per page becomes 100, and page 0
    // still returns the three rows. Text that is no integer gets a 400 instead, as the table of
    // the routes test shows.
    json page = ok(owner_, "GET", "/api/webhooks/" + id + "/deliveries?per_page=500&page=0");
    EXPECT_EQ(page["data"].size(), 3u);
    EXPECT_EQ(page["meta"]["pagination"]["per_page"], 100) << page["meta"].dump();
    // One row per page makes page 2 the middle of the three deliveries.
    json one = ok(owner_, "GET", "/api/webhooks/" + id + "/deliveries?per_page=1&page=2");
    ASSERT_EQ(one["data"].size(), 1u);
    EXPECT_EQ(one["data"][0]["status"], "failed");
    EXPECT_EQ(one["data"][0]["error_message"], "HTTP 404");
    const std::string first = one["data"][0]["id"];
    peer_->clear();
    // The route reports that the delivery was sent again, not how it ended: the receiver answers
    // 404 once more, and only data.success tells so.
    json again = ok(owner_, "POST", "/api/webhooks/deliveries/" + first + "/redeliver");
    EXPECT_EQ(again["message"], zh("redelivered_successfully"));
    EXPECT_EQ(again["data"]["success"], false);
    // A redelivery writes a log row of its own, unlike a scheduled retry, which updates the
    // existing one.
    EXPECT_NE(again["data"]["delivery_log_id"], first);
    EXPECT_EQ(peer_->requests_to("/missing").at(0).headers.at("x-quorvel-event"), "unknown");

    // An inline delivery cannot be redelivered.
    json inline_r = deliver({{"name", "I"}, {"url", peer_->url("/missing")}}, json::object());
    EXPECT_EQ(call(owner_, "POST",
                   "/api/webhooks/deliveries/" + inline_r["delivery_log_id"].get<std::string>() +
                       "/redeliver")
                  .body_json()["message"],
              zh("inline_webhook_does_not_support_redelivery"));

    // Deleted with its workflow gone: the configuration and its rows go.
    store::update_row(store::session(), "workflows", w, {{"is_deleted", true}});
    // With the workflow marked as deleted its node no longer counts as a reference, so the request
    // that got 409 above now goes through.
    ok(owner_, "DELETE", "/api/webhooks/" + id);
    EXPECT_TRUE(config_row(id).is_null());
    EXPECT_TRUE(
        store::select_rows(store::session(), "webhook_delivery_logs", "webhook_config_id = ?", {id})
            .empty());
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
