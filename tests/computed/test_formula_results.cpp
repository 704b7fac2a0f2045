// Formula results of a page of records: the cache keys, what is stored, what a cached entry
// changes, and the cache round trips of a page, on the in-memory cache and on a redis-server of
// the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "cache/cache.h"
#include "cache/redis.h"
#include "computed/formula_service.h"
#include "formulas/formula.h"
#include "support/harness.h"

using namespace quorvel;
using namespace quorvel::testing;
using computed::FormulaService;

namespace {

// The key as the formula language writes the canonical text of {context, formula}.
std::string reference_key(const std::string& formula, const json& context) {
    formulas::Object members;
    for (const auto& [name, value] : context.items())
        members.emplace_back(name, formulas::from_json(value));
    const std::string text =
        "{\"context\": " + formulas::to_json_text(formulas::Value::object(members), true) +
        ", \"formula\": " + formulas::to_json_text(formulas::Value::text(formula), false) + "}";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string key = "formula:";
    for (unsigned i = 0; i < len; ++i) {
        static const char* hex = "0123456789abcdef";
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 15];
    }
    return key;
}

// The serialised result of evaluating afresh, without any cache, and whether it succeeded.
std::pair<json, bool> reference_result(const std::string& formula, const json& context) {
    auto parsed = formulas::parse(formula);
    if (!parsed.ok()) return {"#ERROR: " + parsed.error, false};
    auto r = formulas::evaluate(*parsed.formula, formulas::Context::from_json(context));
    if (!r.ok()) return {"#ERROR: " + r.failure->text(), false};
    return {FormulaService::serialize_result(r.value), true};
}

// A table's fields (rows as the routes load them) and records over them.
struct Table {
    std::vector<json> all, formulas;

    Table& field(const std::string& id, const std::string& name) {
        all.push_back({{"id", id}, {"name", name}, {"type", "single_line_text"}});
        return *this;
    }
    Table& formula(const std::string& name, const std::string& text) {
        const std::string id = "fx" + std::to_string(formulas.size());
        formulas.push_back(
            {{"id", id}, {"name", name}, {"type", "formula"}, {"config", {{"formula", text}}}});
        all.push_back(formulas.back());
        return *this;
    }
    std::vector<json> compute(const std::vector<json>& records) const {
        std::vector<const json*> values;
        for (const auto& r : records) values.push_back(&r);
        return FormulaService::compute_records_formulas(values, formulas, all);
    }
    // The name-keyed context of a record's values.
    json context(const json& values) const {
        json out = json::object();
        for (const auto& [id, value] : values.items())
            for (const auto& f : all)
                if (f["id"] == id && !f["name"].get<std::string>().empty()) out[f["name"]] = value;
        return out;
    }
};

