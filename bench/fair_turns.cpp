// Two builds of the quorvel program side by side under the loads that owner turns shape: the
// program of this build folder (or QUORVEL_BINARY) against another one (--vs), each started as
// users run it (production configuration, a redis-server of its own, a fresh data folder, HTTP
// over loopback), in rounds. Each program signs its users up once; each round then starts a
// fresh server of each program on a copy of its store (a fresh Redis, and on PostgreSQL a
// database made from it as a template), with the same tables made the same way, and the two
// take turns scenario by scenario, in an order that turns each round (round 1: this build
// first, round 2: the other first, ...), so that neither always runs on a warmer or a cooler
// machine, and a stall of the machine falls on both figures of a scenario or on neither.
//
//   a. the write mix: 16 connections send record creations, updates and deletions, each request
//      from the next of 301 accounts (each with an address of its own); writes per second and
//      the server's CPU time per write (from /proc/<pid>/stat);
//   b. listing searches (?search=) by four clients while two others create batches: the
//      searches' median and 95th percentile latency;
//   c. those batches (1,000 records of about 8 KB each): records per second;
//   d. one account's eight batches at once (1,000 records of 10 KB each), two goes of them
//      one after the other (--big-times): records per second.
//
// Scenarios b to d measure each program four times a round (--pairs), in turns that alternate
// which program goes first (first, second, second, first, first, second, second, first), and
// take the mean of its figures: the machine's speed drifts over minutes, and short measures in
// alternating turns put both programs on the same stretches of it.
//
// Each round prints each figure of both programs and their ratio (this build / the other, for
// latency too, where lower is better), and whether the target holds: at least 0.95x the other's
// throughput and at most 1.05x its latency, in every round.
//
//   bench/fair_turns --vs PROGRAM [--rounds N] [--duration S] [--users N] [--batches N]
//                    [--big-times N] [--pairs N] [--only abcd] [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, the write mix also runs
// there, on a database created for each program of each round.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>

#include "served.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

const auto g_start = Clock::now();
double now_s() {
    return ms_since(g_start) / 1000;
}
void progress(const std::string& text) {
    std::fprintf(stderr, "[%7.1f s] %s\n", now_s(), text.c_str());
}
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

// ---------------------------------------------------------------------------------------------
// Signed-up users, each with an address of its own. The server counts at most 100 writes and
// 200 listings a minute per user and per address (fixed windows); each user here sends at most
// the budget in any 62 seconds, so that no request is refused for its rate.

struct Identity {
    std::string email, token, address;
    std::deque<double> sent[2];  // writes, listings: when each of the last kSpan seconds went
};

enum Kind { Write = 0, Query = 1 };

class Identities {
  public:
    static constexpr const char* kPassword = "Bench-Passw0rd";
    static constexpr std::size_t kBudget[2] = {90, 180};
    static constexpr double kSpan = 62;
    std::vector<Identity> list;
    std::size_t first_shared = 3;  // identities below serve the tables' setup and the batches
    std::atomic<double> stalled_s{0};

    std::string headers(Kind kind, int only = -1) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                const std::size_t n = list.size() - first_shared;
                for (std::size_t tried = 0; tried < n; ++tried) {
                    const std::size_t i =
                        only >= 0 ? static_cast<std::size_t>(only) : first_shared + next_++ % n;
                    Identity& id = list[i];
                    auto& sent = id.sent[kind];
                    const double now = now_s();
                    while (!sent.empty() && now - sent.front() > kSpan) sent.pop_front();
                    if (sent.size() >= kBudget[kind] && only < 0) continue;
                    sent.push_back(now);
                    return "Authorization: Bearer " + id.token +
                           "\r\nX-Forwarded-For: " + id.address + "\r\n";
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stalled_s = stalled_s + 0.02;
        }
    }

  private:
    std::mutex mutex_;
    std::size_t next_ = 0;
};

