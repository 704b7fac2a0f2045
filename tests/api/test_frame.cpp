// The frame over HTTP: health, unknown paths and methods, the error envelope, the
// request language, security and cross-origin headers, body limits, first-request services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "store/database.h"
#include "util/log.h"
#include "support/harness.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "workflows/services.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Replies are compared with this as one whole string, so order and spacing count. The space that
// ends the first two pieces keeps neighbouring sources and directives apart when the compiler
// joins them.
const char* kCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' blob: data:; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self' ws: wss: blob:; "
    "worker-src 'self' blob: data:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// With `csp` false the policy must be absent, not merely unchecked. Callers pass false while the
// app is in debug mode and true once a test has turned debug off.
void expect_security_headers(const HttpReply& r, bool csp) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.header("permissions-policy"), "geolocation=(), microphone=(), camera=(), payment=(), usb=()");
    // The unbraced else still pairs with this if, because googletest's assertion macros carry a
    // complete if/else of their own.
    if (csp) EXPECT_EQ(r.header("content-security-policy"), kCsp);
    else EXPECT_FALSE(r.has_header("content-security-policy"));
    // Must be absent in both modes, so this check does not depend on `csp`.
    EXPECT_FALSE(r.has_header("strict-transport-security"));
}

// One server serves the whole suite: the probe routes and the reply file are set up once, and each
// test sends its requests to that instance. What a test changes on the app therefore outlives it,
// except `debug`, which SetUp puts back.
class FrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come first: the routes hang on this server's router and file_path() reads its
        // data directory. The low body limit lets ErrorHandlers exceed it with a short string,
        // 4096 + 10 bytes.
        server_ = new TestServer(Env{{"MAX_CONTENT_LENGTH", "4096"}});
        auto& router = server_->app().router;
        // Asks for the body as JSON inside the handler and returns it under "data", so one route
        // serves the malformed, oversized and ordinary cases.
        router.post("/api/test/echo", [](web::Request& r) { return web::success_response(r.json_body()); });
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced to return void. The exception carries a message key, not the text a client
        // reads.
        router.get("/api/test/conflict", [](web::Request&) -> web::Response {
            throw web::ConflictError("record_been_modified_another_user_refresh_try_again");
        });
        // A plain standard exception, not one of the web error types, so it reaches the catch-all
        // handler.
        router.get("/api/test/crash", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); });
        router.get("/api/test/file", [](web::Request&) {
            web::Response r;
            r.content_type = "text/plain";
            // Names a file instead of filling the body, which covers the file reply path. The path
            // is worked out when the request comes, and needs no capture since file_path() is
            // static.
            r.file_path = file_path();
            return r;
        });
        router.get("/api/test/frame", [](web::Request&) {
            web::Response r = web::success_response();
            // This value must be overwritten with DENY, while the SAMEORIGIN set by the next route
            // must survive.
            r.set_header("X-Frame-Options", "ALLOWALL");
            return r;
        });
        router.get("/api/test/framed", [](web::Request&) {
            web::Response r = web::text_response("<html></html>", 200);
            r.set_header("X-Frame-Options", "SAMEORIGIN");
            return r;
        });
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before a test asks for it.
        std::ofstream(file_path()) << "hello file";
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Usable only between the creation of the server and its deletion, since it dereferences
    // `server_`.
    static std::string file_path() { return server_->data_dir() + "/reply.txt"; }
    // Runs before each test, so a test may turn debug off and leave it off without affecting the
    // next one.
    void SetUp() override { server_->app().debug = true; }
    // Static because googletest builds a new fixture object for each test, and the suite-wide
    // set-up runs without one.
    static TestServer* server_;
};
TestServer* FrameTest::server_ = nullptr;