// A redis-server of this test's own on a free port, so that its counters see only this test.
class OwnRedis {
  public:
    OwnRedis() : port_(free_port()) {
        const std::string cmd = "redis-server --port " + std::to_string(port_) +
                                " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes"
                                " --pidfile " +
                                pidfile() + " --dir " + dir_.path() + " --logfile " + dir_.path() +
                                "/redis.log >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        for (int i = 0; i < 100 && !up_; ++i) {
            up_ = cache::RedisClient(url()).ping();
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OwnRedis() {
        std::ifstream in(pidfile());
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    bool up() const { return up_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  private:
    std::string pidfile() const { return dir_.path() + "/redis.pid"; }
    TempDir dir_;
    int port_;
    bool up_ = false;
};

OwnRedis& own_redis() {
    static OwnRedis redis;
    return redis;
}

// Each test runs on the in-memory cache and on Redis; the process-wide cache is put back after.
class FormulaResults : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (std::string(GetParam()) == "redis") {
            if (!own_redis().up()) GTEST_SKIP() << "redis-server did not start";
            cache::set_cache(cache::make_redis_cache(own_redis().url(), 300));
        } else {
            cache::set_cache(cache::make_memory_cache(300));
        }
        cache::cache().clear();
    }
    void TearDown() override { cache::set_cache(cache::make_memory_cache(300)); }
    bool on_redis() const { return std::string(GetParam()) == "redis"; }
};

INSTANTIATE_TEST_SUITE_P(Caches, FormulaResults, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(FormulaResults, KeysAndResultsOfTrickyValues) {
    const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
    const std::vector<json> tricky = {
        "é中😀",
        "\u2028",
        std::string("\x01\x1f\x7f", 3),
        "\"\\/\b\f\n\r\t",
        "\xff\xfe",
        "\xe4\xb8",
        "\xed\xa0\x80",
        "\xc0\xaf",
        0.1,
        1e-7,
        1e16,
        1e21,
        -0.0,
        123.0,
        5e-324,
        1.7976931348623157e308,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        9223372036854775808ULL,
        nullptr,
        true,
        false,
        json::array(),
        json::object(),
        {{"b", 1}, {"a", {{"é", {1, "x", nullptr}}, {"Z", 2.5}}}},
        {{"\xff", 1}, {"\xef\xbf\xbe", 2}},  // mended keys sort otherwise
        {{"\xff", 1}, {"\xfe", 2}},          // and may become equal
        json::parse(deep),
        json::binary({1, 2, 3}),
    };
    Table t;
    t.field("f1", "v").field("f2", "名前").field("f3", "\xff\xfe").field("f4", "dup");
    t.field("f5", "dup").field("f6", "");
    t.formula("same", "{v}").formula("text", "CONCAT('é😀\"', {名前})").formula("one", "1");
    std::vector<json> records;
    for (const auto& v : tricky)
        records.push_back(
            {{"f1", v}, {"f2", "中"}, {"f3", 1}, {"f4", 1}, {"f5", 2}, {"f6", 3}, {"other", 4}});
    records.push_back(json::object());
    records.push_back("not an object");
    const auto got = t.compute(records);
    ASSERT_EQ(got.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json context = t.context(records[i]);
        for (const auto& f : t.formulas) {
            const std::string formula = f["config"]["formula"];
            const auto [expected, ok] = reference_result(formula, context);
            EXPECT_EQ(got[i][f["name"].get<std::string>()], expected)
                << formula << " on record " << i;
            const std::string key = reference_key(formula, context);
            EXPECT_EQ(FormulaService::build_cache_key(formula, context), key) << i;
            // Successes are stored under the key; failures are not.
            EXPECT_EQ(cache::cache().get(key).has_value(), ok) << formula << " on record " << i;
        }
    }
}

TEST_P(FormulaResults, StoredEntries) {
    Table t;
    t.field("q", "Qty").field("l", "Label");
    struct Case {
        std::string formula;
        json result, stored;  // stored null: nothing stored
    } cases[] = {
        {"{Qty} * 2", 14, json::array({"i", 14})},
        {"{Qty} / 3", 2.3333333333, json::array({"f", "2.3333333333333335"})},
        {"UPPER({Label})", "ABC", json::array({"t", "ABC"})},
        {"{Qty} > 1", true, json::array({"b", true})},
        {"BLANK()", nullptr, json::array({"n"})},
        {"NA()", "#ERROR: #N/A", json::array({"e", "#N/A"})},
        {"UNIQUE('a', 'a', 'é')", "[\"a\", \"\\u00e9\"]",
         json::array({"l", json::array({json::array({"t", "a"}), json::array({"t", "é"})})})},
        {"1/0", "#ERROR: 除数不能为零", nullptr},
        {"{Nope} + 1", "#ERROR: 未找到字段: Nope", nullptr},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k)
        t.formula("r" + std::to_string(k), cases[k].formula);
    t.formula("blank", "   ").formula("empty", "");
    const json values = {{"q", 7}, {"l", "abc"}};
    for (int round = 0; round < 2; ++round) {  // the second from the in-process copies
        const json got = t.compute({values}).front();
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const auto& c = cases[k];
            EXPECT_EQ(got["r" + std::to_string(k)], c.result) << c.formula;
            const std::string key = reference_key(c.formula, {{"Qty", 7}, {"Label", "abc"}});
            const auto stored = cache::cache().get(key);
            EXPECT_EQ(stored.value_or(nullptr), c.stored) << c.formula;
            if (on_redis() && stored) {
                const long long ttl =
                    cache::RedisClient(own_redis().url()).command({"TTL", key}).get<long long>();
                EXPECT_GT(ttl, 290) << c.formula;
                EXPECT_LE(ttl, 300) << c.formula;
            }
        }
        EXPECT_EQ(got["blank"], nullptr);
        EXPECT_FALSE(got.contains("empty"));
    }
}

TEST_P(FormulaResults, CachedEntriesWinBlankOnesAreReplaced) {
    Table t;
    t.field("q", "Qty");
    const json values = {{"q", 7}};
    const json context = {{"Qty", 7}};
    struct Case {
        std::string formula;
        json held, result, stored_after;
    } cases[] = {
        // A non-blank entry is served, also over a formula that reads the clock or fails, and
        // over a fresh result that differs.
        {"RAND()", json::array({"f", "0.5"}), 0.5, json::array({"f", "0.5"})},
        {"NOW()", json::array({"dt", 1710491400123456LL, true}), "2024-03-15T08:30:00.123456+00:00",
         json::array({"dt", 1710491400123456LL, true})},
        {"1/0", json::array({"i", 7}), 7, json::array({"i", 7})},
        {"{Qty} + 1", json::array({"i", 99}), 99, json::array({"i", 99})},
        // A blank or malformed entry is a miss and gets the fresh result.
        {"{Qty} * 3", json::array({"n"}), 21, json::array({"i", 21})},
        {"{Qty} * 4", nullptr, 28, json::array({"i", 28})},
        {"{Qty} * 5", json::array({"x"}), 35, json::array({"i", 35})},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        t.formula("r" + std::to_string(k), cases[k].formula);
        cache::cache().set(reference_key(cases[k].formula, context), cases[k].held, 300);
    }
    if (on_redis())  // a value that is not JSON at all
        cache::RedisClient(own_redis().url())
            .command({"SET", reference_key("{Qty} * 6", context), "{not json", "EX", "300"});
    t.formula("raw", "{Qty} * 6");
    const json got = t.compute({values}).front();
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        EXPECT_EQ(got["r" + std::to_string(k)], c.result) << c.formula;
        EXPECT_EQ(cache::cache().get(reference_key(c.formula, context)), c.stored_after)
            << c.formula;
    }
    EXPECT_EQ(got["raw"], 42);
    if (on_redis()) {
        EXPECT_EQ(cache::cache().get(reference_key("{Qty} * 6", context)), json::array({"i", 42}));
        EXPECT_GT(cache::RedisClient(own_redis().url())
                      .command({"TTL", reference_key("{Qty} * 6", context)})
                      .get<long long>(),
                  290);
    }