void sign_up(Identities& ids, int users, int port) {
    ids.list.assign(static_cast<std::size_t>(users), Identity{});
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    std::string error;
    std::mutex error_mutex;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            try {
                Http h(port);
                for (int i; (i = next++) < users;) {
                    Identity& id = ids.list[static_cast<std::size_t>(i)];
                    id.email = "fair" + std::to_string(i) + "@example.com";
                    id.address =
                        "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                    json body = {{"email", id.email},
                                 {"password", Identities::kPassword},
                                 {"name", "Bench " + std::to_string(i)},
                                 {"captcha", kCaptcha}};
                    Reply r;
                    // Password hashing takes a heavy-work slot: a sign-up answered 503 while
                    // others hash is sent again after a pause.
                    for (int tries = 0;; ++tries) {
                        r = h.send("POST", "/api/auth/register",
                                   "X-Forwarded-For: " + id.address + "\r\n", body.dump());
                        if (r.status != 503 || tries == 300) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    }
                    if (r.status != 201)
                        fail("sign-up -> " + std::to_string(r.status) + " " +
                             r.body.substr(0, 300));
                    id.token = r.parsed()["data"]["tokens"]["access_token"];
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(error_mutex);
                error = e.what();
                next = users;
            }
        });
    for (auto& th : pool) th.join();
    if (!error.empty()) fail(error);
}

