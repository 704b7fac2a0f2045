// Records over loopback HTTP: batch-creates N records (default 100,000) of a 20-field table
// with 3 formula fields, lists them in pages of 100 (twice: formula cache cold, then warm) and
// searches them; prints records per second beside an in-process baseline that does the same
// inserts and selects directly on SQLite with JSON parsing, and the page latencies. Last, the
// newest pages are timed again after two lookup fields and a two-way link field were added.
//
//   bench/records [records=100000]
// With REDIS_URL set the formula cache is that Redis server; otherwise the in-memory cache.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/tokens.h"
#include "app/application.h"
#include "cache/cache.h"
#include "core/users.h"
#include "links/link_service.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/uuid.h"
#include "web/server.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Client {
    Poco::Net::HTTPClientSession session;
    std::vector<std::string> tokens;
    long n = 0;
    explicit Client(int port) : session("127.0.0.1", static_cast<Poco::UInt16>(port)) { session.setKeepAlive(true); }

    // The request runs as one of several users from its own address, so the per-user and
    // per-address rate limits never interfere with the measurement.
    double last_ms = 0;  // the last call's time until its whole reply was read, before parsing

    json call(const std::string& method, const std::string& path, const json& body = nullptr, int expect = 200) {
        const auto t0 = Clock::now();
        ++n;
        Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        req.set("Authorization", "Bearer " + tokens[static_cast<std::size_t>(n) % tokens.size()]);
        req.set("X-Forwarded-For", "10.1." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250 + 1));
        std::string text = body.is_null() ? "" : body.dump();
        if (!text.empty()) req.setContentType("application/json");
        req.setContentLength(static_cast<std::streamsize>(text.size()));
        session.sendRequest(req) << text;
        session.socket().setNoDelay(true);
        Poco::Net::HTTPResponse res;
        std::istream& in = session.receiveResponse(res);
        std::stringstream ss;
        if (res.hasContentLength()) {
            std::string reply(static_cast<std::size_t>(res.getContentLength64()), '\0');
            in.read(reply.data(), static_cast<std::streamsize>(reply.size()));
            ss.str(std::move(reply));
        } else {
            ss << in.rdbuf();
        }
        last_ms = seconds_since(t0) * 1000;
        if (static_cast<int>(res.getStatus()) != expect) {
            std::fprintf(stderr, "%s %s -> %d %s\n", method.c_str(), path.c_str(), res.getStatus(), ss.str().substr(0, 300).c_str());
            std::exit(1);
        }
        return json::parse(ss.str());
    }
};

json make_values(const std::vector<std::string>& ids, long i) {
    json v = json::object();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k % 4 == 0) v[ids[k]] = "text " + std::to_string(i) + " field " + std::to_string(k);
        else if (k % 4 == 1) v[ids[k]] = static_cast<double>(i % 1000) + 0.25 * static_cast<double>(k);
        else if (k % 4 == 2) v[ids[k]] = (i + static_cast<long>(k)) % 2 == 0;
        else v[ids[k]] = "2024-03-" + std::to_string(10 + k % 18);
    }
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

struct Baseline {
    double insert_rps, list_rps, search_rps, page_ms;
};