    // An entry that differs from the fresh result is not taken as known: it is asked for again.
    cache::cache().set(reference_key("{Qty} + 1", context), json::array({"i", 100}), 300);
    EXPECT_EQ(t.compute({values}).front()["r3"], 100);
}

// Replies the Redis server wrote, less the reply to the question itself.
long long redis_replies(cache::RedisClient& redis, const std::function<void()>& work) {
    auto writes = [&] {
        const std::string info = redis.command({"INFO", "stats"}).get<std::string>();
        const auto at = info.find("total_writes_processed:");
        return std::stoll(info.substr(at + std::string("total_writes_processed:").size()));
    };
    const long long before = writes();
    work();
    return writes() - before - 1;
}

TEST(FormulaRoundTrips, OnePerPageNoneWhenKnown) {
    if (!own_redis().up()) GTEST_SKIP() << "redis-server did not start";
    cache::set_cache(cache::make_redis_cache(own_redis().url(), 300));
    cache::cache().clear();
    cache::RedisClient redis(own_redis().url());
    Table t;
    t.field("a", "A").field("b", "B");
    t.formula("sum", "{A} + {B}").formula("now", "NOW()").formula("bad", "{A} / 0");
    std::vector<json> page;
    for (int i = 0; i < 100; ++i) page.push_back({{"a", i}, {"b", i % 7}});

    std::vector<json> first, second, third;
    EXPECT_EQ(redis_replies(redis, [&] { first = t.compute(page); }), 1);
    EXPECT_EQ(redis_replies(redis, [&] { second = t.compute(page); }), 0);
    EXPECT_EQ(second, first);  // NOW() stays the stored instant
    EXPECT_EQ(first[5]["sum"], 10);
    EXPECT_EQ(first[5]["bad"], "#ERROR: 除数不能为零");

    // A blank entry costs one more round trip to be written over.
    page.push_back({{"a", 1000}, {"b", 0}});
    cache::cache().set(reference_key("{A} + {B}", {{"A", 1000}, {"B", 0}}), json::array({"n"}),
                       300);
    EXPECT_EQ(redis_replies(redis, [&] { third = t.compute(page); }), 2);
    EXPECT_EQ(third.back()["sum"], 1000);
    EXPECT_EQ(redis_replies(redis, [&] { t.compute(page); }), 0);

    // An entry of a formula that reads the clock, stored by someone else, may expire at any
    // time: it is asked for on every page, even when it matches the fresh result.
    Table today;
    today.field("a", "A").formula("day", "TODAY()");
    const auto day = formulas::evaluate(*formulas::parse("TODAY()").formula, formulas::Context());
    cache::cache().set(reference_key("TODAY()", {{"A", 1}}), json::array({"d", day.value.days()}),
                       300);
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(redis_replies(redis, [&] { today.compute({{{"a", 1}}}); }), 1);

    // Once the cache is cleared, nothing is taken as known.
    cache::cache().clear();
    EXPECT_EQ(redis_replies(redis, [&] { third = t.compute(page); }), 1);
    EXPECT_NE(third[0]["now"], first[0]["now"]);
    cache::set_cache(cache::make_memory_cache(300));
}