json must(Http& h, Identities& ids, const std::string& method, const std::string& path,
          const json& body = nullptr, int only = 0) {
    Reply r = h.send(method, path, ids.headers(Write, only), body.is_null() ? "" : body.dump());
    if (r.status < 200 || r.status >= 300)
        fail(method + " " + path + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed();
}

struct Table {
    std::string id, primary, text, number;
};

// A table of the owner's base (identity 0): its primary field, a long text and a number.
Table make_table(Http& h, Identities& ids, const std::string& base, const std::string& name) {
    Table t;
    t.id = must(h, ids, "POST", "/api/bases/" + base + "/tables", {{"name", name}})["data"]["id"];
    t.text = must(h, ids, "POST", "/api/tables/" + t.id + "/fields",
                  {{"name", "Body"}, {"type", "long_text"}})["data"]["id"];
    t.number = must(h, ids, "POST", "/api/tables/" + t.id + "/fields",
                    {{"name", "Count"}, {"type", "number"}})["data"]["id"];
    const json fields = must(h, ids, "GET", "/api/tables/" + t.id + "/fields");
    for (const auto& f : fields["data"])
        if (f.value("is_primary", false)) t.primary = f["id"];
    if (t.primary.empty()) fail("the table has no primary field");
    return t;
}

// The owner's base, with every other user as an editor.
std::string make_base(Http& h, Identities& ids) {
    const std::string base = must(h, ids, "POST", "/api/bases", {{"name", "Fair"}})["data"]["id"];
    for (std::size_t from = 1; from < ids.list.size(); from += 100) {
        json members = json::array();
        for (std::size_t i = from; i < std::min(ids.list.size(), from + 100); ++i)
            members.push_back({{"email", ids.list[i].email}, {"role", "editor"}});
        json r =
            must(h, ids, "POST", "/api/bases/" + base + "/members/batch", {{"members", members}});
        if (r["data"]["failed_count"] != 0) fail("members not added: " + r.dump().substr(0, 300));
    }
    return base;
}

// A text of about `bytes` bytes of made-up words, the same for the same `i`, beginning with
// the tag that the searches look for (one in a hundred records carries each).
std::string text_of(long i, std::size_t bytes) {
    std::string s = "tag" + std::to_string(i % 100) + "x ";
    std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1;
    while (s.size() < bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const int len = 3 + static_cast<int>(x % 7);
        for (int k = 0; k < len; ++k) s += static_cast<char>('a' + (x >> (8 + 5 * k)) % 26);
        s += ' ';
    }
    return s;
}

std::string batch_body(const Table& t, long first, std::size_t bytes) {
    json records = json::array();
    for (long i = first; i < first + 1000; ++i)
        records.push_back({{"values",
                            {{t.primary, "Doc " + std::to_string(i)},
                             {t.text, text_of(i, bytes)},
                             {t.number, i}}}});
    return json{{"records", records}}.dump();
}

std::atomic<long> g_batches_told_to_wait{0};

// Sends a batch until it is taken: a batch answered 503 (the server busy: the owner's other
// batches hold its share of the write workers past the wait) is sent again after a second.
void post_batch(Http& h, Identities& ids, const Table& t, const std::string& body, int who) {
    for (;;) {
        Reply r =
            h.send("POST", "/api/tables/" + t.id + "/records/batch", ids.headers(Write, who), body);
        if (r.status == 200 || r.status == 201) return;
        if (r.status != 503)
            fail("batch -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        ++g_batches_told_to_wait;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// ---------------------------------------------------------------------------------------------
// The scenarios

struct Options {
    fs::path current, previous;
    int rounds = 2;
    double seconds = 10;
    int users = 301;
    int batches = 5;    // per batch client in scenarios b and c: some twenty seconds of them
    int big_times = 2;  // goes of scenario d's eight batches in one measure
    int pairs = 4;      // measures of each program in scenarios b to d, per round
    std::string only = "abcd";
    bool postgres_only = false;
};

struct WriteMix {
    double writes_per_s = 0, cpu_ms_per_write = 0;
    long writes = 0, refused = 0, other = 0;
};

WriteMix write_mix(Identities& ids, const Quorvel& q, const Table& t, double seconds) {
    // Records to update and delete, made beforehand by the owner.
    std::vector<std::string> pool;
    {
        Http h(q.port);
        for (int b = 0; b < 2; ++b) {
            json records = json::array();
            for (int i = 0; i < 1000; ++i)
                records.push_back(
                    {{"values", {{t.primary, "Seed " + std::to_string(i)}, {t.number, i}}}});
            json r = must(h, ids, "POST", "/api/tables/" + t.id + "/records/batch",
                          {{"records", records}});
            for (const auto& id : r["data"]["record_ids"]) pool.push_back(id);
        }
        if (pool.size() != 2000) fail("the seed batches answered no record ids");
    }
    std::mutex pool_mu;
    std::atomic<bool> measuring{false}, done{false};
    std::atomic<long> writes{0}, refused{0}, other{0};
    std::string error;
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c)
        clients.emplace_back([&, c] {
            std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + 1);
            Http h(q.port);
            try {
                for (long n = 0; !done; ++n) {
                    const int op =
                        static_cast<int>(rng() % 10);  // 5 creations, 3 updates, 2 deletions
                    std::string id;
                    if (op >= 5) {
                        std::lock_guard lock(pool_mu);
                        if (pool.empty()) continue;
                        const std::size_t k = rng() % pool.size();
                        id = pool[k];
                        if (op >= 8) {
                            pool[k] = pool.back();
                            pool.pop_back();
                        }
                    }
                    const json values = {
                        {t.primary, "Mix " + std::to_string(c) + "-" + std::to_string(n)},
                        {t.text, "some words " + std::to_string(n)},
                        {t.number, n}};
                    const std::string who = ids.headers(Write);
                    Reply r = op < 5   ? h.send("POST", "/api/tables/" + t.id + "/records", who,
                                                json{{"values", values}}.dump())
                              : op < 8 ? h.send("PUT", "/api/records/" + id, who,
                                                json{{"values", values}}.dump())
                                       : h.send("DELETE", "/api/records/" + id, who);
                    const bool ok = r.status >= 200 && r.status < 300;
                    if (ok && op < 5) {
                        std::lock_guard lock(pool_mu);
                        pool.push_back(r.parsed()["data"]["id"]);
                    }
                    if (!measuring) continue;
                    if (ok)
                        ++writes;
                    else if (r.status == 429 || r.status == 503)
                        ++refused;
                    else
                        ++other;
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(pool_mu);
                error = e.what();
                done = true;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // connections open, caches warm
    const double cpu0 = cpu_ms(q.child.pid);
    const auto t0 = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double elapsed = ms_since(t0) / 1000;
    const double cpu = cpu_ms(q.child.pid) - cpu0;
    done = true;
    for (auto& th : clients) th.join();
    if (!error.empty()) fail(error);
    WriteMix m;
    m.writes = writes;
    m.refused = refused;
    m.other = other;
    m.writes_per_s = static_cast<double>(m.writes) / elapsed;
    m.cpu_ms_per_write = m.writes > 0 ? cpu / static_cast<double>(m.writes) : 0;
    return m;
}

struct SearchDuringBatches {
    double search_median_ms = 0, search_p95_ms = 0, records_per_s = 0;
    long searches = 0;
};

// Two clients (identities 1 and 2) create `batches` batches each of 1,000 records of 8 KB
// while four clients search; the searches count while the batches run.
SearchDuringBatches search_during_batches(Identities& ids, const Quorvel& q, const Table& t,
                                          int batches) {
    {
        // Records there are before: two batches.
        Http h(q.port);
        for (int b = 0; b < 2; ++b) post_batch(h, ids, t, batch_body(t, b * 1000L, 8000), 1 + b);
    }
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<double> ms;
    std::string error;
    std::vector<std::thread> searchers;
    for (int c = 0; c < 4; ++c)
        searchers.emplace_back([&, c] {
            Http h(q.port);
            try {
                for (int n = c; !done; n += 4) {
                    Reply r = h.send("GET",
                                     "/api/tables/" + t.id + "/records?per_page=20&search=tag" +
                                         std::to_string(n * 37 % 100) + "x",
                                     ids.headers(Query));
                    if (r.status != 200)
                        fail("search -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
                    std::lock_guard lock(mu);
                    if (!done) ms.push_back(r.ms);
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(mu);
                error = e.what();
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard lock(mu);
        ms.clear();
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            Http h(q.port);
            try {
                for (int b = 0; b < batches; ++b)
                    post_batch(h, ids, t, batch_body(t, (2 + w * batches + b) * 1000L, 8000),
                               1 + w);
            } catch (const std::exception& e) {
                std::lock_guard lock(mu);
                error = e.what();
            }
        });
    for (auto& th : writers) th.join();
    const double elapsed = ms_since(t0) / 1000;
    done = true;
    for (auto& th : searchers) th.join();
    if (!error.empty()) fail(error);
    SearchDuringBatches s;
    s.searches = static_cast<long>(ms.size());
    s.search_median_ms = quantile(ms, 0.5);
    s.search_p95_ms = quantile(ms, 0.95);
    s.records_per_s = 2000.0 * batches / elapsed;
    return s;
}

// The owner's eight batches of 1,000 records of 10 KB at once: records per second.
// The eight batches go `times` times one after the other, the records per second taken over
// all of them: one go lasts some twenty seconds, short enough for a passing stall of the
// machine to move its figure by a tenth.
double big_batches(Identities& ids, const Quorvel& q, const Table& t, int times) {
    std::vector<std::string> bodies;
    for (int b = 0; b < 8; ++b) bodies.push_back(batch_body(t, b * 1000L, 10000));
    std::string error;
    std::mutex mu;
    const auto t0 = Clock::now();
    for (int go = 0; go < times && error.empty(); ++go) {
        std::vector<std::thread> writers;
        for (int b = 0; b < 8; ++b)
            writers.emplace_back([&, b] {
                Http h(q.port);
                try {
                    post_batch(h, ids, t, bodies[static_cast<std::size_t>(b)], 0);
                } catch (const std::exception& e) {
                    std::lock_guard lock(mu);
                    error = e.what();
                }
            });
        for (auto& th : writers) th.join();
    }
    if (!error.empty()) fail(error);
    return 8000.0 * times / (ms_since(t0) / 1000);
}

// ---------------------------------------------------------------------------------------------
// One program's run in one round

struct Figures {
    WriteMix mix;
    SearchDuringBatches search;
    double big_records_per_s = 0;
};

class PostgresAdmin {
  public:
    explicit PostgresAdmin(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn_));
    }
    ~PostgresAdmin() { PQfinish(conn_); }
    void exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) fail(sql + ": " + err);
    }

  private:
    PGconn* conn_;
};

// A program's users, signed up once into a store that each round starts from a copy of (the
// data folder on SQLite, a template database on PostgreSQL): signing up hashes each password,
// which takes longer than the measures.
struct Prepared {
    Settings settings;
    fs::path template_dir;
    std::string template_db;
    std::vector<Identity> users;
};

std::string db_name_of(const std::string& label) {
    std::string name = "fair_" + std::to_string(::getpid()) + "_" + label;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

std::string url_with_db(const std::string& url, const std::string& name) {
    return url.substr(0, url.rfind('/') + 1) + name;
}

Prepared prepare(const Options& o, const fs::path& binary, const std::string& pg_url,
                 const std::string& label, bool postgres) {
    Prepared p;
    p.settings.binary = binary;
    p.template_dir = fs::temp_directory_path() /
                     ("quorvel-fair-" + std::to_string(::getpid()) + "-" + label + "-template");
    fs::remove_all(p.template_dir);
    fs::create_directories(p.template_dir / "data");
    p.settings.dir = p.template_dir;
    if (postgres) {
        p.template_db = db_name_of(label + "_template");
        PostgresAdmin(pg_url).exec("CREATE DATABASE " + p.template_db);
        p.settings.database_url = url_with_db(pg_url, p.template_db);
        p.settings.postgres = true;
    }
    RedisServer redis = start_redis(p.template_dir / "redis");
    Quorvel q;
    try {
        q = start_quorvel(p.settings, "production",
                          "redis://127.0.0.1:" + std::to_string(redis.port));
        Identities ids;
        progress(label + ": signing up " + std::to_string(o.users) + " users");
        sign_up(ids, o.users, q.port);
        p.users = ids.list;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", tail_of(p.template_dir / "quorvel-production.log").c_str());
        stop(q.child);
        stop(redis.child);
        throw;
    }
    stop(q.child);
    stop(redis.child);
    fs::remove_all(p.template_dir / "redis");
    return p;
}

void forget(const Prepared& p, const std::string& pg_url) {
    if (!p.template_db.empty())
        PostgresAdmin(pg_url).exec("DROP DATABASE IF EXISTS " + p.template_db + " WITH (FORCE)");
    if (!std::getenv("BENCH_KEEP_FILES")) fs::remove_all(p.template_dir);
}

// Waits until the servers `pids` are done with what an earlier measure left them (checkpoints,
// index steps: each one's CPU time grows by less than 10 ms in half a second, for at most a
// minute), then puts every write on disk, so that no measure pays for the write-back of another.
void settle(std::initializer_list<pid_t> pids) {
    std::vector<double> before;
    for (pid_t pid : pids) before.push_back(cpu_ms(pid));
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool quiet = true;
        std::size_t i = 0;
        for (pid_t pid : pids) {
            const double now = cpu_ms(pid);
            quiet = quiet && now - before[i] < 10;
            before[i++] = now;
        }
        if (quiet) break;
    }
    ::sync();
}

// One program served for one round: a fresh server on a copy of its prepared store, with a
// Redis server of its own, and a base for the round's tables; stopped when it goes. Both
// programs of a round are started before its first measure and take turns scenario by
// scenario, so that a stall of the machine that lasts a while falls on both programs' figures
// of a scenario, or on neither.
class Served {
  public:
    Served(const Options& o, const Prepared& p, const std::string& pg_url, std::string label,
           bool postgres)
        : o_(o),
          pg_url_(pg_url),
          label_(std::move(label)),
          postgres_(postgres),
          dir_(fs::temp_directory_path() /
               ("quorvel-fair-" + std::to_string(::getpid()) + "-" + label_)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy(p.template_dir / "data", dir_ / "data", fs::copy_options::recursive);
        Settings s = p.settings;
        s.dir = dir_;
        if (postgres) {
            db_name_ = db_name_of(label_);
            PostgresAdmin(pg_url).exec("CREATE DATABASE " + db_name_ + " TEMPLATE " +
                                       p.template_db);
            s.database_url = url_with_db(pg_url, db_name_);
        }
        redis_ = start_redis(dir_ / "redis");
        ids_.list = p.users;
        try {
            guarded([&] {
                q_ = start_quorvel(s, "production",
                                   "redis://127.0.0.1:" + std::to_string(redis_.port));
                Http h(q_.port);
                base_ = make_base(h, ids_);
            });
        } catch (const std::exception&) {
            stop(q_.child);
            stop(redis_.child);
            throw;
        }
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    pid_t pid() const { return q_.child.pid; }
    ~Served() {
        stop(q_.child);
        stop(redis_.child);
        try {
            if (postgres_)
                PostgresAdmin(pg_url_).exec("DROP DATABASE IF EXISTS " + db_name_ +
                                            " WITH (FORCE)");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        if (!std::getenv("BENCH_KEEP_FILES")) fs::remove_all(dir_);
    }

    void write_mix_into(Figures& f) {
        guarded([&] {
            const Table t = table("Mix");
            progress(label_ + ": write mix");
            f.mix = write_mix(ids_, q_, t, o_.seconds);
        });
    }
    void searches_into(Figures& f) {
        guarded([&] {
            const Table t = table("Docs");
            progress(label_ + ": searches during batches");
            const Server before = server_now();
            f.search = search_during_batches(ids_, q_, t, o_.batches);
            char line[120];
            std::snprintf(
                line, sizeof line, ": searches median %.2f ms, p95 %.2f ms; batches %.1f records/s",
                f.search.search_median_ms, f.search.search_p95_ms, f.search.records_per_s);
            progress(label_ + line + server_cost_since(before));
        });
        told_to_wait();
    }
    void big_batches_into(Figures& f) {
        guarded([&] {
            const Table t = table("Big");
            progress(label_ + ": eight 10-MB batches of one account");
            const Server before = server_now();
            f.big_records_per_s = big_batches(ids_, q_, t, o_.big_times);
            char line[40];
            std::snprintf(line, sizeof line, ": %.1f records/s", f.big_records_per_s);
            progress(label_ + line + server_cost_since(before));
        });
        told_to_wait();
    }
    // Says how long the clients waited for rate budget, when they did.
    void report() const {
        if (ids_.stalled_s > 0.5)
            progress(label_ + ": the clients waited " + std::to_string(ids_.stalled_s.load()) +
                     " s for rate budget");
    }

  private:
    // The server's CPU time and minor page faults (field 10: mostly pages it touches for the
    // first time since it got them from the system) so far, from one read of its stat.
    struct Server {
        double cpu_ms;
        long long faults;
    };
    Server server_now() const {
        const auto fields = proc_stat_fields(q_.child.pid);
        return {cpu_ms_of(fields), proc_stat_number(fields, 10)};
    }
    // What the server spent since `before`, for a measure's line.
    std::string server_cost_since(const Server& before) const {
        const Server now = server_now();
        char text[80];
        std::snprintf(text, sizeof text, "; server CPU %.1f s, %lld page faults",
                      (now.cpu_ms - before.cpu_ms) / 1000, now.faults - before.faults);
        return text;
    }
    // A table of its own for each measure, named after its scenario and its turn.
    Table table(const std::string& name) {
        Http h(q_.port);
        return make_table(h, ids_, base_, name + " " + std::to_string(++tables_made_));
    }
    // Runs `work`; when it fails, prints the end of the server's log first.
    template <class F>
    void guarded(F&& work) {
        try {
            work();
        } catch (const std::exception&) {
            std::fprintf(stderr, "%s\n", tail_of(dir_ / "quorvel-production.log").c_str());
            throw;
        }
    }
    void told_to_wait() const {
        if (const long waited = g_batches_told_to_wait.exchange(0))
            progress(label_ + ": " + std::to_string(waited) + " batches answered 503, sent again");
    }

    const Options& o_;
    std::string pg_url_, label_;
    bool postgres_;
    fs::path dir_;
    std::string db_name_, base_;
    RedisServer redis_;
    Quorvel q_;
    Identities ids_;
    int tables_made_ = 0;
};

// The mean of one figure over a program's measures.
double mean_of(const std::vector<Figures>& all, double (*of)(const Figures&)) {
    double sum = 0;
    for (const Figures& f : all) sum += of(f);
    return all.empty() ? 0 : sum / static_cast<double>(all.size());
}

// ---------------------------------------------------------------------------------------------
// Figures side by side

struct Row {
    std::string name;
    bool higher_better;
    std::vector<double> cur, prev;  // one per round
};

const char* met(bool ok) {
    return ok ? "met" : "NOT met";
}

bool holds(const Row& r, std::size_t i) {
    const double ratio = r.prev[i] > 0 ? r.cur[i] / r.prev[i] : 0;
    return r.higher_better ? ratio >= 0.95 : ratio <= 1.05;
}

void print_rows(const std::string& title, const std::vector<Row>& rows) {
    std::printf("\n== %s (ratio: this build / the other)\n", title.c_str());
    for (const Row& r : rows) {
        std::printf("%s (%s is better; target %s):\n", r.name.c_str(),
                    r.higher_better ? "higher" : "lower",
                    r.higher_better ? ">= 0.95x" : "<= 1.05x");
        bool all = true;
        for (std::size_t i = 0; i < r.cur.size(); ++i) {
            const double ratio = r.prev[i] > 0 ? r.cur[i] / r.prev[i] : 0;
            all = all && holds(r, i);
            std::printf("  round %zu (%s first): this %10.2f   other %10.2f   ratio %.3fx  %s\n",
                        i + 1, i % 2 == 0 ? "this" : "other", r.cur[i], r.prev[i], ratio,
                        met(holds(r, i)));
        }
        std::printf("  every round: %s\n", met(all));
    }
    std::fflush(stdout);
}

void run(const Options& o, const std::string& pg_url, bool postgres) {
    std::vector<Row> rows;
    if (postgres) {
        rows = {{"write mix, writes/s", true, {}, {}},
                {"write mix, server CPU ms per write", false, {}, {}}};
    } else {
        if (o.only.find('a') != std::string::npos) {
            rows.push_back({"a. write mix, writes/s", true, {}, {}});
            rows.push_back({"a. write mix, server CPU ms per write", false, {}, {}});
        }
        if (o.only.find('b') != std::string::npos) {
            rows.push_back({"b. search during batches, median ms", false, {}, {}});
            rows.push_back({"b. search during batches, p95 ms", false, {}, {}});
        }
        if (o.only.find('c') != std::string::npos)
            rows.push_back({"c. batches during searches, records/s", true, {}, {}});
        if (o.only.find('d') != std::string::npos)
            rows.push_back({"d. one account's eight 10-MB batches, records/s", true, {}, {}});
    }
    const std::string db = postgres ? "pg" : "sqlite";
    const Prepared this_program = prepare(o, o.current, pg_url, db + "-this", postgres);
    const Prepared other_program = prepare(o, o.previous, pg_url, db + "-other", postgres);
    // What the sign-ups wrote goes to the disk now, not during the first round's measures.
    ::sync();
    for (int round = 0; round < o.rounds; ++round) {
        Figures cur, prev;
        const std::string r = db + "-r" + std::to_string(round + 1);
        Served this_served(o, this_program, pg_url, r + "-this", postgres);
        Served other_served(o, other_program, pg_url, r + "-other", postgres);
        // Odd rounds measure this program first in each scenario, even rounds the other. Each
        // measure starts once both servers are done with what the one before left them.
        auto measure_in_turn = [&](void (Served::*measure)(Figures&), Figures& this_f,
                                   Figures& other_f, bool this_first) {
            settle({this_served.pid(), other_served.pid()});
            if (this_first) {
                (this_served.*measure)(this_f);
                settle({this_served.pid(), other_served.pid()});
                (other_served.*measure)(other_f);
            } else {
                (other_served.*measure)(other_f);
                settle({this_served.pid(), other_served.pid()});
                (this_served.*measure)(this_f);
            }
        };
        auto each = [&](void (Served::*measure)(Figures&)) {
            measure_in_turn(measure, cur, prev, round % 2 == 0);
        };
        // The batch scenarios measure each program `pairs` times in a round, in the order
        // first, second, second, first, first, second, ... and take the mean of its figures: a
        // drift of the machine within the round falls on both programs alike, and a passing
        // stall weighs little. (The write mix is measured once: its accounts' rate budgets would
        // treat a second go unlike the first.)
        auto each_paired = [&](void (Served::*measure)(Figures&),
                               void (*keep)(Figures&, const std::vector<Figures>&)) {
            std::vector<Figures> mine(static_cast<std::size_t>(o.pairs)),
                others(static_cast<std::size_t>(o.pairs));
            for (std::size_t k = 0; k < mine.size(); ++k)
                measure_in_turn(measure, mine[k], others[k], (round % 2 == 0) == (k % 2 == 0));
            keep(cur, mine);
            keep(prev, others);
        };
        if (o.only.find('a') != std::string::npos || postgres) each(&Served::write_mix_into);
        if (!postgres && o.only.find_first_of("bc") != std::string::npos)
            each_paired(&Served::searches_into, [](Figures& f, const std::vector<Figures>& all) {
                f.search.search_median_ms =
                    mean_of(all, [](const Figures& x) { return x.search.search_median_ms; });
                f.search.search_p95_ms =
                    mean_of(all, [](const Figures& x) { return x.search.search_p95_ms; });
                f.search.records_per_s =
                    mean_of(all, [](const Figures& x) { return x.search.records_per_s; });
                for (const Figures& x : all) f.search.searches += x.search.searches;
            });
        if (!postgres && o.only.find('d') != std::string::npos)
            each_paired(&Served::big_batches_into,
                        [](Figures& f, const std::vector<Figures>& all) {
                            f.big_records_per_s = mean_of(
                                all, [](const Figures& x) { return x.big_records_per_s; });
                        });
        this_served.report();
        other_served.report();
        for (Row& r : rows) {
            auto pick = [&](const Figures& f) {
                if (r.name.find("writes/s") != std::string::npos) return f.mix.writes_per_s;
                if (r.name.find("CPU") != std::string::npos) return f.mix.cpu_ms_per_write;
                if (r.name.find("median") != std::string::npos) return f.search.search_median_ms;
                if (r.name.find("p95") != std::string::npos) return f.search.search_p95_ms;
                if (r.name.find("c. ") != std::string::npos) return f.search.records_per_s;
                return f.big_records_per_s;
            };
            r.cur.push_back(pick(cur));
            r.prev.push_back(pick(prev));
        }
        for (const Figures* f : {&cur, &prev})
            if (f->mix.refused + f->mix.other > 0)
                progress("write mix of the " + std::string(f == &cur ? "this" : "other") +
                         " program: " + std::to_string(f->mix.refused) + " refused, " +
                         std::to_string(f->mix.other) + " failed otherwise");
        if (o.only.find_first_of("bc") != std::string::npos && !postgres)
            progress("searches measured: this " + std::to_string(cur.search.searches) + ", other " +
                     std::to_string(prev.search.searches));
    }
    forget(this_program, pg_url);
    forget(other_program, pg_url);
    print_rows((postgres ? "PostgreSQL" : "SQLite") + std::string(", ") + std::to_string(o.users) +
                   " accounts; this: " + o.current.string() + "; other: " + o.previous.string(),
               rows);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    o.current = program();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i); };
        if (a == "--vs")
            o.previous = value();
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--duration")
            o.seconds = std::max(1.0, std::atof(value().c_str()));
        else if (a == "--users")
            o.users = std::max(10, std::atoi(value().c_str()));
        else if (a == "--batches")
            o.batches = std::max(1, std::atoi(value().c_str()));
        else if (a == "--big-times")
            o.big_times = std::max(1, std::atoi(value().c_str()));
        else if (a == "--pairs")
            o.pairs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--only")
            o.only = value();
        else if (a == "--postgres-only")
            o.postgres_only = true;
        else {
            std::fprintf(stderr,
                         "usage: %s --vs PROGRAM [--rounds N] [--duration S] [--users N] "
                         "[--batches N] [--big-times N] [--pairs N] [--only abcd] [--postgres-only]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.previous.empty() || !fs::exists(o.previous) || !fs::exists(o.current)) {
        std::fprintf(stderr, "--vs names the other program (e.g. a previous release's build)\n");
        return 2;
    }
    try {
        if (!o.postgres_only) run(o, "", false);
        if (const char* pg = std::getenv("TEST_DATABASE_URL"); pg && *pg) run(o, pg, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
