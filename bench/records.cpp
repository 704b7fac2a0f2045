// Records as users run them: the quorvel program is started as a child process in the
// production configuration, with a redis-server of its own, and spoken to over loopback HTTP.
// On a 20-field table with 3 formula fields it measures batch creation, pages of 100 from one
// client and from 1, 16 and 64 connections (with the server's CPU time per page), page 1 and page
// 500 read again and again by one client (latency and the server's CPU time per read), search, the
// Redis round trips of one signed-in page and the server's memory; the same pages once more
// with the in-memory cache (testing configuration, no Redis) as a second row; and the newest
// pages before and after two lookup fields and a two-way link were added. Beside these it does
// the same work in-process, directly on the database (for one page: reading the same 100 rows and
// writing the same reply bytes), and prints each target with met or not. `--records 1000000`
// measures at a million records. After the batch creation it also measures the SQLite file (its
// size and, from SQLite's dbstat table, the bytes of each table and index) and, in a base of its
// own, the base's attachment listing at 1,000 and at 50,000 records; --storage-only stops there
// (with the insert baseline).
//
//   bench/records [records] [--records N] [--quick] [--duration S] [--users N] [--storage-only]
//                 [--postgres-only]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there (--postgres-only: there only). QUORVEL_BINARY overrides the program (default:
// the build folder's quorvel).
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "formulas/formula.h"
#include "record_values.h"
#include "served.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

// The zero point for now_s. It is set before main runs, so progress stamps, token ages and the
// rate-limit windows all lie on one time line of seconds since program start. The steady clock
// does not jump when the system time is changed.
const auto g_start = Clock::now();
double now_s() {
    return std::chrono::duration<double>(Clock::now() - g_start).count();
}

// Goes to stderr, while the report goes to stdout, so the report can be redirected to a file
// without these lines in it.
void progress(const std::string& text) {
    std::fprintf(stderr, "[%7.1f s] %s\n", now_s(), text.c_str());
}

// Takes the samples by value because sorting reorders them, and other code still reads the
// originals by position (a batch's time belongs to its index). An even count gives the upper of
// the two middle samples: with 4 samples it is v[2]. An empty list gives 0, which lets print work
// through figures that a storage-only run left unfilled.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
// The sample at position size * 95 / 100 of the sorted copy: index 380 of 400 samples, index 19 of
// 20, index 0 of a single one. As in median, an empty list gives 0.
double p95(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

std::string uuid4() {
    // Random hex digits with two of them fixed to the version 4 layout: digit 12 becomes the
    // version, and digit 16 is mapped by its character code modulo 4 onto 8, 9, a or b, the
    // variant. Both are set before the hyphens go in, so the indexes count digits and not
    // positions in the finished text.
    std::string h = random_hex(32);
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// ---------------------------------------------------------------------------------------------
// What /proc and Redis tell about the server

struct Memory {
    // Both in kilobytes, as the kernel prints them. Pages that are resident but not anonymous,
    // such as mapped program files, make up the gap between the two.
    long rss_kb = 0, anon_kb = 0;
};
// Reads the kernel's figures for the process at this moment, so it must be called while the server
// is still running. If the status file cannot be opened the loop never runs and both figures stay
// 0.
Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        // The offset is the length of the label, 6 for "VmRSS:" and 8 for "RssAnon:" below. atol
        // then skips the blanks before the number and stops at the unit behind it.
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) m.anon_kb = std::atol(line.c_str() + 8);
    }
    return m;
}

// The number of replies the Redis server has written to its clients so far.
long long redis_writes(int port) {
    // The INFO call is itself answered with a write that is counted after the figure was taken.
    // Two calls in a row therefore differ by one even when nothing else happened, and
    // redis_round_trips subtracts that one.
    const std::string info = redis_command(port, {"INFO", "stats"});
    const auto at = info.find("total_writes_processed:");
    if (at == std::string::npos) fail("INFO stats has no total_writes_processed");
    // 23 is the length of "total_writes_processed:", so the conversion starts at the first digit
    // and ends at the line break.
    return std::atoll(info.c_str() + at + 23);
}

// ---------------------------------------------------------------------------------------------
// Signed-up users, each with its own client address, handed out so that no user and no address
// goes over the server's per-minute request limits.

enum class Limit { Query = 0, Write = 1, None = 2 };

// One benchmark user with what is needed to speak for it: the token and its time of issue, the
// client address sent with its requests, and a count of requests per limiter. Index 0 of both
// arrays is for listing and 1 for writing, matching the values of Limit. A window start of -1e9
// means long expired, so the first request opens a new window.
struct Identity {
    std::string email, token, address;
    double issued = 0;
    double window[2] = {-1e9, -1e9};
    int used[2] = {0, 0};
};

// Hands out request headers to many client threads. The mutex guards the rotation counter, the
// budgets and the tokens, so two threads cannot both spend the last request of a user. The budget
// is counted on this side, which keeps 429 replies rare but does not rule them out, and so the
// measuring functions still handle them.
class Identities {
  public:
    static constexpr const char* kPassword = "Bench-Passw0rd";
    static constexpr const char* kCaptcha = quorvel::bench::kCaptcha;
    // Requests per user and address in one window of the server's limiters (200 per 60 s for
    // both listing and writing records), with room for requests still under way.
    static constexpr int kBudget = 180;
    // Two seconds longer than the server's 60, because the window here is opened when headers are
    // handed out, a little before the server sees the request.
    static constexpr double kWindow = 62;

    std::vector<Identity> list;
    int port = 0;
    // Time spent waiting for a user with budget left, added up over the threads that waited: 16
    // threads waiting one second together count as 16 seconds. The report prints it, since such
    // waits lower the measured rates.
    double stalled_s = 0;

    // The Authorization and X-Forwarded-For headers of the next identity with budget left;
    // `only` picks one identity (the owner) whatever its budget.
    std::string headers(Limit limit, int only = -1) {
        for (;;) {
            {
                // The lock is held for one turn through the list and released before the sleep
                // below, so other threads can take headers in the meantime.
                std::lock_guard lock(mutex_);
                for (std::size_t tried = 0; tried < list.size(); ++tried) {
                    // Without `only` the counter moves on for each try, so successive requests go
                    // to successive users and the budgets are used up evenly. With `only` the same
                    // index is taken and the first turn of the loop returns.
                    const std::size_t i =
                        only >= 0 ? static_cast<std::size_t>(only) : next_++ % list.size();
                    Identity& id = list[i];
                    // Tokens are replaced after 40 minutes. The sign-in runs under the lock, so
                    // other threads asking for headers wait for it and cannot pick up the old
                    // token or start a second sign-in for the same user.
                    if (now_s() - id.issued > 2400) renew(id);
                    if (limit != Limit::None) {
                        const int l = static_cast<int>(limit);
                        // A window starts with the first request after the previous one ran out,
                        // not at fixed times. With a window opened at 100 s, a request at 161 s
                        // still counts toward it, and one at 163 s opens a new window with a count
                        // of 0.
                        if (now_s() - id.window[l] > kWindow) {
                            id.window[l] = now_s();
                            id.used[l] = 0;
                        }
                        // `continue` tries the next user. After a full turn without one in budget
                        // the loop ends and the thread sleeps. An identity picked by `only` is let
                        // through here even over its budget, so callers that name one must cope
                        // with a 429 themselves.
                        if (id.used[l] >= kBudget && only < 0) continue;
                        ++id.used[l];
                    }
                    return "Authorization: Bearer " + id.token +
                           "\r\nX-Forwarded-For: " + id.address + "\r\n";
                }
            }
            // Reached when a whole turn found no user with budget left. The 20 ms match the 0.02 s
            // added to the stall time below.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard lock(mutex_);
            stalled_s += 0.02;
        }
    }

    // A server with a fresh store of counters (the in-memory cache) starts every budget anew.
    void fresh_limits() {
        // Moving the window starts into the distant past is enough: headers sees an expired window
        // at the next request and sets the count back to 0 itself.
        std::lock_guard lock(mutex_);
        for (auto& id : list) id.window[0] = id.window[1] = -1e9;
    }

    // Signs a user in again when its access token nears its end.
    void renew(Identity& id) {
        // Opens a connection of its own, so it does not disturb a connection the caller is
        // measuring on. The port must be that of the running server, which Steps::start sets after
        // each start. Takes no lock: headers calls it with the mutex held, and sign_up calls it
        // for the one identity its thread is working on.
        Http h(port);
        json body = {{"email", id.email}, {"password", kPassword}, {"captcha", kCaptcha}};
        Reply r = h.send("POST", "/api/auth/login", "X-Forwarded-For: " + id.address + "\r\n",
                         body.dump());
        if (r.status != 200)
            fail("sign-in of " + id.email + " -> " + std::to_string(r.status) + " " +
                 r.body.substr(0, 200));
        id.token = r.parsed()["data"]["tokens"]["access_token"];
        id.issued = now_s();
    }