// Many contexts of one formula at once answer what one evaluation each would (a usable entry
// served, a blank one written over, a failure only reading), in one round trip.
TEST(FormulaRoundTrips, ManyContextsAnswerAsOneEachInOneRoundTrip) {
    if (!own_redis().up()) GTEST_SKIP() << "redis-server did not start";
    cache::set_cache(cache::make_redis_cache(own_redis().url(), 300));
    cache::cache().clear();
    cache::RedisClient redis(own_redis().url());
    using computed::FormulaService;
    const std::string formula = "10 / {A}";
    const std::vector<json> contexts = {{{"A", 2}}, {{"A", 5}}, {{"A", 0}}, {{"A", 2}}, {{"A", 4}}};
    // A held entry wins over the fresh result, a blank one does not.
    cache::cache().set(FormulaService::build_cache_key(formula, contexts[1]), json::array({"i", 99}), 300);
    cache::cache().set(FormulaService::build_cache_key(formula, contexts[4]), json::array({"n"}), 300);
    std::vector<std::optional<formulas::Value>> many;
    std::vector<std::string> errors;
    // The blank entry costs one write of its own, as it does for a single evaluation.
    EXPECT_EQ(redis_replies(redis, [&] { many = FormulaService::evaluate_formulas(formula, contexts, &errors); }),
              2);
    ASSERT_EQ(many.size(), contexts.size());
    EXPECT_EQ(FormulaService::serialize_result(*many[0]), 5);
    EXPECT_EQ(FormulaService::serialize_result(*many[1]), 99);
    EXPECT_FALSE(many[2].has_value());
    EXPECT_FALSE(errors[2].empty());
    EXPECT_EQ(FormulaService::serialize_result(*many[3]), 5);
    EXPECT_EQ(FormulaService::serialize_result(*many[4]), 2.5);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (i == 2) {
            EXPECT_THROW(FormulaService::evaluate_formula(formula, contexts[i]), computed::FormulaError);
            continue;
        }
        EXPECT_EQ(FormulaService::serialize_result(FormulaService::evaluate_formula(formula, contexts[i])),
                  FormulaService::serialize_result(*many[i]));
    }
    cache::set_cache(cache::make_memory_cache(300));
}

TEST(FormulaRoundTrips, ThreadsShareResults) {
    cache::set_cache(cache::make_memory_cache(300));
    Table t;
    t.field("a", "A");
    t.formula("twice", "{A} * 2").formula("text", "CONCAT('n', {A})");
    std::vector<std::vector<json>> pages(8);
    for (std::size_t p = 0; p < pages.size(); ++p)
        for (int i = 0; i < 50; ++i) pages[p].push_back({{"a", static_cast<int>(p) * 25 + i}});
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (std::size_t p = 0; p < pages.size(); ++p)
        threads.emplace_back([&, p] {
            for (int round = 0; round < 20; ++round) {
                const auto got = t.compute(pages[(p + round) % pages.size()]);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    const int a = pages[(p + round) % pages.size()][i]["a"];
                    if (got[i]["twice"] != 2 * a || got[i]["text"] != "n" + std::to_string(a))
                        ++wrong;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