// The same work done directly on SQLite: prepared inserts in transactions of 1000, pages of 100
// newest first with each row's JSON parsed, and a LIKE search over the JSON members.
Baseline baseline(const std::string& path, const std::vector<std::string>& ids, long count) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE records (id TEXT PRIMARY KEY, table_id TEXT NOT NULL, \"values\" JSON NOT NULL, "
                 "created_at DATETIME NOT NULL); CREATE INDEX ix_t ON records (table_id, created_at);",
                 nullptr, nullptr, nullptr);
    const std::string table = quorvel::util::uuid4();
    Baseline b{};
    auto t0 = Clock::now();
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO records (id, table_id, \"values\", created_at) VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (long i = 0; i < count; i += 1000) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (long j = i; j < std::min(count, i + 1000); ++j) {
            const std::string id = quorvel::util::uuid4(), values = make_values(ids, j).dump();
            const std::string at = "2026-01-01 00:00:" + std::to_string(10 + j % 40) + "." + std::to_string(100000 + j % 800000);
            sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, table.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, values.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, at.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
    b.insert_rps = static_cast<double>(count) / seconds_since(t0);

    sqlite3_stmt* page = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, \"values\", created_at FROM records WHERE table_id = ? ORDER BY created_at DESC, id "
                       "DESC LIMIT 100 OFFSET ?",
                       -1, &page, nullptr);
    std::vector<double> times;
    long seen = 0;
    t0 = Clock::now();
    for (long off = 0; off < count; off += 100) {
        auto p0 = Clock::now();
        sqlite3_bind_text(page, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(page, 2, off);
        while (sqlite3_step(page) == SQLITE_ROW) {
            json v = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(page, 1)));
            seen += static_cast<long>(v.size() > 0);
        }
        sqlite3_reset(page);
        times.push_back(seconds_since(p0) * 1000);
    }
    b.list_rps = static_cast<double>(seen) / seconds_since(t0);
    b.page_ms = median(times);
    sqlite3_finalize(page);

    std::string sql = "SELECT id, \"values\" FROM records WHERE table_id = ? AND (";
    for (std::size_t k = 0; k < ids.size(); ++k)
        sql += (k ? " OR " : "") + std::string("LOWER(json_extract(\"values\", '$.\"") + ids[k] + "\"')) LIKE ? ESCAPE '\\'";
    sql += ")";
    sqlite3_stmt* search = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &search, nullptr);
    t0 = Clock::now();
    sqlite3_bind_text(search, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    for (std::size_t k = 0; k < ids.size(); ++k) sqlite3_bind_text(search, static_cast<int>(k + 2), "%text 4242 %", -1, SQLITE_TRANSIENT);
    long hits = 0;
    while (sqlite3_step(search) == SQLITE_ROW) {
        json v = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(search, 1)));
        hits += static_cast<long>(v.size() > 0);
    }
    b.search_rps = static_cast<double>(count) / seconds_since(t0);
    sqlite3_finalize(search);
    sqlite3_close(db);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 100000;
    auto dir = std::filesystem::temp_directory_path() / ("quorvel-bench-records-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    if (!std::getenv("JWT_SECRET_KEY")) ::setenv("JWT_SECRET_KEY", "bench-jwt-key", 1);
    if (!std::getenv("SECRET_KEY")) ::setenv("SECRET_KEY", "bench-secret", 1);
    auto application = quorvel::app::create_app("testing", false);
    application->debug = false;
    const char* redis = std::getenv("REDIS_URL");
    if (redis && *redis) quorvel::cache::set_cache(quorvel::cache::make_redis_cache(redis, 300));
    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.max_threads = 16;
    quorvel::web::Server server([application](quorvel::web::Request& r) { return application->handle(r); }, options);
    server.start();

    Client client(server.port());
    std::vector<std::string> emails;
    {
        auto& s = quorvel::store::session();
        quorvel::store::create_all(s);
        if (std::getenv("BENCH_ORDER_INDEX"))
            s.execute("CREATE INDEX IF NOT EXISTS ix_records_table_created_id ON records (table_id, created_at, id)");
        for (int u = 0; u < 12; ++u) {
            s.begin();
            const std::string email = "bench" + std::to_string(u) + "@example.com";
            auto user = quorvel::core::create_user(s, quorvel::core::NewUser{email, "Passw0rd!", "Bench"});
            s.commit();
            emails.push_back(email);
            client.tokens.push_back(quorvel::accounts::create_token(user["id"].get<std::string>(), "access", 36000,
                                                                    {{"token_version", 0}}));
        }
        quorvel::store::end_session();
    }
    const std::vector<std::string> owner_token{client.tokens[0]};
    std::vector<std::string> all_tokens = client.tokens;
    client.tokens = owner_token;
    const std::string base = client.call("POST", "/api/bases", {{"name", "Bench"}}, 201)["data"]["id"];
    for (std::size_t u = 1; u < emails.size(); ++u)
        client.call("POST", "/api/bases/" + base + "/members", {{"email", emails[u]}, {"role", "editor"}}, 201);
    json table = client.call("POST", "/api/bases/" + base + "/tables", {{"name", "Bench"}}, 201)["data"];
    const std::string table_id = table["id"];
    std::vector<std::string> ids;  // the 16 data fields besides the primary field
    const char* types[] = {"single_line_text", "number", "checkbox", "date"};
    for (int k = 0; k < 16; ++k)
        ids.push_back(client.call("POST", "/api/tables/" + table_id + "/fields",
                                  {{"name", "F" + std::to_string(k)}, {"type", types[k % 4]}}, 201)["data"]["id"]);
    const char* formulas[] = {"{F1} * 2 + {F5}", "CONCAT(IF({F2}, 'yes', 'no'), ' ', UPPER({F0}))", "ROUND({F9} / 3, 2)"};
    for (int k = 0; k < 3; ++k)
        client.call("POST", "/api/tables/" + table_id + "/fields",
                    {{"name", "Formula" + std::to_string(k)}, {"type", "formula"}, {"config", {{"formula", formulas[k]}}}},
                    201);
    client.tokens = all_tokens;

    // Batch creation, 1000 records per request.
    auto t0 = Clock::now();
    for (long i = 0; i < count; i += 1000) {
        json records = json::array();
        for (long j = i; j < std::min(count, i + 1000); ++j) records.push_back({{"values", make_values(ids, j)}});
        client.call("POST", "/api/tables/" + table_id + "/records/batch", {{"records", records}});
    }
    const double create_rps = static_cast<double>(count) / seconds_since(t0);

    // Listing in pages of 100, formula cache cold then warm.
    double list_rps[2];
    std::vector<double> page_ms[2];
    for (int pass = 0; pass < 2; ++pass) {
        long seen = 0;
        t0 = Clock::now();
        for (long page = 1; (page - 1) * 100 < count; ++page) {
            json r = client.call("GET", "/api/tables/" + table_id + "/records?per_page=100&page=" + std::to_string(page));
            page_ms[pass].push_back(client.last_ms);
            seen += static_cast<long>(r["data"].size());
            if (page == 1 && pass == 0 &&
                (r["data"][0]["computed_values"].size() != 3 || r["data"][0]["computed_values"].dump().find("#ERROR") != std::string::npos)) {
                std::fprintf(stderr, "formula results missing or failed: %s\n", r["data"][0].dump().c_str());
                return 1;
            }
        }
        list_rps[pass] = static_cast<double>(seen) / seconds_since(t0);
    }

    // The same pages handed to the application in-process (no socket), for the server's own share.
    std::vector<double> inproc_ms;
    for (long page = 1; page <= 200 && (page - 1) * 100 < count; ++page) {
        quorvel::web::Request req;
        req.method = "GET";
        req.path = "/api/tables/" + table_id + "/records";
        req.query_string = "per_page=100&page=" + std::to_string(page * 7 % std::max(1L, count / 100) + 1);
        req.query = quorvel::web::parse_query(req.query_string);
        req.headers.items = {{"Authorization", "Bearer " + all_tokens[static_cast<std::size_t>(page) % all_tokens.size()]},
                             {"X-Forwarded-For", "10.2." + std::to_string(page / 250) + "." + std::to_string(page % 250 + 1)}};
        req.peer_address = "127.0.0.1";
        req.set_body("");
        auto p0 = Clock::now();
        auto res = application->handle(req);
        inproc_ms.push_back(seconds_since(p0) * 1000);
        if (res.status != 200) {
            std::fprintf(stderr, "in-process page -> %d %s\n", res.status, res.body.substr(0, 200).c_str());
            return 1;
        }
    }

    // Search: every record's values are scanned; the matches come back paged.
    t0 = Clock::now();
    json found = client.call("GET", "/api/tables/" + table_id + "/records?per_page=100&search=text%204242%20");
    const double search_rps = static_cast<double>(count) / seconds_since(t0);

    // Lookups and a two-way link: the newest 20 pages, before and after the table gets a two-way
    // link field to a 200-record source table (every record of those pages linked) and two lookup
    // fields over it (a sum, and a count of the source records linked to the current record).
    const int lookup_pages = 20;
    auto newest_pages_median = [&] {
        std::vector<double> ms;
        // The first round warms the formula and lookup caches; the next three are timed.
        for (int page = 1; page <= lookup_pages; ++page)
            client.call("GET", "/api/tables/" + table_id + "/records?per_page=100&page=" + std::to_string(page));
        for (int round = 0; round < 3; ++round)
            for (int page = 1; page <= lookup_pages; ++page) {
                client.call("GET", "/api/tables/" + table_id + "/records?per_page=100&page=" + std::to_string(page));
                ms.push_back(client.last_ms);
            }
        return median(ms);
    };
    const double plain_ms = newest_pages_median();
    client.tokens = owner_token;
    const std::string source = client.call("POST", "/api/bases/" + base + "/tables", {{"name", "Items"}}, 201)["data"]["id"];
    const std::string price =
        client.call("POST", "/api/tables/" + source + "/fields", {{"name", "Price"}, {"type", "number"}}, 201)["data"]["id"];
    json items = json::array();
    for (int j = 0; j < 200; ++j) items.push_back({{"values", {{price, j % 50}}}});
    const json source_ids =
        client.call("POST", "/api/tables/" + source + "/records/batch", {{"records", items}})["data"]["record_ids"];
    const json link = client.call("POST", "/api/fields/link",
                                  {{"table_id", table_id}, {"target_table_id", source}, {"relationship_type", "many_to_many"}},
                                  201)["data"];
    const std::string inverse = link["inverse_field"]["id"];
    {
        const std::string relation =
            quorvel::links::LinkService::get_link_relation_by_field(link["field"]["id"].get<std::string>())["id"];
        auto rows = quorvel::store::select_rows(quorvel::store::session(), "records", "table_id = ?", {table_id},
                                                "created_at DESC, id DESC", lookup_pages * 100);
        for (std::size_t i = 0; i < rows.size(); ++i)
            quorvel::links::LinkService::update_link_values(relation, rows[i]["id"].get<std::string>(),
                                                            {source_ids[i % source_ids.size()].get<std::string>()});
        quorvel::store::end_session();
    }
    client.call("POST", "/api/tables/" + table_id + "/fields/lookup",
                {{"name", "Total"}, {"config", {{"sourceTableId", source}, {"targetFieldId", price}, {"aggregationType", "sum"}}}});
    client.call("POST", "/api/tables/" + table_id + "/fields/lookup",
                {{"name", "Linked"},
                 {"config",
                  {{"sourceTableId", source},
                   {"targetFieldId", price},
                   {"aggregationType", "count"},
                   {"filterConditions", {{{"fieldId", inverse}, {"operator", "equal"}, {"valueType", "current_record"}}}}}}});
    client.tokens = all_tokens;
    const double lookup_ms = newest_pages_median();

    const Baseline b = baseline((dir / "baseline.db").string(), ids, count);

    std::printf("records: %ld, fields: 20 (3 formulas), page size 100, cache: %s\n", count, redis && *redis ? "redis" : "memory");
    std::printf("%-28s %14s %14s %8s\n", "", "HTTP rec/s", "baseline rec/s", "ratio");
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n", "batch create", create_rps, b.insert_rps, 100 * create_rps / b.insert_rps);
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n", "list (formula cache cold)", list_rps[0], b.list_rps, 100 * list_rps[0] / b.list_rps);
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n", "list (formula cache warm)", list_rps[1], b.list_rps, 100 * list_rps[1] / b.list_rps);
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n", "search (records scanned)", search_rps, b.search_rps, 100 * search_rps / b.search_rps);
    std::printf("page of 100 with formulas: median %.2f ms (p95 %.2f) cold, median %.2f ms (p95 %.2f) warm; baseline median %.2f ms\n",
                median(page_ms[0]), p95(page_ms[0]), median(page_ms[1]), p95(page_ms[1]), b.page_ms);
    std::printf("page of 100 handled in-process (no socket): median %.2f ms (p95 %.2f)\n", median(inproc_ms), p95(inproc_ms));
    std::printf("newest %d pages of 100: median %.2f ms; with 2 lookups and 1 two-way link %.2f ms; ratio %.2f\n",
                lookup_pages, plain_ms, lookup_ms, lookup_ms / plain_ms);
    std::printf("search matches: %lld\n", found["meta"]["pagination"]["total"].get<long long>());

    server.stop();
    quorvel::app::run_exit_hooks();
    quorvel::store::end_session();
    std::filesystem::remove_all(dir);
    return 0;
}