TEST_F(FrameTest, HealthAnswersThePlainObjectWithOrWithoutTrailingSlash) {
    // Both spellings must answer 200 themselves; a redirect from one to the other would fail.
    for (const char* path : {"/api/health", "/api/health/"}) {
        auto r = server_->get(path);
        ASSERT_EQ(r.status, 200) << path;
        auto body = r.body_json();
        // Exactly three keys: this reply is not wrapped in the success envelope.
        EXPECT_EQ(body.size(), 3u);
        EXPECT_EQ(body["status"], "healthy");
        EXPECT_EQ(body["service"], "quorvel");
        // regex_match must cover the whole string: seconds ending in "05" or "05.000123" pass, a
        // three-digit fraction or a trailing zone letter does not.
        EXPECT_TRUE(std::regex_match(body["timestamp"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
        expect_security_headers(r, false);
        EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
        EXPECT_EQ(r.header("pragma"), "no-cache");
        EXPECT_EQ(r.header("expires"), "0");
    }
}

TEST_F(FrameTest, UnknownApiPathAnswersTheTranslatedEnvelope) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string message;
    };
    // Without a header the message is Chinese. In the last case French comes first but has no
    // match here, so the lower-weighted English is taken rather than the default.
    for (const auto& c : std::vector<Case>{{{}, "请求的资源不存在"},
                                           {{{"Accept-Language", "en-US"}}, "The requested resource was not found"},
                                           {{{"Accept-Language", "fr-FR, en;q=0.5"}}, "The requested resource was not found"}}) {
        auto r = server_->get("/api/no-such", c.headers);
        ASSERT_EQ(r.status, 404);
        auto body = r.body_json();
        EXPECT_EQ(body["success"], false);
        EXPECT_EQ(body["code"], 404);
        EXPECT_EQ(body["error"], "not_found");
        EXPECT_EQ(body["message"], c.message);
        // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
        EXPECT_EQ(body["request_id"].get<std::string>().size(), 36u);
        EXPECT_FALSE(body.contains("data"));
        expect_security_headers(r, false);
    }
    // Non-ASCII characters leave as escapes.
    EXPECT_NE(server_->get("/api/no-such").body.find("\\u8bf7"), std::string::npos);
}

TEST_F(FrameTest, UnknownPathOutsideApiGetsThePlainPage) {
    auto r = server_->get("/no-such");
    EXPECT_EQ(r.status, 404);
    // Position 0 means the type is a prefix, which leaves room for a charset after it.
    EXPECT_EQ(r.header("content-type").find("text/html"), 0u);
    EXPECT_NE(r.body.find("Not Found"), std::string::npos);
    expect_security_headers(r, false);
}

TEST_F(FrameTest, MethodNotAllowed) {
    // The path exists but not for DELETE, so the answer is 405, not the 404 of an unknown path.
    auto r = server_->del("/api/health");
    ASSERT_EQ(r.status, 405);
    EXPECT_EQ(r.body_json()["error"], "method_not_allowed");
    EXPECT_EQ(r.body_json()["code"], 405);
    expect_security_headers(r, false);
}

TEST_F(FrameTest, ContentSecurityPolicyOnlyOutsideDebug) {
    // Stays off for the rest of this test, so a success, a 404, a 405 and a file reply are each
    // checked with the policy on.
    server_->app().debug = false;
    expect_security_headers(server_->get("/api/health"), true);
    expect_security_headers(server_->get("/api/no-such"), true);
    expect_security_headers(server_->del("/api/health"), true);
    auto file = server_->get("/api/test/file");
    EXPECT_EQ(file.body, "hello file");
    expect_security_headers(file, true);
    EXPECT_FALSE(file.has_header("cache-control"));  // not JSON
    // A route's own value is replaced.
    EXPECT_EQ(server_->get("/api/test/frame").header("x-frame-options"), "DENY");
    // A route that lets its page be framed by this origin keeps that and gets no policy.
    auto framed = server_->get("/api/test/framed");
    EXPECT_EQ(framed.header("x-frame-options"), "SAMEORIGIN");
    EXPECT_FALSE(framed.has_header("content-security-policy"));
    // The path alone grants nothing: the sandbox routes' refusals are not framable.
    expect_security_headers(server_->get("/api/plugins/chart-kit/versions/1.0.0/loader.html"), true);
    expect_security_headers(server_->get("/api/plugins/chart-kit/versions/1.0.0/files/a/b.js"), true);
}

TEST_F(FrameTest, ErrorHandlers) {
    // APIError kinds keep their status and word, with the translated message.
    auto conflict = server_->get("/api/test/conflict", {{"Accept-Language", "en-US"}});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body_json()["error"], "conflict");
    // Checks that the key was replaced by some text without pinning the English wording.
    EXPECT_NE(conflict.body_json()["message"].get<std::string>(), "record_been_modified_another_user_refresh_try_again");
    // The catch-all shows the text in debug mode only.
    EXPECT_EQ(server_->get("/api/test/crash").body_json()["message"], "boom");
    // The order matters: the request above needs debug on to show "boom", the one below needs it
    // off to hide it.
    server_->app().debug = false;
    auto crash = server_->get("/api/test/crash", {{"Accept-Language", "en-US"}}).body_json();
    EXPECT_EQ(crash["error"], "internal_server_error");
    EXPECT_NE(crash["message"], "boom");
    EXPECT_EQ(crash["code"], 500);
    // A body that is not JSON is a malformed request.
    auto bad = server_->request("POST", "/api/test/echo", "{not json", {{"Content-Type", "application/json"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body_json()["error"], "bad_request");
    // A body larger than the limit answers 413 as an HTTP error.
    std::string big(server_->app().config.max_content_length + 10, 'x');
    // A run of "x" is not JSON either, so 413 instead of 400 shows that the size is judged before
    // the content.
    auto large = server_->request("POST", "/api/test/echo", big, {{"Content-Type", "application/json"}});
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body_json()["error"], "http_error");
    // And an ordinary body still goes through.
    auto ok = server_->post("/api/test/echo", {{"a", "é"}});
    EXPECT_EQ(ok.status, 200);
    // The accented letter leaves the server as an escape, and parsing the reply restores it.
    EXPECT_EQ(ok.body_json()["data"]["a"], "é");
}

TEST_F(FrameTest, FailuresAreLoggedWithContextAndStack) {
    TempDir dir;
    // Closes whatever log is open so that this test's own file receives the lines.
    util::close_log_file();
    util::open_log_file({dir.path() + "/quorvel.log", 10485760, 10, true}, util::LogLevel::Debug);
    auto crash = server_->get("/api/test/crash").body_json();
    server_->get("/api/test/conflict");
    // Closed before reading, so that lines still buffered reach the file.
    util::close_log_file();
    std::ifstream in(dir.path() + "/quorvel.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The id the client receives must be the one in the log lines, which lets a reported failure
    // be found there.
    std::string rid = crash["request_id"];
    EXPECT_NE(log.find("ERROR: [" + rid + "] Request: GET /api/test/crash | Error: runtime_error: boom"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: [" + rid + "] Stack trace:\n"), std::string::npos);
    // Starts at the closing bracket because the conflict reply, and with it its request id, was
    // not kept.
    EXPECT_NE(log.find("] API Error: conflict - record_been_modified_another_user_refresh_try_again"), std::string::npos);
}

TEST_F(FrameTest, HeadAndOptionsCarryTheHeadersToo) {
    auto head = server_->request("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    expect_security_headers(head, false);
    // Without an Origin header this is an ordinary OPTIONS request, answered with Allow, not a
    // cross-origin preflight.
    auto options = server_->request("OPTIONS", "/api/health");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS");
    expect_security_headers(options, false);
}

TEST(JsonReplies, EscapedSortedAndSafeOnBadText) {
    // The bytes ff and fe never occur in UTF-8, and nlohmann's dump throws on such text by
    // default; dump_json must not.
    std::string bad = "ok\xff\xfe";
    EXPECT_NO_THROW(web::dump_json({{"b", bad}}));
    // The keys come out sorted although "z" is given first. The emoji U+1F600 lies beyond 16 bits,
    // so it becomes a surrogate pair: f600 remains after subtracting 10000, giving d800 + 3d and
    // dc00 + 200.
    EXPECT_EQ(web::dump_json({{"z", 1}, {"a", "\xf0\x9f\x98\x80é"}}), R"({"a":"\ud83d\ude00\u00e9","z":1})");
}

TEST_F(FrameTest, CrossOriginOnlyForConfiguredOrigins) {
    auto pre = server_->request("OPTIONS", "/api/health", "",
                                {{"Origin", "http://localhost:3000"},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "Authorization, X-Custom"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:3000");
    EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
    // PUT is listed although the preflight asked about GET: the reply names the allowed methods,
    // not just the requested one.
    EXPECT_NE(pre.header("access-control-allow-methods").find("PUT"), std::string::npos);
    EXPECT_EQ(pre.header("access-control-allow-headers"), "Authorization, X-Custom");
    auto simple = server_->get("/api/health", {{"Origin", "http://127.0.0.1:8080"}});
    EXPECT_EQ(simple.header("access-control-expose-headers"), "Authorization");
    auto foreign = server_->request("OPTIONS", "/api/health", "",
                                    {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
    // The missing header is the refusal: a browser then withholds the reply from the calling page.
    EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
}

TEST(FirstRequest, TwoRequestsTogetherStartTheServicesOnce) {
    app::run_exit_hooks();
    // Earlier tests in this process may have started services too, so the checks below compare
    // differences, not totals.
    auto before = workflows::service_start_counts();
    TestServer server;
    ASSERT_FALSE(server.app().services_started());
    // The explicit launch policy forces a thread per request; the default could defer both calls
    // until get() and run them one after the other.
    auto f1 = std::async(std::launch::async, [&] { return server.get("/api/health"); });
    auto f2 = std::async(std::launch::async, [&] { return server.get("/api/health"); });
    auto r1 = f1.get(), r2 = f2.get();
    EXPECT_EQ(r1.status, 200) << r1.body;
    EXPECT_EQ(r2.status, 200) << r2.body;
    // A later request must not start anything again, so the differences stay at 1.
    server.get("/api/health");
    auto after = workflows::service_start_counts();
    EXPECT_EQ(after.retry_scheduler - before.retry_scheduler, 1);
    EXPECT_EQ(after.scheduler - before.scheduler, 1);
    EXPECT_EQ(after.scanner - before.scanner, 1);
    EXPECT_TRUE(workflows::WebhookService::retry_scheduler_running());
    // An assertion, since the next line dereferences the scheduler.
    ASSERT_TRUE(workflows::job_scheduler());
    EXPECT_TRUE(workflows::job_scheduler()->has_job("workflow-record-time-scanner"));
}

// Integrity failures of both databases answer by kind.
TEST(ErrorClassifier, RealDatabaseErrors) {
    TempDir dir;
    auto db = std::make_shared<store::Database>(fresh_database_url(dir.path()), store::PoolOptions{});
    store::set_database(db);
    auto& s = store::session();
    s.execute("CREATE TABLE parent_probe (id INTEGER PRIMARY KEY)");
    s.execute(
        "CREATE TABLE child_probe (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL UNIQUE, qty INTEGER CHECK (qty "
        "> 0), parent_id INTEGER REFERENCES parent_probe (id))");
    // SQLite leaves foreign keys unenforced unless a connection asks for it; without this the
    // insert naming parent 99 would succeed.
    if (s.dialect() == store::Dialect::SQLite) s.execute("PRAGMA foreign_keys = ON");
    // The row whose name 'a' the duplicate case collides with.
    s.execute("INSERT INTO child_probe (id, name, qty) VALUES (1, 'a', 1)");
    struct Case {
        const char* sql;
        int status;
        const char* key;
    };
    // Each statement breaks one constraint and uses a fresh id, so the primary key never
    // interferes: a repeated name, a parent missing from the empty table, a null name, and a
    // quantity of -1. The failed CHECK has no key of its own and falls to the general one.
    for (const auto& c : std::vector<Case>{
             {"INSERT INTO child_probe (id, name, qty) VALUES (2, 'a', 1)", 409, "duplicate_entry"},
             {"INSERT INTO child_probe (id, name, qty, parent_id) VALUES (3, 'b', 1, 99)", 400, "foreign_key_constraint"},
             {"INSERT INTO child_probe (id, name, qty) VALUES (4, NULL, 1)", 400, "not_null_constraint"},
             {"INSERT INTO child_probe (id, name, qty) VALUES (5, 'c', -1)", 400, "integrity_error"}}) {
        try {
            s.execute(c.sql);
            ADD_FAILURE() << "no error for " << c.sql;
        } catch (const store::DatabaseError& e) {
            EXPECT_EQ(e.kind(), store::ErrorKind::Integrity) << e.what();
            // The classifier gets nothing but the message text, so it has to recognise the wording
            // of whichever database runs the test.
            auto cls = web::classify_integrity_error(e.what());
            EXPECT_EQ(cls.status, c.status) << e.what();
            EXPECT_EQ(cls.key, c.key) << e.what();
        }
    }
    // Any other database failure is not an integrity error.
    try {
        s.execute("SELECT * FROM missing_table_probe");
        ADD_FAILURE();
    } catch (const store::DatabaseError& e) {
        EXPECT_EQ(e.kind(), store::ErrorKind::Operational);
    }
    store::end_session();
}

TEST(Envelope, PaginationAndDefaults) {
    struct Case {
        long long total, page, per_page, pages;
        bool next, prev;
    };
    // 45 items at 20 a page make 3 pages: page 1 has a next, page 3 only a previous. No items, or
    // a page size of 0, give 0 pages instead of a division by zero.
    for (const auto& c : std::vector<Case>{
             {0, 1, 20, 0, false, false}, {45, 1, 20, 3, true, false}, {45, 3, 20, 3, false, true}, {45, 1, 0, 0, false, false}}) {
        auto m = web::pagination_meta(c.total, c.page, c.per_page)["pagination"];
        EXPECT_EQ(m["total_pages"], c.pages);
        EXPECT_EQ(m["has_next"], c.next);
        EXPECT_EQ(m["has_prev"], c.prev);
        EXPECT_EQ(m["per_page"], c.per_page);
    }
    auto ok = json::parse(web::success_response().body);
    // The message is taken from the reply, so its wording is left open; "data" must be present as
    // null.
    EXPECT_EQ(ok, json({{"success", true}, {"code", 200}, {"message", ok["message"]}, {"data", nullptr}}));
    auto err = json::parse(web::error_response().body);
    EXPECT_EQ(err.size(), 3u);
    // An ordered object keeps insertion order, so "zeta" must stay ahead of "alpha"; a plain json
    // object would sort them.
    nlohmann::ordered_json errors;
    errors["zeta"] = {"first", "second"};
    errors["alpha"] = "only";
    auto details = web::validation_details(errors);
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0]["field"], "zeta");
    // Of a field's list of messages the first is reported, giving one entry per field.
    EXPECT_EQ(details[0]["message"], "first");
    EXPECT_EQ(details[1]["field"], "alpha");
}

}  // namespace