  private:
    std::mutex mutex_;
    std::size_t next_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The table and its records

constexpr int kDataFields = 16;
// The order must match the one in which record_values cycles through its kinds by k % 4: text,
// number, checkbox, date. Field k is created with type k % 4 and later filled with the value of
// that kind.
const char* const kFieldTypes[] = {"single_line_text", "number", "checkbox", "date"};
// The formulas name fields by the names make_table gives them, and F1, F5 and F9 are numbers, F2 a
// checkbox and F0 a text. For record 5, F1 is 5.25 and F5 is 6.25, so the first gives 16.75; F2 is
// false, so the second gives "no TEXT 5 FIELD 0"; F9 is 7.25, so the third gives 2.42.
const char* const kFormulas[] = {
    "{F1} * 2 + {F5}", "CONCAT(IF({F2}, 'yes', 'no'), ' ', UPPER({F0}))", "ROUND({F9} / 3, 2)"};
// The blank at the end matters: values read "text 4242 field 0", and without it the term would
// also match records such as 42420. A table of 4,242 records or fewer holds no match.
const char* const kRareTerm = "text 4242 ";  // one record
// Matches the record numbers that begin with 42. Among 100,000 records these are 42, 420 to 429,
// 4200 to 4299 and 42000 to 42999, that is 1 + 10 + 100 + 1000 = 1,111.
const char* const kBroadTerm = "text 42";    // about 1.1 % of the records

// The ids the server gave the base, the table and its fields. Filled once by make_table and then
// shared by the server's steps and the in-process baseline, so both work on the same table.
struct Table {
    std::string base, id, primary, primary_name;
    std::vector<std::string> data_fields;  // F0..F15
    std::vector<std::string> all_fields;   // every field of the table, in field order
};

// The server's batches and the baseline's inserts both get their values here, so record i has the
// same content on either side of the comparison.
json make_values(const Table& t, long i) {
    return quorvel::bench::record_values(t.primary, t.data_fields, i);
}

std::string url_encode(const std::string& s) {
    std::string out;
    char buf[4];
    // Walks the text as unsigned char: a byte above 127 would be negative as a plain char, which
    // isalnum does not accept and which would print as more than two hex digits. "text 42" becomes
    // "text%2042".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string page_path(const Table& t, long page) {
    return "/api/tables/" + t.id + "/records?per_page=100&page=" + std::to_string(page);
}

// Calls that must succeed; their replies are parsed.
json must(Http& h, Identities& ids, Limit limit, const std::string& method, const std::string& path,
          const json& body = nullptr, int only = -1) {
    // A null body is sent as an empty one. Any 2xx reply passes, so creations answered 201 need no
    // special case. A 429 is a failure here, not something to retry, which is why the setup calls
    // mostly use Limit::None or the owner.
    Reply r = h.send(method, path, ids.headers(limit, only), body.is_null() ? "" : body.dump());
    if (r.status < 200 || r.status >= 300)
        fail(method + " " + path + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed();
}

// Runs `work(i)` for i in [0, n) on `threads` threads.
void parallel(int threads, long n, const std::function<void(Http&, long)>& work, int port) {
    // The shared counter hands out the work, so a thread that finishes early takes the next index
    // and no index is given out twice. Each thread has one connection that it keeps for all its
    // calls.
    std::atomic<long> next{0};
    std::vector<std::thread> pool;
    std::exception_ptr error;
    std::mutex error_mutex;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Http h(port);
            try {
                for (long i; (i = next++) < n;) work(h, i);
            } catch (...) {
                // An exception must not leave a thread, since that would end the program. It is
                // kept, and setting the counter to n stops the other threads once their current
                // item is done. If several fail, the last one stored is rethrown, after all
                // threads were joined.
                std::lock_guard lock(error_mutex);
                error = std::current_exception();
                next = n;
            }
        });
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

void sign_up(Identities& ids, int users, int port, const std::string& tag) {
    ids.port = port;
    // Sized before the threads start. Each call then touches the element of its own index only, so
    // no lock is needed while tokens are filled in.
    ids.list.resize(static_cast<std::size_t>(users));
    parallel(
        16, users,
        [&](Http& h, long i) {
            Identity& id = ids.list[static_cast<std::size_t>(i)];
            // Makes the step repeatable: when the server ended half way and the step runs again,
            // users that already have a token are left alone.
            if (!id.token.empty()) return;
            id.email = "bench" + std::to_string(i) + "-" + tag + "@example.com";
            // A distinct private address per user: the last part counts 1 to 250, the third goes
            // up after 250 users and the second after 62,500. User 300 gets 10.1.1.51.
            id.address = "10." + std::to_string(1 + i / 62500) + "." +
                         std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
            json body = {{"email", id.email},
                         {"password", Identities::kPassword},
                         {"name", "Bench " + std::to_string(i)},
                         {"captcha", Identities::kCaptcha}};
            Reply r;
            // Password hashing takes a heavy-work slot: on a small machine a sign-up may be
            // answered 503 while 16 others hash; it is tried again after the advised wait.
            for (int tries = 0;; ++tries) {
                r = h.send("POST", "/api/auth/register",
                           "X-Forwarded-For: " + id.address + "\r\n", body.dump());
                // Ends on any status but 503, or after about five minutes of retries. In that case
                // the 503 falls through to the check below and is reported as a failure.
                if (r.status != 503 || tries == 300) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            // The address is already registered but this run holds no token for it, as when the
            // server ended before its reply arrived. Signing in gives the token that the lost
            // reply would have carried.
            if (r.status == 409) {  // signed up before the server was restarted
                ids.renew(id);
                return;
            }
            if (r.status != 201)
                fail("sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
            id.token = r.parsed()["data"]["tokens"]["access_token"];
            id.issued = now_s();
        },
        port);
}

// The owner (identity 0) makes the base, invites everyone else as editors and makes the table:
// the primary field, 16 data fields of four types and 3 formula fields.
Table make_table(Identities& ids, int port) {
    Http h(port);
    Table t;
    t.base = must(h, ids, Limit::None, "POST", "/api/bases", {{"name", "Bench"}}, 0)["data"]["id"];
    // Starts at 1 because identity 0 owns the base. The invitations go out in groups of at most
    // 100, so 400 users make four calls with 100, 100, 100 and 99 members.
    for (std::size_t from = 1; from < ids.list.size(); from += 100) {
        json members = json::array();
        for (std::size_t i = from; i < std::min(ids.list.size(), from + 100); ++i)
            members.push_back({{"email", ids.list[i].email}, {"role", "editor"}});
        json r = must(h, ids, Limit::None, "POST", "/api/bases/" + t.base + "/members/batch",
                      {{"members", members}}, 0);
        // The call as a whole can succeed while single members were refused, so the count in the
        // reply is checked too. A user who is not a member would fail later, in the middle of a
        // measurement.
        if (r["data"]["failed_count"] != 0) fail("members not added: " + r.dump().substr(0, 300));
    }
    t.id = must(h, ids, Limit::None, "POST", "/api/bases/" + t.base + "/tables",
                {{"name", "Bench"}}, 0)["data"]["id"];
    // The data fields come before the formulas, which refer to them by name. The ids are kept in
    // the order F0 to F15, the order in which make_values fills them.
    for (int k = 0; k < kDataFields; ++k)
        t.data_fields.push_back(must(
            h, ids, Limit::None, "POST", "/api/tables/" + t.id + "/fields",
            {{"name", "F" + std::to_string(k)}, {"type", kFieldTypes[k % 4]}}, 0)["data"]["id"]);
    for (int k = 0; k < 3; ++k)
        must(h, ids, Limit::None, "POST", "/api/tables/" + t.id + "/fields",
             {{"name", "Formula" + std::to_string(k)},
              {"type", "formula"},
              {"config", {{"formula", kFormulas[k]}}}},
             0);
    // Read back because the primary field was made by the server along with the table, so its id
    // and name are not known yet.
    const json fields =
        must(h, ids, Limit::None, "GET", "/api/tables/" + t.id + "/fields", nullptr, 0);
    for (const auto& f : fields["data"]) {
        t.all_fields.push_back(f["id"]);
        if (f.value("is_primary", false)) {
            t.primary = f["id"];
            t.primary_name = f["name"];
        }
    }
    // One primary, 16 data and 3 formula fields make 20. Any other number would mean that the
    // figures describe a different table than the report says.
    if (t.primary.empty() || t.all_fields.size() != 20)
        fail("unexpected fields: " + std::to_string(t.all_fields.size()));
    return t;
}

// ---------------------------------------------------------------------------------------------
// What the server is measured doing

struct Load {
    // Result of one load level. Refused (429) and failed replies are kept apart from the pages,
    // and the rate and the CPU time per page are divided over good pages only.
    int connections = 0;
    double pages_per_s = 0, cpu_ms_per_page = 0;
    long pages = 0, refused = 0, failed = 0;
};

// Filled by batch_create for the server and by baseline_inserts for the baseline, so print can
// apply the same arithmetic to both. The last batch may hold fewer than 1,000 records; `count` is
// needed to work out how many.
struct Batches {
    std::vector<double> ms;  // one entry per batch of 1,000
    long count = 0;
    long refused = 0;
    double cpu_ms = 0;  // CPU time of the server (or of the baseline's thread) for all batches
};

struct Page {
    std::vector<double> ms;
    double median() const { return ::median(ms); }
    double p95() const { return ::p95(ms); }
};

// Makes sure that the pages about to be timed do the full work. A short page is accepted only when
// the whole table has fewer than 100 records, and the first record must carry three formula
// results without an error text. Without this, a server that skipped the formulas would just look
// fast.
void check_first_page(const Reply& r) {
    if (r.status != 200) fail("page -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    const json j = r.parsed();
    if (j["data"].size() != 100 && j["meta"]["pagination"]["total"].get<long>() >= 100)
        fail("a page of " + std::to_string(j["data"].size()) + " records");
    const json& computed = j["data"][0]["computed_values"];
    if (computed.size() != 3 || computed.dump().find("#ERROR") != std::string::npos)
        fail("formula results missing or failed: " + j["data"][0].dump());
}

Batches batch_create(Identities& ids, int port, const Table& t, long count) {
    Http h(port);
    Batches b;
    b.count = count;
    for (long i = 0; i < count; i += 1000) {
        json records = json::array();
        for (long j = i; j < std::min(count, i + 1000); ++j)
            records.push_back({{"values", make_values(t, j)}});
        // The body is built before the request, so making the values and writing them as JSON is
        // not part of the time taken from the reply.
        const std::string body = json{{"records", records}}.dump();
        Reply r;
        // A refused batch is sent again with the headers of another user until it is accepted,
        // because the table must end up with exactly `count` records. Only the accepted attempt's
        // time is kept, and the refusals are counted.
        while ((r = h.send("POST", "/api/tables/" + t.id + "/records/batch",
                           ids.headers(Limit::Write), body))
                   .status == 429)
            ++b.refused;
        if (r.status != 200)
            fail("batch create -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        b.ms.push_back(r.ms);
        if (i / 1000 % 10 == 9) progress("  " + std::to_string(i + 1000) + " records created");
    }
    return b;
}

// Pages `first`..`last` read in order by one client, `rounds` times.
Page read_pages(Identities& ids, int port, const Table& t, long first, long last, int rounds,
                long* refused) {
    Http h(port);
    Page p;
    for (int round = 0; round < rounds; ++round)
        for (long page = first; page <= last; ++page) {
            Reply r = h.send("GET", page_path(t, page), ids.headers(Limit::Query));
            // A refused page is left out and not read again, so the list of times can be shorter
            // than pages times rounds. The refusal is added to the caller's count, which goes on
            // across several calls.
            if (r.status == 429) {
                ++*refused;
                continue;
            }
            // One full check of the content is enough. The other replies are tested by status
            // alone, so the client does not spend time on parsing between requests.
            if (page == first && round == 0)
                check_first_page(r);
            else if (r.status != 200)
                fail("page -> " + std::to_string(r.status));
            p.ms.push_back(r.ms);
        }
    return p;
}

// One page read `rounds` times by one client after a few unmeasured reads, with the server's
// CPU time per read (user plus system time of the whole process over the rounds).
struct RepeatedPage {
    long page = 0;
    Page p;
    double cpu_ms = 0;
    std::string body;  // the last reply
};

RepeatedPage repeat_page(Identities& ids, int port, pid_t server, const Table& t, long page,
                         int rounds) {
    Http h(port);
    RepeatedPage out;
    out.page = page;
    // Five reads whose replies are dropped. They let the connection and the server's caches settle
    // before anything is counted.
    for (int i = 0; i < 5; ++i) h.send("GET", page_path(t, page), ids.headers(Limit::Query));
    double cpu = 0;
    while (static_cast<int>(out.p.ms.size()) < rounds) {
        // Headers are made outside the measured span: finding a user with budget may wait.
        const std::string headers = ids.headers(Limit::Query);
        // The server's CPU time is read right before and right after the request, so work between
        // two rounds is not charged to the page. A refused read is dropped with its CPU time, and
        // the loop goes on until `rounds` good reads are in.
        const double c0 = cpu_ms(server);
        Reply r = h.send("GET", page_path(t, page), headers);
        const double c1 = cpu_ms(server);
        if (r.status == 429) continue;
        if (r.status != 200)
            fail("page " + std::to_string(page) + " -> " + std::to_string(r.status));
        cpu += c1 - c0;
        out.p.ms.push_back(r.ms);
        // Keeps the last reply for print, which compares it byte by byte with the one the baseline
        // writes. run_database also takes the reply's message text from it.
        out.body = std::move(r.body);
    }
    out.cpu_ms = cpu / rounds;
    return out;
}

// Waits (at most a second) until the server has used no CPU time for 30 ms: the after-work of a
// request (its events and notifications, on other threads) has ended.
void wait_until_idle(pid_t server) {
    // The deadline keeps a server with steady background work from holding the benchmark up. After
    // it the caller goes on even though the server is not quiet.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    double last = cpu_ms(server);
    int quiet = 0;
    while (quiet < 3 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double now = cpu_ms(server);
        // Any CPU use sets the count back to 0, so three equal readings in a row are needed, at
        // steps of 10 ms.
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// A deep page read after a record was written into another table of the base, `rounds` times:
// each write changes the set of stored records, so the server cannot go on from a position it
// saw before and finds the page from the start; the table's own rows and their formula results
// stay as they were. The server's CPU time is taken around the reads only, once the write's own
// after-work has ended (else it would be counted as the page's).
RepeatedPage after_writes(Identities& ids, int port, pid_t server, const Table& t, long page,
                          int rounds) {
    Http h(port);
    // The name ends in random digits, so a repeat of the step after a restart makes another table
    // and does not reuse the name.
    const std::string scratch =
        must(h, ids, Limit::None, "POST", "/api/bases/" + t.base + "/tables",
             {{"name", "Scratch " + uuid4().substr(0, 8)}}, 0)["data"]["id"];
    RepeatedPage out;
    out.page = page;
    double cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        // An empty record is enough: what matters is that the base's stored records changed, not
        // what was written.
        must(h, ids, Limit::Write, "POST", "/api/tables/" + scratch + "/records",
             {{"values", json::object()}});
        // Fetched before the wait, because getting headers may itself sleep or sign a user in, and
        // a sign-in would use the server's CPU inside the measured span.
        const std::string headers = ids.headers(Limit::Query);
        wait_until_idle(server);
        const double c0 = cpu_ms(server);
        Reply r = h.send("GET", page_path(t, page), headers);
        const double c1 = cpu_ms(server);
        // Here a refused read drops the round and is not made up for, so the average below divides
        // by the number of reads that were kept.
        if (r.status == 429) continue;
        if (r.status != 200)
            fail("page " + std::to_string(page) + " -> " + std::to_string(r.status));
        cpu += c1 - c0;
        out.p.ms.push_back(r.ms);
    }
    // With no good read at all the figure is 0, not a division by zero.
    out.cpu_ms = out.p.ms.empty() ? 0 : cpu / static_cast<double>(out.p.ms.size());
    return out;
}

// Random pages of 1..`pages` from `connections` clients at once for `seconds`.
Load load(Identities& ids, int port, pid_t server, const Table& t, long pages, int connections,
          double seconds) {
    // The clients meet at a start line: each connects, reads one page and raises `ready`, then
    // spins until `go`. Connecting and first reads thus stay outside the measured time, and the
    // load begins on all connections at once.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> done{0}, refused{0}, failed{0};
    std::atomic<bool> broken{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    // A plain variable written by the main thread. That is sound because it is set before `go` is
    // stored, and clients read it only after they have seen `go`, except when `broken` ends their
    // loop first.
    Clock::time_point deadline;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
        clients.emplace_back([&, c] {
            try {
                Http h(port);
                // Seeded from the client's number alone, so each connection asks for the same
                // sequence of pages in each run, while different connections ask for different
                // ones.
                std::mt19937_64 rng(static_cast<unsigned long>(c) * 7919 + 17);
                std::uniform_int_distribution<long> pick(1, pages);
                h.send("GET", page_path(t, pick(rng)),
                       ids.headers(Limit::Query));  // connected and warm
                ++ready;
                while (!go) std::this_thread::yield();
                // The deadline is tested between requests, so a request under way at the end is
                // completed and counted. `broken` comes first, which also keeps the deadline from
                // being read when it was never set.
                while (!broken && Clock::now() < deadline) {
                    Reply r = h.send("GET", page_path(t, pick(rng)), ids.headers(Limit::Query));
                    if (r.status == 200)
                        ++done;
                    else if (r.status == 429)
                        ++refused;
                    else
                        ++failed;
                }
            } catch (...) {
                std::lock_guard lock(error_mutex);
                // The first failure is kept, since the ones after it are often only its
                // consequences. `ready` is raised here as well: a client that failed before the
                // start line would otherwise leave the main thread waiting for it forever.
                if (!error) error = std::current_exception();
                broken = true;
                ++ready;
            }
        });
    while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A client failed before the start. `go` has to be set even so, or the others would spin and
    // the joins would not return. They then see `broken` and leave without sending anything.
    if (broken) {
        go = true;
        for (auto& th : clients) th.join();
        std::rethrow_exception(error);
    }
    const double cpu0 = cpu_ms(server);
    const auto t0 = Clock::now();
    deadline =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& th : clients) th.join();
    if (error) std::rethrow_exception(error);
    // Taken after the joins, so it includes the requests that ran past the deadline. Pages and
    // time cover the same span, and the rate is not inflated by late replies.
    const double elapsed = ms_since(t0) / 1000;
    const double cpu = cpu_ms(server) - cpu0;
    Load l;
    l.connections = connections;
    l.pages = done;
    l.refused = refused;
    l.failed = failed;
    l.pages_per_s = static_cast<double>(done) / elapsed;
    // The CPU time covers everything the server did in the span, refused requests included, but is
    // divided by good pages only. Many refusals would therefore raise this figure.
    l.cpu_ms_per_page = done ? cpu / static_cast<double>(done) : 0;
    return l;
}

struct Search {
    double median_ms = 0;
    long total = 0;
};

Search search(Identities& ids, int port, const Table& t, const std::string& term, int runs) {
    Http h(port);
    std::vector<double> ms;
    Search s;
    const std::string path =
        "/api/tables/" + t.id + "/records?per_page=100&page=1&search=" + url_encode(term);
    // Refused searches are sent again until `runs` good ones are in. The total is that of the last
    // reply, and print shows it next to the baseline's so that differing results can be noticed.
    while (static_cast<int>(ms.size()) < runs) {
        Reply r = h.send("GET", path, ids.headers(Limit::Query));
        if (r.status == 429) continue;
        if (r.status != 200)
            fail("search -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        ms.push_back(r.ms);
        s.total = r.parsed()["meta"]["pagination"]["total"];
    }
    s.median_ms = median(ms);
    return s;
}

// Redis replies written per page GET, net of what the server writes while idle.
double redis_round_trips(Identities& ids, int port, int redis_port, const Table& t, long pages) {
    long long w0 = redis_writes(redis_port);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The server's own Redis traffic over one second without requests. The 1 taken off is the
    // reply to the first INFO call, which was written after its figure was taken.
    const double idle_per_s = static_cast<double>(redis_writes(redis_port) - w0 - 1);
    Http h(port);
    // One read before counting starts, so what the first request on a new connection costs is left
    // out.
    h.send("GET", page_path(t, 1), ids.headers(Limit::Query));
    long n = 0;
    w0 = redis_writes(redis_port);
    const auto t0 = Clock::now();
    for (long page = 1; page <= pages; ++page)
        if (h.send("GET", page_path(t, page), ids.headers(Limit::Query)).status == 200) ++n;
    const double elapsed = ms_since(t0) / 1000;
    // The idle traffic is scaled to the time the pages took. With 5 idle writes a second and 200
    // pages in 2 s, a difference of 411 gives 411 - 1 - 10 = 400 writes, which is 2 per page.
    const double writes =
        static_cast<double>(redis_writes(redis_port) - w0 - 1) - idle_per_s * elapsed;
    return n ? writes / static_cast<double>(n) : 0;
}

// ---------------------------------------------------------------------------------------------
// The baseline: the same work in this process, directly on the database

class Db {
  public:
    using Row = std::function<const char*(int)>;
    // Deleted through a pointer to Db, so the destructor must be virtual for the connection to be
    // closed.
    virtual ~Db() = default;
    virtual void exec(const std::string& sql) = 0;
    // `sql` uses ?1, ?2, ... for its parameters.
    virtual void prepare(const std::string& name, const std::string& sql) = 0;
    // Parameters are passed as text, and the database converts them to the column's type. The
    // pointers a row callback gets are null for SQL NULL and are valid only during that callback,
    // so callers copy what they keep.
    virtual void run(const std::string& name, const std::vector<std::string>& params,
                     const std::function<void(const Row&)>& row = {}) = 0;
    // Runs a prepared statement once for each parameter list, as one batch.
    virtual void run_many(const std::string& name,
                          const std::vector<std::vector<std::string>>& params) {
        for (const auto& p : params) run(name, p);
    }
    // What differs between the two databases in the SQL shared by the baseline: the text of a
    // false value and the ways to look into a record's JSON.
    virtual std::string false_text() const = 0;
    virtual std::string json_text(const std::string& field_id) const = 0;  // SQL of a value's text
    // SQL of a table of the members of a record's values: `key`, and `value` as text.
    virtual std::string json_members() const = 0;
};

class SqliteDb final : public Db {
  public:
    explicit SqliteDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("cannot open " + path.string());
        // Wait up to 30 s for another connection's lock. The attachment rows are written and the
        // insert copies made in the file the server uses, and in the first case the server is
        // still running.
        sqlite3_busy_timeout(db_, 30000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
    }
    ~SqliteDb() override {
        // sqlite3_close refuses to close a connection that still has prepared statements, so they
        // are finalized first.
        for (auto& [name, st] : statements_) sqlite3_finalize(st);
        sqlite3_close(db_);
    }
    void exec(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string e = err ? err : "";
            // The message was allocated by SQLite and has to be given back to it. It is copied
            // first, because the text is needed for the failure.
            sqlite3_free(err);
            fail(sql.substr(0, 200) + ": " + e);
        }
    }
    void prepare(const std::string& name, const std::string& sql) override {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            fail(sql.substr(0, 200) + ": " + sqlite3_errmsg(db_));
        statements_[name] = st;
    }
    void run(const std::string& name, const std::vector<std::string>& params,
             const std::function<void(const Row&)>& row) override {
        sqlite3_stmt* st = statements_.at(name);
        // SQLite numbers parameters from 1. SQLITE_STATIC means that the texts are not copied,
        // which holds because the caller's vector outlives all steps of this call and the bindings
        // are cleared before returning.
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        const Row get = [st](int c) {
            return reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        };
        int rc;
        // Stepped to the end even without a callback, since statements such as INSERT do their
        // work in the step that returns SQLITE_DONE.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            if (row) row(get);
        if (rc != SQLITE_DONE) fail(name + ": " + sqlite3_errmsg(db_));
        // A statement has to be reset before its next run. Until then it may also keep its read
        // transaction open.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    std::string false_text() const override { return "0"; }
    std::string json_members() const override { return "json_each(records.\"values\")"; }
    std::string json_text(const std::string& field_id) const override {
        // The id stands in double quotes inside the JSON path, so hyphens in it are taken as part
        // of the key.
        return "json_extract(\"values\", '$.\"" + field_id + "\"')";
    }
    // The DDL of a table and its indexes, under other names.
    std::vector<std::string> copy_ddl(const std::string& table, const std::string& copy) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        // "table" sorts after "index", so descending order puts the table's own statement first,
        // and the indexes find it in place. Indexes that SQLite makes by itself for keys have no
        // SQL text; they come into being again with the copied table.
        sqlite3_prepare_v2(db_,
                           "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL "
                           "AND type IN ('table', 'index') ORDER BY type DESC",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            auto replace_all = [&](const std::string& from, const std::string& to) {
                for (std::size_t at = 0; (at = sql.find(from, at)) != std::string::npos;
                     at += to.size())
                    sql.replace(at, from.size(), to);
            };
            // Replaces the name with its quotes, so longer names that merely contain it stay as
            // they are. Index names are unique within a database, which is why the ones starting
            // with ix_ need a new name too.
            replace_all("\"" + table + "\"", "\"" + copy + "\"");
            replace_all("\"ix_", "\"bench_ix_");
            out.push_back(sql);
        }
        sqlite3_finalize(st);
        if (out.empty()) fail("no table " + table);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

class PostgresDb final : public Db {
  public:
    explicit PostgresDb(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(std::string("cannot reach PostgreSQL: ") + PQerrorMessage(conn_));
    }
    ~PostgresDb() override { PQfinish(conn_); }
    void exec(const std::string& sql) override {
        PGresult* r = PQexec(conn_, sql.c_str());
        // Status and message are copied before PQclear, which frees the text they come from.
        const auto status = PQresultStatus(r);
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(sql.substr(0, 200) + ": " + err);
    }
    void prepare(const std::string& name, const std::string& sql) override {
        std::string pg = sql;
        // Turns ?1 into $1, PostgreSQL's form of a numbered parameter. It changes each question
        // mark in the statement, so the SQL passed in must not hold one for another purpose, such
        // as the jsonb operator or a literal.
        for (std::size_t at = 0; (at = pg.find('?', at)) != std::string::npos;) pg[at] = '$';
        PGresult* r = PQprepare(conn_, name.c_str(), pg.c_str(), 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        const std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) fail(pg.substr(0, 200) + ": " + err);
    }
    void run(const std::string& name, const std::vector<std::string>& params,
             const std::function<void(const Row&)>& row) override {
        // libpq wants an array of C strings. The pointers refer to the caller's strings, which
        // stay unchanged until the call is over. Without types given, the server infers them from
        // the statement.
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string err = PQresultErrorMessage(r);
            PQclear(r);
            fail(name + ": " + err);
        }
        if (row)
            for (int i = 0; i < PQntuples(r); ++i) {
                const Row get = [r, i](int c) {
                    // PQgetvalue gives an empty string for NULL, so the null test comes first.
                    // This makes both databases report NULL as a null pointer.
                    return PQgetisnull(r, i, c) ? nullptr : PQgetvalue(r, i, c);
                };
                row(get);
            }
        PQclear(r);
    }
    // The executions are pipelined: one round trip for the whole batch.
    void run_many(const std::string& name,
                  const std::vector<std::vector<std::string>>& params) override {
        // Statements are queued without waiting for their results. The caller runs BEGIN and
        // COMMIT through exec outside this mode, because PQexec is not allowed while it is on.
        if (PQenterPipelineMode(conn_) != 1) fail("pipeline mode refused");
        for (const auto& p : params) {
            std::vector<const char*> values;
            for (const auto& v : p) values.push_back(v.c_str());
            if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0))
                fail(std::string("pipelined statement: ") + PQerrorMessage(conn_));
        }
        PQpipelineSync(conn_);
        std::string error;
        for (bool synced = false; !synced;) {
            PGresult* r = PQgetResult(conn_);
            // In pipeline mode a null result only marks the end of one statement's results.
            // Reading goes on until the sync marker, which comes once for the whole batch.
            if (!r) continue;
            const auto status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC)
                synced = true;
            else if (status != PGRES_COMMAND_OK && error.empty())
                error = PQresultErrorMessage(r);
            PQclear(r);
        }
        PQexitPipelineMode(conn_);
        if (!error.empty()) fail(name + ": " + error);
    }
    std::string false_text() const override { return "false"; }
    std::string json_members() const override { return "json_each_text(records.\"values\"::json)"; }
    std::string json_text(const std::string& field_id) const override {
        return "(\"values\"->>'" + field_id + "')";
    }

  private:
    PGconn* conn_;
};

// Numbers the search statements. Each baseline_search prepares two, and it is called twice on one
// connection, where PostgreSQL does not accept a second statement under a name in use.
int statements_made = 0;

// The in-process counterparts of the server's figures. After a storage-only run just `batches` is
// filled; the rest stays at zero or empty.
struct Baseline {
    Page page;
    Page repeated;  // page 500 (or the last page) again and again
    long deep = 0;
    std::string deep_body;  // its reply
    double cpu_ms_per_page = 0;
    Batches batches;
    Search rare, broad;
};

nlohmann::json to_json(const quorvel::formulas::Value& v) {
    using quorvel::formulas::Kind;
    switch (v.kind()) {
        case Kind::Blank:
            return nullptr;
        case Kind::Boolean:
            return v.as_bool();
        case Kind::Integer:
            return v.as_int();
        case Kind::Float:
            return v.as_float();
        case Kind::Text:
            return v.as_text();
        default:
            // Kinds without a direct JSON counterpart in this switch are written by the formula
            // library as JSON text and parsed back, so they end up in the reply as it would write
            // them.
            return json::parse(quorvel::formulas::to_json_text(v, true));
    }
}

// CPU time of the calling thread alone. With SQLite that includes the database's work, which runs
// in this thread; a PostgreSQL server works in processes of its own, and its time is not in this
// figure.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string db_time_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Seconds and microseconds both come from the one reading `now`. Two readings could fall on
    // either side of a full second and give a time that is nearly a second off.
    const long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    char out[48];
    std::snprintf(out, sizeof out, "%s.%06ld", buf, micros);
    return out;
}

// A stored time as the server writes it: "T" between date and time, six digits of fraction when
// there is one, and a zone of PostgreSQL's text ("+00") as "+00:00".
std::string iso_time(std::string text) {
    std::replace(text.begin(), text.end(), ' ', 'T');
    std::string zone;
    // The search starts behind the date, whose hyphens would otherwise pass for the sign of a
    // zone. "2024-03-05 07:08:09.12+00" is split into the time and "+00", the zone becomes
    // "+00:00", the fraction is filled up to .120000, and the result is
    // 2024-03-05T07:08:09.120000+00:00.
    const std::size_t z = text.find_first_of("+-", 11);
    if (z != std::string::npos) {
        zone = text.substr(z);
        text.resize(z);
        if (zone.size() == 3) zone += ":00";
    }
    const std::size_t dot = text.find('.');
    // Trailing zeros that the database left off are put back. A time without a fraction stays
    // without one.
    if (dot != std::string::npos && text.size() - dot - 1 < 6)
        text.append(6 - (text.size() - dot - 1), '0');
    return text + zone;
}

// Pages of 100, newest first: the rows, each record's values decoded, the three formulas
// evaluated over them, and the reply written as JSON text, the same bytes the server writes
// (`message` is the server's text of the reply's message). Each page is read from the position
// where it starts (taken beforehand, untimed), not by skipping the rows before it. Then page 500
// again `rounds` times.
void baseline_pages(Db& db, const Table& t, long pages, long total, const std::string& message,
                    int rounds, Baseline& b) {
    db.prepare("starts",
               "SELECT created_at, id FROM records WHERE table_id = ?1 "
               "ORDER BY created_at DESC, id DESC");
    std::vector<std::pair<std::string, std::string>> starts;
    long row_number = 0;
    db.run("starts", {t.id}, [&](const Db::Row& row) {
        // Rows 0, 100, 200 and so on open pages 1, 2, 3, so the start of page p is starts[p - 1].
        // The id is the second sort key, which keeps the order fixed among the records of a batch
        // that share a creation time.
        if (row_number++ % 100 == 0) starts.emplace_back(row(0), row(1));
    });
    if (static_cast<long>(starts.size()) < pages) fail("the table has fewer pages than expected");
    // The pair comparison follows the sort order, so <= takes in the starting row itself and the
    // 99 after it. An index on these columns can lead straight to it, and a deep page costs no
    // more than the first.
    db.prepare("page",
               "SELECT id, table_id, \"values\", created_by, updated_by, created_at, updated_at "
               "FROM records WHERE table_id = ?1 AND (created_at, id) <= (?2, ?3) "
               "ORDER BY created_at DESC, id DESC LIMIT 100");
    std::vector<quorvel::formulas::Formula> formulas;
    // Parsed once here and reused for each record. The timed pages contain evaluation but not
    // parsing.
    for (const char* f : kFormulas) formulas.push_back(*quorvel::formulas::parse(f).formula);
    std::vector<std::pair<std::string, std::string>> names;  // field id, field name
    names.emplace_back(t.primary, t.primary_name);
    for (std::size_t k = 0; k < t.data_fields.size(); ++k)
        names.emplace_back(t.data_fields[k], "F" + std::to_string(k));
    const long total_pages = (total + 99) / 100;
    auto write_page = [&](long page) {
        json data = json::array();
        const auto& [start_at, start_id] = starts[static_cast<std::size_t>(page - 1)];
        db.run("page", {t.id, start_at, start_id}, [&](const Db::Row& row) {
            json values = json::parse(row(2));
            quorvel::formulas::Context context;
            // Formulas find their inputs by field name while records store them by id, hence the
            // pairs. A field the record has no value for is set to a blank value, not left out.
            for (const auto& [id, name] : names) {
                auto it = values.find(id);
                context.set(name, it == values.end() ? quorvel::formulas::Value()
                                                     : quorvel::formulas::from_json(*it));
            }
            json computed = json::object();
            for (std::size_t k = 0; k < formulas.size(); ++k)
                computed["Formula" + std::to_string(k)] =
                    to_json(quorvel::formulas::evaluate(formulas[k], context).value);
            const std::string created = iso_time(row(5)), updated = iso_time(row(6));
            auto primary = values.find(t.primary);
            const bool named = primary != values.end() && primary->is_string() &&
                               !primary->get_ref<const std::string&>().empty();
            // The members are evaluated from top to bottom, so "values" has to stay last: it moves
            // the record's values away, and "primary_value" still reads from them. A missing,
            // empty or non-text primary value gets the placeholder text.
            data.push_back({{"id", row(0)},
                            {"table_id", row(1)},
                            {"created_by", row(3) ? json(row(3)) : json(nullptr)},
                            {"updated_by", row(4) ? json(row(4)) : json(nullptr)},
                            {"created_at", created},
                            {"updated_at", updated},
                            {"primary_value", named ? *primary : json("未命名记录")},
                            {"computed_values", std::move(computed)},
                            {"values", std::move(values)}});
        });
        json reply = {{"code", 200},
                      {"data", std::move(data)},
                      {"message", message},
                      {"meta",
                       {{"pagination",
                         {{"page", page},
                          {"per_page", 100},
                          {"total", total},
                          {"total_pages", total_pages},
                          {"has_next", page < total_pages},
                          {"has_prev", page > 1}}}}},
                      {"success", true}};
        // For the same bytes as the server's reply: no indentation, characters beyond ASCII
        // written as escapes, and a line break at the end. The json type keeps its keys sorted, so
        // the order of the members above does not matter.
        return reply.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
    };
    double cpu = 0;
    std::size_t bytes = 0;
    for (long page = 1; page <= pages; ++page) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        // Adding up the sizes uses the result of each page, and a total of 0 is reported as a
        // failure below.
        bytes += write_page(page).size();
        cpu += thread_cpu_ms() - c0;
        b.page.ms.push_back(ms_since(t0));
    }
    b.cpu_ms_per_page = cpu / static_cast<double>(pages);
    if (bytes == 0) fail("baseline pages empty");
    // The newest records are linked later in the server's run, so the page read again and again
    // is page 500, whose 100 rows stay as the server read them.
    b.deep = std::min<long>(500, pages);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        b.deep_body = write_page(b.deep);
        b.repeated.ms.push_back(ms_since(t0));
    }
}

// The same rows the batch route writes, records and their history (whose CREATE snapshot the
// server leaves to the record), in prepared batches of 1,000, one transaction each, into copies
// of the two tables with their indexes.
void baseline_inserts(Db& db, const Table& t, long count, const std::string& user, Baseline& b) {
    // Parameter 5 fills both user columns and parameter 6 both times, so a new record has equal
    // creation and update times. The parameter lists below must keep this order.
    db.prepare("insert_record",
               "INSERT INTO bench_records (id, table_id, \"values\", is_deleted, created_by, "
               "updated_by, created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?6)");
    db.prepare("insert_history",
               "INSERT INTO bench_record_history (id, record_id, table_id, action, changed_by, "
               "changed_at, changes, "
               "snapshot) VALUES (?1, ?2, ?3, 'CREATE', ?4, ?5, NULL, NULL)");
    b.batches.count = count;
    for (long i = 0; i < count; i += 1000) {
        std::vector<json> values;
        // The values are made before the clock starts, as in batch_create. Writing them as JSON
        // text is inside the measured span, because the server has to do that too.
        for (long j = i; j < std::min(count, i + 1000); ++j) values.push_back(make_values(t, j));
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_ms();
        const std::string at = db_time_now();
        std::vector<std::vector<std::string>> records, history;
        for (const auto& v : values) {
            const std::string id = uuid4(), text = v.dump();
            records.push_back({id, t.id, text, db.false_text(), user, at});
            history.push_back({uuid4(), id, t.id, user, at});
        }
        // One transaction for the 1,000 records and their history, so the batch is made durable
        // once and not row by row.
        db.exec("BEGIN");
        db.run_many("insert_record", records);
        db.run_many("insert_history", history);
        db.exec("COMMIT");
        b.batches.ms.push_back(ms_since(t0));
        b.batches.cpu_ms += thread_cpu_ms() - c0;
    }
}

// The search as one SQL scan that counts the matches and returns the first 100, written two
// ways (a condition per field, and one pass over each record's members); the faster counts.
Search baseline_search(Db& db, const Table& t, const std::string& term, int runs) {
    std::string per_field, field_list;
    for (std::size_t k = 0; k < t.all_fields.size(); ++k) {
        // Formula fields are in the list as well, though their ids have no stored value. Looking
        // one up gives NULL, and NULL in a LIKE is no match.
        per_field += (k ? " OR " : "") + std::string("LOWER(") + db.json_text(t.all_fields[k]) +
                     ") LIKE ?2 ESCAPE '\\'";
        field_list += (k ? ", '" : "'") + t.all_fields[k] + "'";
    }
    const std::string one_pass = "EXISTS (SELECT 1 FROM " + db.json_members() +
                                 " AS e WHERE e.key IN (" + field_list +
                                 ") AND LOWER(e.value) LIKE ?2 ESCAPE '\\')";
    std::string pattern = "%";
    for (char c : term) {
        // The wildcards of LIKE and the escape character itself get a backslash, so the term is
        // looked for literally. With the lowering of letters, "text 42" becomes "%text 42%".
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    pattern += "%";
    Search best;
    for (const std::string& condition : {per_field, one_pass}) {
        const std::string name = "search" + std::to_string(++statements_made);
        // The window count covers all matches although only 100 rows are returned, because LIMIT
        // is applied after it. Each row carries the same total. Without a match no row arrives and
        // the total stays 0.
        db.prepare(
            name, "SELECT id, \"values\", COUNT(*) OVER () FROM records WHERE table_id = ?1 AND (" +
                      condition + ") LIMIT 100");
        std::vector<double> ms;
        long total = 0;
        for (int r = 0; r < runs; ++r) {
            const auto t0 = Clock::now();
            std::size_t decoded = 0;
            db.run(name, {t.id, pattern}, [&](const Db::Row& row) {
                decoded += json::parse(row(1)).size();
                total = std::atol(row(2));
            });
            ms.push_back(ms_since(t0));
        }
        // A median of 0 marks that nothing has been stored yet. After that the faster form
        // replaces the slower, so the server is held against the better of the two plans.
        if (best.median_ms == 0 || median(ms) < best.median_ms) best = {median(ms), total};
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Storage: the SQLite file after the batch creation, and a base's attachment listing

// The SQLite file as the server left it: its size (the write-ahead log checkpointed into it when
// it can be) and where its bytes go, per table and index, from SQLite's dbstat table.
struct FileSize {
    // False after a PostgreSQL run, where there is no such file; print then leaves the file's
    // lines out. page_bytes is the sum of the parts and the base of their percentages.
    bool measured = false;
    double file_bytes = 0, wal_bytes = 0, page_bytes = 0;
    std::vector<std::pair<std::string, double>> parts;  // name, bytes; largest first
};

FileSize sqlite_file(const fs::path& path) {
    FileSize f;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot open " + path.string());
    sqlite3_busy_timeout(db, 30000);
    // The log is copied into the file; when the server's readers keep it from being emptied, its
    // frames are all in the file already and it is not counted.
    sqlite3_stmt* st = nullptr;
    bool log_in_file = false;
    if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        log_in_file = sqlite3_column_int(st, 1) == sqlite3_column_int(st, 2);
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC",
                           -1, &st, nullptr) != SQLITE_OK)
        fail(std::string("dbstat: ") + sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) {
        const double bytes = sqlite3_column_double(st, 1);
        f.parts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), bytes);
        f.page_bytes += bytes;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::error_code ec;
    f.file_bytes = static_cast<double>(fs::file_size(path, ec));
    const auto wal = fs::file_size(fs::path(path.string() + "-wal"), ec);
    // The log counts as 0 when it is missing or when its content is already in the file. Otherwise
    // it is added to the size that print compares with the target.
    f.wal_bytes = ec || log_in_file ? 0 : static_cast<double>(wal);
    f.measured = true;
    return f;
}

// The total starts at -1, which no reply can give, so a listing that was not read cannot pass for
// an empty one.
struct Listing {
    long records = 0, total = -1;
    std::vector<double> ms;
};

struct Attachments {
    std::vector<Listing> listings;  // at 1,000 and at 50,000 records
};

constexpr int kListedAttachments = 20;

// A base of its own with one table (a primary text and an attachment field): 20 attachment rows
// (written straight into the database: the upload is not what is measured), held by the first
// 20 of 1,000 records created in batches; the base's attachment listing is read at 1,000 records
// and again after 49,000 more records without attachments.
Attachments attachment_listing(Identities& ids, int port, const Settings& s, int runs) {
    Http h(port);
    Attachments out;
    const std::string base =
        must(h, ids, Limit::None, "POST", "/api/bases", {{"name", "Files"}}, 0)["data"]["id"];
    const std::string table = must(h, ids, Limit::None, "POST", "/api/bases/" + base + "/tables",
                                   {{"name", "Files"}}, 0)["data"]["id"];
    const std::string field = must(h, ids, Limit::None, "POST", "/api/tables/" + table + "/fields",
                                   {{"name", "Files"}, {"type", "attachment"}}, 0)["data"]["id"];
    std::string primary;
    for (const auto& f :
         must(h, ids, Limit::None, "GET", "/api/tables/" + table + "/fields", nullptr, 0)["data"])
        if (f.value("is_primary", false)) primary = f["id"];
    // The block closes this extra connection before the records are created, so it is not open
    // while the server writes and is measured.
    std::vector<std::string> attachments;
    {
        std::unique_ptr<Db> db;
        if (s.postgres)
            db = std::make_unique<PostgresDb>(s.database_url);
        else
            db = std::make_unique<SqliteDb>(s.dir / "data" / "quorvel.db");
        db->prepare("attachment",
                    "INSERT INTO attachments (id, filename, original_name, file_size, mime_type, "
                    "storage_type, url, created_at) VALUES (?1, ?2, 'f.pdf', 1024, "
                    "'application/pdf', 'local', ?3, ?4)");
        for (int i = 0; i < kListedAttachments; ++i) {
            attachments.push_back(uuid4());
            const std::string name = "bench_" + std::to_string(i) + ".pdf";
            db->run("attachment", {attachments.back(), name, "/uploads/" + name, db_time_now()});
        }
    }
    auto create = [&](long from, long to) {
        for (long i = from; i < to; i += 1000) {
            json records = json::array();
            for (long j = i; j < std::min(to, i + 1000); ++j) {
                json values = {{primary, "File record " + std::to_string(j)}};
                // Only the first 20 records refer to an attachment, one each. The number found
                // must stay 20 while the table grows from 1,000 to 50,000 records, so the two
                // times differ by the records alone.
                if (j < kListedAttachments)
                    values[field] = json::array(
                        {{{"id", attachments[static_cast<std::size_t>(j)]}, {"name", "f.pdf"}}});
                records.push_back({{"values", values}});
            }
            const std::string body = json{{"records", records}}.dump();
            Reply r;
            // This base has the owner as its only member, so requests cannot be spread over other
            // users. headers does not hold an identity picked this way to its budget, and refused
            // batches are repeated until the server's window lets them in.
            while ((r = h.send("POST", "/api/tables/" + table + "/records/batch",
                               ids.headers(Limit::Write, 0), body))
                       .status == 429) {
            }
            if (r.status != 200)
                fail("batch create -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        }
    };
    auto list = [&](long records) {
        Listing l;
        l.records = records;
        const std::string path = "/api/attachments/bases/" + base + "?per_page=20";
        while (static_cast<int>(l.ms.size()) < runs) {
            Reply r = h.send("GET", path, ids.headers(Limit::Query, 0));
            if (r.status == 429) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            if (r.status != 200)
                fail("attachment listing -> " + std::to_string(r.status) + " " +
                     r.body.substr(0, 300));
            l.ms.push_back(r.ms);
            l.total = r.parsed()["meta"]["pagination"]["total"];
        }
        // A listing that misses attachments or finds too many would make its time meaningless, so
        // the run ends here.
        if (l.total != kListedAttachments)
            fail("the attachment listing found " + std::to_string(l.total) + " attachments");
        out.listings.push_back(l);
    };
    create(0, 1000);
    list(1000);
    create(1000, 50000);
    list(50000);
    return out;
}

// ---------------------------------------------------------------------------------------------
// One database: the three server runs, then the baseline

struct Options {
    // Defaults of a full run. main changes them from the command line, and --quick replaces
    // several at once.
    long records = 100000;
    double seconds = 4;
    int users = 400;
    int search_runs = 5;
    long rt_pages = 200;
    int lookup_pages = 20;
    // Only the batch creation, the file and the attachment listing, with the insert baseline.
    bool storage_only = false;
    bool postgres_only = false;  // skip the SQLite run (PostgreSQL only, from TEST_DATABASE_URL)
};

constexpr int kRepeatedPages = 400;
constexpr int kPagesAfterWrites = 200;

// One pass of pages_and_search against one server configuration. It is filled for production and
// again for the in-memory cache, so the two can be printed as rows of the same form.
struct ServerRun {
    Page cold, warm;
    RepeatedPage first, deep;  // page 1 and page 500 (or the last page), formula cache warm
    RepeatedPage deep_written;  // page 500 each time after a write elsewhere in the base
    std::vector<Load> loads;
    Search rare, broad;
    Memory memory;
    long refused = 0;
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

struct Figures {
    std::string database, program, load_before, load_after;
    Batches batches;
    ServerRun production, in_memory;
    double redis_rt = 0;
    Page plain_newest, lookup_newest;
    std::vector<Load> plain_loads, lookup_loads;
    Memory memory_after_lookups;
    Baseline baseline;
    std::vector<std::string> server_ends;
    double stalled_s = 0;
    FileSize file;
    Attachments attachments;
};

// A server that ends while it is measured is started again and the step repeated (at most
// twice); the report lists every such end.
class Steps {
  public:
    // Keeps references to the settings, the users and the list of server ends, so these must
    // outlive it. The destructor stops the server, also when an exception leaves the block.
    Steps(const Settings& s, Identities& ids, std::vector<std::string>& ends)
        : s_(s), ids_(ids), ends_(ends) {}
    ~Steps() { stop(q.child); }

    // The server running now. A restart replaces it and may change port and process id, so steps
    // must read both from here when they run and not keep copies from before.
    Quorvel q;

    void start(const std::string& config, const std::string& redis_url) {
        // The old server is stopped before the new one starts, as both use the same database. The
        // users get the new port, since renew connects by itself.
        stop(q.child);
        config_ = config;
        redis_url_ = redis_url;
        q = start_quorvel(s_, config, redis_url);
        ids_.port = q.port;
        // Only the testing configuration counts requests in its own memory and starts from zero.
        // In production the counts are in Redis, which goes on running, so the budgets here must
        // go on as well.
        if (config == "testing") ids_.fresh_limits();
    }

    // `repeatable`: the step may run again from its start after a restart.
    void run(const std::string& what, const std::function<void()>& step, bool repeatable = true) {
        for (int attempt = 0;; ++attempt) {
            try {
                step();
                return;
            } catch (const std::exception& e) {
                // A server that crashed may take a moment to be gone.
                for (int i = 0; i < 50 && running(q.child); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The error goes to the caller when the step must not run twice, when the server
                // is still alive (so a restart would not help), or on the third failed attempt.
                if (!repeatable || running(q.child) || attempt == 2) {
                    std::string text = e.what();
                    if (!running(q.child) && q.child.pid > 0)
                        text += "; the server had ended (" + how_it_ended(q.child) +
                                "), its output is in " + q.child.log.string();
                    throw std::runtime_error(text);
                }
                // How the server ended is noted before the restart, which replaces the child this
                // is read from.
                ends_.push_back(config_ + ", " + what + ": " + how_it_ended(q.child));
                progress("the server ended during " + what + " (" + how_it_ended(q.child) +
                         "); starting it again");
                start(config_, redis_url_);
            }
        }
    }

  private:
    const Settings& s_;
    Identities& ids_;
    std::vector<std::string>& ends_;
    std::string config_, redis_url_;
};

std::vector<Load> loads(Identities& ids, Steps& steps, const Table& t, long pages,
                        const Options& o) {
    std::vector<Load> out;
    // One connection comes first: print takes entry 0 as the base for the target at 16
    // connections.
    for (int c : {1, 16, 64}) {
        Load l;
        // The result is assigned only when load returns. An attempt cut short by a restart leaves
        // nothing behind in the figures.
        steps.run("pages from " + std::to_string(c) + " connections",
                  [&] { l = load(ids, steps.q.port, steps.q.child.pid, t, pages, c, o.seconds); });
        out.push_back(l);
        char line[200];
        std::snprintf(line, sizeof line,
                      "  %2d connections: %.0f pages/s, %.2f CPU ms/page (%ld refused, %ld failed)",
                      c, l.pages_per_s, l.cpu_ms_per_page, l.refused, l.failed);
        progress(line);
    }
    return out;
}

void pages_and_search(Identities& ids, Steps& steps, const Table& t, long pages, const Options& o,
                      ServerRun& run) {
    // The order matters: this pass must be the first to read these pages, since it fills the
    // formula cache that the next pass finds warm. A read of the table before it would make the
    // cold figures too good.
    progress("pages of 100 in order, formula cache cold");
    steps.run("pages in order",
              [&] { run.cold = read_pages(ids, steps.q.port, t, 1, pages, 1, &run.refused); });
    progress("pages of 100 in order, formula cache warm");
    steps.run("pages in order",
              [&] { run.warm = read_pages(ids, steps.q.port, t, 1, pages, 1, &run.refused); });
    const long deep = std::min<long>(500, pages);
    progress("page 1 and page " + std::to_string(deep) + ", each " +
             std::to_string(kRepeatedPages) + " times");
    steps.run("page 1 and a deep page", [&] {
        run.first = repeat_page(ids, steps.q.port, steps.q.child.pid, t, 1, kRepeatedPages);
        run.deep = repeat_page(ids, steps.q.port, steps.q.child.pid, t, deep, kRepeatedPages);
    });
    progress("page " + std::to_string(deep) + " after writes elsewhere in the base");
    steps.run("a deep page after writes", [&] {
        run.deep_written =
            after_writes(ids, steps.q.port, steps.q.child.pid, t, deep, kPagesAfterWrites);
    });
    progress("pages from 1, 16 and 64 connections");
    run.loads = loads(ids, steps, t, pages, o);
    progress("search");
    steps.run("search", [&] {
        run.rare = search(ids, steps.q.port, t, kRareTerm, o.search_runs);
        run.broad = search(ids, steps.q.port, t, kBroadTerm, o.search_runs);
    });
}

// The insert baseline on its own, into copies of the records and history tables.
void insert_baseline(const Settings& s, const Table& t, const Options& o, Figures& f) {
    progress("baseline inserts in-process, directly on the database");
    std::unique_ptr<Db> db;
    if (s.postgres) {
        db = std::make_unique<PostgresDb>(s.database_url);
        db->exec("CREATE TABLE bench_records (LIKE records INCLUDING ALL)");
        db->exec("CREATE TABLE bench_record_history (LIKE record_history INCLUDING ALL)");
    } else {
        auto sqlite = std::make_unique<SqliteDb>(s.dir / "data" / "quorvel.db");
        // Each table is copied under the name the insert statements expect, table first and then
        // its indexes, so the baseline pays for index upkeep as the server does.
        for (const auto& [table, copy] :
             {std::pair{"records", "bench_records"}, {"record_history", "bench_record_history"}})
            for (const auto& ddl : sqlite->copy_ddl(table, copy)) sqlite->exec(ddl);
        db = std::move(sqlite);
    }
    baseline_inserts(*db, t, o.records, uuid4(), f.baseline);
    db->exec("DROP TABLE bench_record_history");
    db->exec("DROP TABLE bench_records");
}

Figures run_database(const Settings& s, const Options& o, const std::string& label) {
    Figures f;
    f.database = label;
    f.program = s.binary.string();
    f.load_before = load_average();
    // Rounded up, so a last page with fewer than 100 records counts: 250 records make 3 pages.
    const long pages = (o.records + 99) / 100;
    RedisServer redis = start_redis(s.dir / "redis");
    const std::string redis_url = "redis://127.0.0.1:" + std::to_string(redis.port) + "/0";
    // Declared before the try block, so it outlives the Steps inside that refers to it.
    Identities ids;
    try {
        Steps steps(s, ids, f.server_ends);
        progress(label + ": quorvel in production with redis-server on port " +
                 std::to_string(redis.port));
        steps.start("production", redis_url);
        progress("signing up " + std::to_string(o.users) + " users");
        steps.run("sign-up",
                  [&] { sign_up(ids, o.users, steps.q.port, std::to_string(::getpid())); });
        progress("base, members and table");
        Table t;
        // Not repeatable: a second run after a crash would leave a half-made base behind and start
        // another. The same holds for the batch creation, where the records already stored would
        // be created again.
        steps.run(
            "making the table", [&] { t = make_table(ids, steps.q.port); }, false);
        progress("batch create of " + std::to_string(o.records) + " records");
        steps.run(
            "batch create",
            [&] {
                // The CPU time is taken around the whole creation and not per batch, so work the
                // server does between batches and for refused ones is included.
                const double cpu0 = cpu_ms(steps.q.child.pid);
                f.batches = batch_create(ids, steps.q.port, t, o.records);
                f.batches.cpu_ms = cpu_ms(steps.q.child.pid) - cpu0;
            },
            false);
        if (!s.postgres) {
            progress("the SQLite file: size and dbstat");
            // Measured right after the batch creation, before the attachment listing adds 50,000
            // records of its own to the same file.
            f.file = sqlite_file(s.dir / "data" / "quorvel.db");
        }
        progress("a base's attachment listing at 1,000 and 50,000 records");
        steps.run(
            "attachment listing",
            [&] { f.attachments = attachment_listing(ids, steps.q.port, s, o.search_runs * 4); },
            false);
        if (o.storage_only) {
            // Server and Redis are stopped before the baseline, so it has the machine and the
            // database to itself, as in the full run below.
            stop(steps.q.child);
            stop(redis.child);
            insert_baseline(s, t, o, f);
            return f;
        }
        pages_and_search(ids, steps, t, pages, o, f.production);
        progress("Redis round trips per page");
        steps.run("Redis round trips", [&] {
            f.redis_rt =
                redis_round_trips(ids, steps.q.port, redis.port, t, std::min(pages, o.rt_pages));
        });
        // Read while this server is still running; the start of the next one ends it.
        f.production.memory = memory_of(steps.q.child.pid);

        progress(label + ": quorvel in the testing configuration, in-memory cache, no Redis");
        // The address names a port that was free when asked for, so no Redis of this benchmark
        // answers there. The database is the same, so the records need not be created again.
        steps.start("testing", "redis://127.0.0.1:" + std::to_string(free_port()) + "/0");
        pages_and_search(ids, steps, t, pages, o, f.in_memory);
        f.in_memory.memory = memory_of(steps.q.child.pid);

        progress(label +
                 ": quorvel in production again; the newest pages, then with lookups and a link");
        steps.start("production", redis_url);
        const long newest = std::min<long>(o.lookup_pages, pages);
        long refused = 0;
        steps.run("the newest pages", [&] {
            // An unmeasured pass over the newest pages fills the caches of the server just
            // started. The second call keeps its times, three rounds of them, and the pass with
            // lookups further down does the same, so both are compared warm.
            read_pages(ids, steps.q.port, t, 1, newest, 1, &refused);
            f.plain_newest = read_pages(ids, steps.q.port, t, 1, newest, 3, &refused);
        });
        f.plain_loads = loads(ids, steps, t, newest, o);
        // A 200-record source table, a two-way link from every record of the newest pages to
        // one of its records, a sum over the source table and a count of the source records
        // linked to the current record.
        std::string source, price, link_field, inverse;
        json source_ids;
        std::vector<std::string> record_ids;
        steps.run(
            "making the source table and the link",
            [&] {
                Http h(steps.q.port);
                source = must(h, ids, Limit::None, "POST", "/api/bases/" + t.base + "/tables",
                              {{"name", "Items"}}, 0)["data"]["id"];
                price = must(h, ids, Limit::None, "POST", "/api/tables/" + source + "/fields",
                             {{"name", "Price"}, {"type", "number"}}, 0)["data"]["id"];
                json items = json::array();
                // Prices run from 0 to 49 and repeat four times over the 200 records.
                for (int j = 0; j < 200; ++j) items.push_back({{"values", {{price, j % 50}}}});
                source_ids =
                    must(h, ids, Limit::Write, "POST", "/api/tables/" + source + "/records/batch",
                         {{"records", items}}, 0)["data"]["record_ids"];
                const json link = must(h, ids, Limit::None, "POST", "/api/fields/link",
                                       {{"table_id", t.id},
                                        {"target_table_id", source},
                                        {"relationship_type", "many_to_many"}},
                                       0)["data"];
                link_field = link["field"]["id"];
                inverse = link["inverse_field"]["id"];
                for (long page = 1; page <= newest; ++page) {
                    // Collects the ids of the records on the newest pages, which are the ones to
                    // be linked. They are gathered before any link exists, from the pages that are
                    // measured again later.
                    const json listed = must(h, ids, Limit::Query, "GET", page_path(t, page));
                    for (const auto& r : listed["data"]) record_ids.push_back(r["id"]);
                }
            },
            false);
        // May be repeated after a restart, unlike the steps around it: each call sends a record's
        // full list of targets, so running it again asks for the same links.
        steps.run("linking the newest records", [&] {
            parallel(
                16, static_cast<long>(record_ids.size()),
                [&](Http& c, long i) {
                    must(c, ids, Limit::None, "PUT",
                         "/api/records/" + record_ids[static_cast<std::size_t>(i)] + "/links/" +
                             link_field,
                         {{"target_record_ids",
                           {source_ids[static_cast<std::size_t>(i) % source_ids.size()]}}});
                },
                steps.q.port);
        });
        steps.run(
            "adding the lookup fields",
            [&] {
                Http owner(steps.q.port);
                // The sum has no filter and so takes in the whole source table for each record.
                // The count below keeps only source records whose inverse link field holds the
                // current record, which makes its result differ from record to record.
                must(owner, ids, Limit::None, "POST", "/api/tables/" + t.id + "/fields/lookup",
                     {{"name", "Total"},
                      {"config",
                       {{"sourceTableId", source},
                        {"targetFieldId", price},
                        {"aggregationType", "sum"}}}},
                     0);
                must(owner, ids, Limit::None, "POST", "/api/tables/" + t.id + "/fields/lookup",
                     {{"name", "Linked"},
                      {"config",
                       {{"sourceTableId", source},
                        {"targetFieldId", price},
                        {"aggregationType", "count"},
                        {"filterConditions",
                         {{{"fieldId", inverse},
                           {"operator", "equal"},
                           {"valueType", "current_record"}}}}}}},
                     0);
            },
            false);
        steps.run("the newest pages", [&] {
            read_pages(ids, steps.q.port, t, 1, newest, 1, &refused);
            f.lookup_newest = read_pages(ids, steps.q.port, t, 1, newest, 3, &refused);
        });
        f.lookup_loads = loads(ids, steps, t, newest, o);
        f.memory_after_lookups = memory_of(steps.q.child.pid);
        f.production.refused += refused;
        // From here on the baseline runs alone. The load average is read before it begins, so that
        // figure tells about the server runs.
        stop(steps.q.child);
        stop(redis.child);
        f.stalled_s = ids.stalled_s;
        f.load_after = load_average();

        progress(label + ": baseline in-process, directly on the database");
        std::unique_ptr<Db> db;
        if (s.postgres) {
            db = std::make_unique<PostgresDb>(s.database_url);
            db->exec("CREATE TABLE bench_records (LIKE records INCLUDING ALL)");
            db->exec("CREATE TABLE bench_record_history (LIKE record_history INCLUDING ALL)");
            // LIKE ... INCLUDING ALL copies indexes and defaults but not foreign keys. The one on
            // the table is added by hand, so each inserted row pays for that check.
            for (const char* copy : {"bench_records", "bench_record_history"})
                db->exec(std::string("ALTER TABLE ") + copy +
                         " ADD FOREIGN KEY (table_id) REFERENCES tables (id) ON DELETE CASCADE");
        } else {
            auto sqlite = std::make_unique<SqliteDb>(s.dir / "data" / "quorvel.db");
            for (const auto& [table, copy] : {std::pair{"records", "bench_records"},
                                              {"record_history", "bench_record_history"}})
                for (const auto& ddl : sqlite->copy_ddl(table, copy)) sqlite->exec(ddl);
            db = std::move(sqlite);
        }
        std::string message = "fetch_success";
        try {
            // The server's message text is taken over so that the replies can be equal to the
            // byte. If the reply cannot be parsed, the text above stays.
            message = json::parse(f.production.first.body)["message"];
        } catch (const std::exception&) {
        }
        // The pages and searches read the real records table, and the inserts go to the copies.
        // The table therefore still has o.records rows, the total that the baseline writes into
        // its replies.
        baseline_pages(*db, t, pages, o.records, message, kRepeatedPages, f.baseline);
        f.baseline.rare = baseline_search(*db, t, kRareTerm, o.search_runs);
        f.baseline.broad = baseline_search(*db, t, kBroadTerm, o.search_runs);
        baseline_inserts(*db, t, o.records, uuid4(), f.baseline);
        db->exec("DROP TABLE bench_record_history");
        db->exec("DROP TABLE bench_records");
    } catch (...) {
        // Steps lives inside the try block, so its destructor has already stopped the server when
        // this runs. What is left is Redis.
        stop(redis.child);
        throw;
    }
    return f;
}

// ---------------------------------------------------------------------------------------------
// The report

struct Line {
    // One row of the report, kept as finished text. The rows are collected first and printed
    // together once all figures are worked out.
    std::string label, value, baseline, target;
    int met = -1;  // 1 met, 0 not met, -1 no target
};

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

void print(const Figures& f, const Options& o) {
    std::vector<Line> lines;
    bool skip = false;  // the figures a storage-only run did not measure
    // Adds a row unless `skip` is set. A target passed as a bool becomes 1 or 0; rows without a
    // target keep -1 and get no verdict.
    auto add = [&](std::string label, std::string value, std::string baseline = "",
                   std::string target = "", int met = -1) {
        if (skip) return;
        lines.push_back(
            {std::move(label), std::move(value), std::move(baseline), std::move(target), met});
    };
    const Baseline& b = f.baseline;
    const double bpage = b.page.median();

    auto rate = [](const Batches& x, std::size_t from, std::size_t n) {
        double ms = 0;
        long recs = 0;
        for (std::size_t i = from; i < from + n && i < x.ms.size(); ++i) {
            ms += x.ms[i];
            // The last batch may be short: with 2,500 records batch 2 holds min(1000, 2500 - 2000)
            // = 500. Counting it as 1,000 would overstate the rate.
            recs += std::min<long>(1000, x.count - static_cast<long>(i) * 1000);
        }
        return ms > 0 ? static_cast<double>(recs) * 1000 / ms : 0;
    };
    // First and last are each a tenth of the batches, at least 1 and at most 10. 100,000 records
    // compare 10,000 with 10,000, and 10,000 records compare 1,000 with 1,000.
    const std::size_t nb = f.batches.ms.size(),
                      part = std::max<std::size_t>(1, std::min<std::size_t>(10, nb / 10));
    const double create = rate(f.batches, 0, nb), bcreate = rate(b.batches, 0, b.batches.ms.size());
    const double first = rate(f.batches, 0, part), last = rate(f.batches, nb - part, part);
    const std::string part_label = std::to_string(part * 1000);
    const bool sqlite = !f.file.parts.empty() || f.database == "SQLite";
    add("batch create over HTTP, batches of 1,000: records/s", fmt("%.0f", create),
        fmt("%.0f", bcreate), ">= 60% of baseline: " + fmt("%.0f", bcreate * 0.6),
        create >= bcreate * 0.6);
    if (sqlite)
        add("batch create over HTTP, batches of 1,000 (SQLite): records/s", fmt("%.0f", create), "",
            ">= 20000", create >= 20000);
    add("batch create: CPU ms per 1,000 records (server / baseline thread)",
        fmt("%.1f", f.batches.cpu_ms * 1000 / static_cast<double>(std::max(1L, f.batches.count))),
        fmt("%.1f", b.batches.cpu_ms * 1000 / static_cast<double>(std::max(1L, b.batches.count))));
    add("batch create, first " + part_label + ", records/s", fmt("%.0f", first),
        fmt("%.0f", rate(b.batches, 0, part)));
    add("batch create, last " + part_label + ", records/s", fmt("%.0f", last),
        fmt("%.0f", rate(b.batches, b.batches.ms.size() - part, part)),
        "time <= 1.5x the first: " + fmt("%.0f", first / 1.5), last >= first / 1.5);
    if (f.file.measured) {
        // 372 MB for 100,000 records before the file was made compact.
        const double before = 372e6 * static_cast<double>(o.records) / 100000;
        const double size = f.file.file_bytes + f.file.wal_bytes;
        add("SQLite file after the batch create (with " + fmt("%.1f MB", f.file.wal_bytes / 1e6) +
                " of log not yet in it)",
            fmt("%.1f MB", size / 1e6), "",
            "<= half of " + fmt("%.0f MB", before / 1e6) + ": " + fmt("%.0f MB", before / 2e6),
            size <= before / 2);
        add("SQLite file: bytes per record", fmt("%.0f", size / static_cast<double>(o.records)));
    }
    const auto& listings = f.attachments.listings;
    for (const Listing& l : listings) {
        // Tells the first listing from later ones by address, which works because the loop goes
        // over references and not copies. The first is the yardstick and has no target itself.
        const bool big = &l != &listings.front();
        add("a base's attachment listing (" + std::to_string(l.total) + " found), " +
                std::to_string(l.records) + " records: median",
            fmt("%.2f ms", median(l.ms)), "",
            big ? "<= 2x at " + std::to_string(listings.front().records) + ": " +
                      fmt("%.2f ms", 2 * median(listings.front().ms))
                : "",
            big ? median(l.ms) <= 2 * median(listings.front().ms) : -1);
    }
    // From here on add drops its rows after a storage-only run. The code below still runs on empty
    // figures, which is why medians of nothing give 0 and the ratio has a lower bound for its
    // divisor.
    skip = o.storage_only;

    auto page_lines = [&](const std::string& tag, const ServerRun& r) {
        for (const auto& [name, p] :
             {std::pair<const char*, const Page*>{"cold", &r.cold}, {"warm", &r.warm}}) {
            add(tag + "page of 100, 1 client, formula cache " + name + ": median",
                fmt("%.2f ms", p->median()), fmt("%.2f ms", bpage),
                "<= 3x baseline: " + fmt("%.2f ms", 3 * bpage), p->median() <= 3 * bpage);
            add(tag + "page of 100, 1 client, formula cache " + name + ": p95",
                fmt("%.2f ms", p->p95()), fmt("%.2f ms", b.page.p95()));
        }
        // Without repeated reads there are no reply bodies either, and comparing two empty ones
        // would report "same".
        if (!r.first.p.ms.empty()) {
            const double med = r.first.p.median(), base = b.repeated.median();
            // Two conditions in one row: the printed limit is the smaller of twice the baseline
            // and 2 ms. With a baseline of 0.7 ms it is 1.40 ms, with 1.5 ms it is 2.00 ms.
            add(tag + "page 1 of 100, 1 client, repeated: median", fmt("%.2f ms", med),
                fmt("%.2f ms", base),
                "<= 2x baseline and < 2 ms: " + fmt("%.2f ms", std::min(2 * base, 2.0)),
                med <= 2 * base && med < 2.0);
            add(tag + "page 1 of 100, 1 client, repeated: p95", fmt("%.2f ms", r.first.p.p95()),
                fmt("%.2f ms", b.repeated.p95()));
            add(tag + "page 1: server CPU ms per page", fmt("%.2f", r.first.cpu_ms));
            const std::string deep = "page " + std::to_string(r.deep.page);
            add(tag + deep + " of 100, 1 client, repeated: median",
                fmt("%.2f ms", r.deep.p.median()));
            add(tag + deep + ": server CPU ms per page", fmt("%.2f", r.deep.cpu_ms), "",
                "<= 1.5x page 1: " + fmt("%.2f", 1.5 * r.first.cpu_ms),
                r.deep.cpu_ms <= 1.5 * r.first.cpu_ms);
            add(tag + deep + " after a write elsewhere: median",
                fmt("%.2f ms", r.deep_written.p.median()));
            add(tag + deep + " after a write elsewhere: server CPU ms per page",
                fmt("%.2f", r.deep_written.cpu_ms), "",
                "<= 1.5x page 1: " + fmt("%.2f", 1.5 * r.first.cpu_ms),
                r.deep_written.cpu_ms <= 1.5 * r.first.cpu_ms);
            // The newest records are linked later in the run, so the reply compared is that of
            // page 500, whose rows stay as they were.
            const std::string& server_body = r.deep.body;
            const std::string& baseline_body = b.deep_body;
            if (server_body != baseline_body) {
                std::size_t at = 0;
                // Finds the first differing byte. The excerpt starts up to 60 bytes before it and
                // is at most 160 long, so the field concerned can be seen. A difference is shown
                // in the report but carries no target.
                while (at < server_body.size() && at < baseline_body.size() &&
                       server_body[at] == baseline_body[at])
                    ++at;
                const std::size_t from = at > 60 ? at - 60 : 0;
                std::fprintf(stderr,
                             "%s%s: the replies differ from byte %zu:\n  server:   %s\n  "
                             "baseline: %s\n",
                             tag.c_str(), deep.c_str(), at, server_body.substr(from, 160).c_str(),
                             baseline_body.substr(from, 160).c_str());
            }
            add(tag + deep + " reply: the baseline's reply bytes",
                server_body == baseline_body
                    ? "same"
                    : "differ (" + std::to_string(server_body.size()) + " / " +
                          std::to_string(baseline_body.size()) + " bytes)");
        }
        // The rate at one connection, from the first load level. The target at 16 connections is
        // six times this value.
        const double one = r.loads.empty() ? 0 : r.loads[0].pages_per_s;
        for (const Load& l : r.loads) {
            if (l.connections == 16)
                add(tag + "pages/s, 16 connections", fmt("%.0f", l.pages_per_s), "",
                    ">= 6x 1 connection: " + fmt("%.0f", 6 * one), l.pages_per_s >= 6 * one);
            else
                add(tag + "pages/s, " + std::to_string(l.connections) +
                        (l.connections == 1 ? " connection" : " connections"),
                    fmt("%.0f", l.pages_per_s));
            add(tag + "server CPU ms per page, " + std::to_string(l.connections) + " conn.",
                fmt("%.2f", l.cpu_ms_per_page), fmt("%.2f", b.cpu_ms_per_page),
                "<= 2x baseline: " + fmt("%.2f", 2 * b.cpu_ms_per_page),
                l.cpu_ms_per_page <= 2 * b.cpu_ms_per_page);
        }
        for (const auto& [term, s, bs] :
             {std::tuple{kRareTerm, &r.rare, &b.rare}, {kBroadTerm, &r.broad, &b.broad}})
            add(tag + "search \"" + std::string(term) + "\" (" + std::to_string(s->total) +
                    " found): median",
                fmt("%.1f ms", s->median_ms),
                fmt("%.1f ms", bs->median_ms) + " (" + std::to_string(bs->total) + ")",
                "<= 3x baseline: " + fmt("%.1f ms", 3 * bs->median_ms),
                s->median_ms <= 3 * bs->median_ms);
        add(tag + "resident memory after the run",
            fmt("%.0f MB", static_cast<double>(r.memory.rss_kb) / 1024), "",
            "< 300 MB" + std::string(o.records == 100000 ? "" : " (at 100,000 records)"),
            r.memory.rss_kb < 300 * 1024);
        add(tag + "anonymous memory after the run",
            fmt("%.0f MB", static_cast<double>(r.memory.anon_kb) / 1024));
    };
    page_lines("", f.production);
    // The limit is a little above 2 so that a figure printed as 2.00 counts as met. The idle
    // traffic taken off is an estimate and can leave a small remainder.
    add("Redis round trips per signed-in page GET", fmt("%.2f", f.redis_rt), "", "<= 2",
        f.redis_rt <= 2.005);

    // The newest pages are read in three rounds, so a third of the samples is the number of pages.
    // 20 pages give 60 samples.
    const std::string newest = "newest " + std::to_string(f.plain_newest.ms.size() / 3) + " pages";
    add(newest + ", plain: median", fmt("%.2f ms", f.plain_newest.median()));
    add(newest + ", plain: p95", fmt("%.2f ms", f.plain_newest.p95()));
    add(newest + ", 2 lookups + two-way link: median", fmt("%.2f ms", f.lookup_newest.median()), "",
        "<= 2x plain: " + fmt("%.2f ms", 2 * f.plain_newest.median()),
        f.lookup_newest.median() <= 2 * f.plain_newest.median());
    add(newest + ", 2 lookups + two-way link: p95", fmt("%.2f ms", f.lookup_newest.p95()));
    add(newest + ", lookups/plain median ratio",
        fmt("%.2f", f.lookup_newest.median() / std::max(1e-9, f.plain_newest.median())));
    for (std::size_t i = 0; i < f.plain_loads.size() && i < f.lookup_loads.size(); ++i) {
        // Entries with the same index belong to the same number of connections, since loads goes
        // through its levels in a fixed order.
        const Load &p = f.plain_loads[i], &l = f.lookup_loads[i];
        const std::string c = std::to_string(p.connections) + " conn.";
        add(newest + ", pages/s, " + c + ", plain / lookups",
            fmt("%.0f", p.pages_per_s) + " / " + fmt("%.0f", l.pages_per_s), "",
            "lookups >= plain / 2", l.pages_per_s * 2 >= p.pages_per_s);
        add(newest + ", CPU ms/page, " + c + ", plain / lookups",
            fmt("%.2f", p.cpu_ms_per_page) + " / " + fmt("%.2f", l.cpu_ms_per_page));
    }
    add("resident / anonymous memory after the lookup pages",
        fmt("%.0f MB", static_cast<double>(f.memory_after_lookups.rss_kb) / 1024) + " / " +
            fmt("%.0f MB", static_cast<double>(f.memory_after_lookups.anon_kb) / 1024));
    page_lines("[in-memory] ", f.in_memory);

    long refused = f.production.refused + f.in_memory.refused + f.batches.refused;
    for (const auto* ls :
         {&f.production.loads, &f.in_memory.loads, &f.plain_loads, &f.lookup_loads})
        for (const Load& l : *ls) refused += l.refused;
    long failed = 0;
    for (const auto* ls :
         {&f.production.loads, &f.in_memory.loads, &f.plain_loads, &f.lookup_loads})
        for (const Load& l : *ls) failed += l.failed;

    std::printf(
        "\n%s: %ld records, 20 fields (3 formulas), pages of 100; %s in production with its own "
        "redis-server, %d users, %.0f s per load level; [in-memory]: testing configuration, "
        "in-memory "
        "cache, no Redis\n",
        f.database.c_str(), o.records, f.program.c_str(), o.users, o.seconds);
    std::printf("%-72s %16s %18s  %-30s %s\n", "figure", "server", "baseline", "target", "");
    for (const Line& l : lines)
        std::printf("%-72s %16s %18s  %-30s %s\n", l.label.c_str(), l.value.c_str(),
                    l.baseline.c_str(), l.target.c_str(),
                    l.met < 0 ? ""
                    : l.met   ? "met"
                              : "NOT MET");
    if (f.file.measured) {
        std::printf("SQLite file after the batch create, by table and index (dbstat):\n");
        // Tables and indexes below a thousandth of all bytes are added up in one line, so the long
        // tail of small ones does not fill the report.
        double rest = 0;
        for (const auto& [name, bytes] : f.file.parts)
            if (bytes < f.file.page_bytes / 1000)
                rest += bytes;
            else
                std::printf("  %-44s %9.1f MB  %5.1f %%\n", name.c_str(), bytes / 1e6,
                            100 * bytes / std::max(1.0, f.file.page_bytes));
        std::printf("  %-44s %9.1f MB  %5.1f %%\n", "(each of the rest under 0.1 %)", rest / 1e6,
                    100 * rest / std::max(1.0, f.file.page_bytes));
        std::printf("  %-44s %9.1f MB\n", "all pages", f.file.page_bytes / 1e6);
    }
    std::printf(
        "machine: %u cores, load average (1 / 5 min) %s at the start, %s after the server "
        "runs\n",
        std::thread::hardware_concurrency(), f.load_before.c_str(), f.load_after.c_str());
    for (const auto& end : f.server_ends)
        std::printf("the server ended and was started again, the step repeated: %s\n", end.c_str());
    std::printf(
        "429 replies: %ld; other failed pages: %ld; waits for a user with budget left: %.1f s\n",
        refused, failed, f.stalled_s);
    std::fflush(stdout);
}

// A fresh database on the PostgreSQL server of `url`, dropped again by `drop_database`.
std::string create_database(const std::string& url, const std::string& name) {
    PostgresDb admin(url);
    admin.exec("CREATE DATABASE " + name);
    // Puts the new name in place of what follows the last slash, so the URL must end in a database
    // name; options behind that name are not carried over. The name goes into the SQL without
    // quotes and must be a plain lower-case identifier.
    return url.substr(0, url.rfind('/') + 1) + name;
}
void drop_database(const std::string& url, const std::string& name) {
    PostgresDb admin(url);
    // A database cannot be dropped while others are connected to it. FORCE ends such connections,
    // for instance those left by a run that failed half way.
    admin.exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a server that has just ended would otherwise kill this process with SIGPIPE. With
    // the signal ignored the write returns an error, and Steps::run can restart the server.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    bool records_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return option_value(argc, argv, i); };
        if (a == "--storage-only") {
            o.storage_only = true;
        } else if (a == "--postgres-only") {
            o.postgres_only = true;
        } else if (a == "--quick") {
            // A number of records given earlier is kept, and one given later replaces this.
            // Duration and users are simply overwritten, so those options take effect when they
            // come after --quick.
            if (!records_given) o.records = 10000;
            o.seconds = 2;
            o.users = 100;
            o.search_runs = 3;
            o.rt_pages = 100;
        } else if (a == "--records") {
            o.records = std::atol(value().c_str());
            records_given = true;
        } else if (a == "--duration") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--users") {
            o.users = std::atoi(value().c_str());
        } else if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0]))) {
            o.records = std::atol(a.c_str());
            records_given = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [records] [--records N] [--quick] [--duration seconds] [--users N] "
                "[--storage-only] [--postgres-only]\n",
                argv[0]);
            return 2;
        }
    }
    // 100 records fill one page, which the page checks expect, and a second user is needed for
    // there to be anyone to invite.
    if (o.records < 100 || o.users < 2) {
        std::fprintf(stderr, "at least 100 records and 2 users\n");
        return 2;
    }
    const fs::path binary = program();
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", binary.c_str());
        return 2;
    }
    std::vector<Figures> figures;
    // Stays 0 to the end: a target that is not met shows in the report but does not change the
    // exit status. Bad arguments give 2 and a failed run gives 1.
    int status = 0;
    // The process id in the name keeps the files of benchmarks running side by side apart. Each
    // database gets its own folder below it.
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-records-" + std::to_string(::getpid()));
    try {
        const char* pg = std::getenv("TEST_DATABASE_URL");
        if (o.postgres_only && !(pg && std::string(pg).rfind("postgres", 0) == 0)) {
            std::fprintf(stderr, "--postgres-only needs TEST_DATABASE_URL\n");
            return 2;
        }
        if (!o.postgres_only) {
            Settings sqlite;
            sqlite.binary = binary;
            sqlite.dir = root / "sqlite";
            fs::create_directories(sqlite.dir);
            figures.push_back(run_database(sqlite, o, "SQLite"));
            // Printed at once, so the SQLite report is out even if the PostgreSQL run fails
            // afterwards.
            print(figures.back(), o);
        }
        if (pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_" + std::to_string(::getpid());
            Settings postgres;
            postgres.binary = binary;
            postgres.dir = root / "postgres";
            postgres.postgres = true;
            postgres.database_url = create_database(pg, name);
            fs::create_directories(postgres.dir);
            // The database lives on a server that outlasts this program, so it is dropped on
            // failure as well. By then run_database has returned or thrown, and its connections
            // and the server it started are gone.
            try {
                figures.push_back(run_database(postgres, o, "PostgreSQL"));
            } catch (...) {
                drop_database(pg, name);
                throw;
            }
            drop_database(pg, name);
            print(figures.back(), o);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), root.c_str());
        return 1;
    }
    // Reached after success only; a failure returns earlier and leaves the files, with the
    // server's output, for a look. An error while deleting is ignored, since the figures are
    // already printed.
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
