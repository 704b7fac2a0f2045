// How a request's body is read as JSON: the content type decides before the text does, and a
// failure stays a failure for every later reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "util/json_limits.h"
#include "web/http.h"

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

web::Request request(const std::string& body, const std::string& content_type) {
    web::Request r;
    r.method = "POST";
    if (!content_type.empty()) r.headers.items.emplace_back("Content-Type", content_type);
    r.set_body(body);
    return r;
}

int failure_status(web::Request& r) {
    try {
        r.json_body();
    } catch (const web::HttpError& e) {
        return e.status();
    }
    return 0;
}

TEST(RequestBody, ContentTypeAndTextDecide) {
    struct Case {
        std::string body, content_type;
        int status;  // 0: read
        web::json value = nullptr;
    };
    const std::vector<Case> cases = {
        {"", "", 0},  // nothing sent at all: no body
        {R"({"a":1})", "application/json", 0, {{"a", 1}}},
        {R"({"a":1})", "Application/JSON; charset=utf-8", 0, {{"a", 1}}},
        {"[1]", "application/vnd.api+json", 0, {1}},
        {"null", "application/json", 0},
        {R"({"a":1})", "text/plain", 415},
        {"a=1", "application/x-www-form-urlencoded", 415},
        {"--b\r\n\r\n--b--\r\n", "multipart/form-data; boundary=b", 415},
        {"", "text/plain", 415},
        {R"({"a":1})", "", 415},      // a body without a type is not taken for JSON
        {"", "application/json", 0},  // nothing behind the JSON type: no body either
        {"{", "application/json", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " | " + c.body);
        web::Request r = request(c.body, c.content_type);
        EXPECT_EQ(failure_status(r), c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.json_body(), c.value);
        }
        EXPECT_EQ(r.lenient_json(), c.status == 0 ? c.value : web::json());
    }
}

// A guard reading the body leniently first must not turn a malformed body into an empty one.
TEST(RequestBody, FailureStaysAfterALenientRead) {
    web::Request malformed = request("{\"email\":", "application/json");
    EXPECT_TRUE(malformed.lenient_json().is_null());
    EXPECT_EQ(failure_status(malformed), 400);
    EXPECT_EQ(failure_status(malformed), 400);

    web::Request text = request(R"({"email":"a@b.c"})", "text/plain");
    EXPECT_TRUE(text.lenient_json().is_null());
    EXPECT_EQ(failure_status(text), 415);
}

// A body over the limit is refused on every read, never handed out in part.
TEST(RequestBody, OversizedBodyStaysRefused) {
    std::istringstream stream(std::string(100, 'x'));
    web::Request r;
    r.method = "POST";
    r.body_stream = &stream;
    r.max_content_length = 40;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            r.body();
            ADD_FAILURE() << "the body was handed out";
        } catch (const web::HttpError& e) {
            EXPECT_EQ(e.status(), 413);
        }
    }
}

// A large body that lies whole in a file is parsed from there (as often as asked, and read back
// as text too), and it counts against the process's parse budget until its request ends: another
// waits for room, and is refused with 503 when none comes in time.
TEST(RequestBody, LargeBodiesAreParsedFromTheirFileWithinOneBudget) {
    web::json doc = {{"records", web::json::array()}};
    for (int i = 0; i < 300; ++i)
        doc["records"].push_back({{"values", {{"x", std::string(5000, 'a' + i % 26)}, {"n", i}}}});
    const std::string text = doc.dump();
    ASSERT_GT(text.size(), static_cast<std::size_t>(web::kUncountedBody));
    auto file_of = [](const std::string& content) {
        FILE* f = std::tmpfile();
        std::fwrite(content.data(), 1, content.size(), f);
        std::fflush(f);
        return f;
    };
    FILE* good = file_of(text);
    FILE* bad = file_of(text.substr(0, text.size() - 1));
    auto from_file = [](FILE* f, std::size_t size) {
        auto r = std::make_unique<web::Request>();
        r->method = "POST";
        r->headers.items.emplace_back("Content-Type", "application/json");
        r->body_file = ::fileno(f);
        r->content_length = static_cast<std::int64_t>(size);
        return r;
    };
    const auto cost = static_cast<std::int64_t>(text.size()) * web::kParseMemoryFactor;
    web::set_parse_memory_budget(cost * 3 / 2, 300ms, 7);

    auto first = from_file(good, text.size());
    EXPECT_EQ(first->json_body(), doc);
    EXPECT_EQ(first->json_body(), doc);
    EXPECT_EQ(first->body(), text);
    EXPECT_EQ(web::parse_memory_in_use(), cost);

    // No room while the first holds its share: refused after the wait, and asked again later.
    auto second = from_file(bad, text.size() - 1);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        second->json_body();
        ADD_FAILURE() << "no wait for room";
    } catch (const web::ParseBudgetBusy& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.retry_after(), 7);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    }
    EXPECT_THROW(second->lenient_json(), web::ParseBudgetBusy);
    // Room comes when the first request ends; a malformed document is then refused as such.
    std::thread ends([&] {
        std::this_thread::sleep_for(100ms);
        first.reset();
    });
    web::set_parse_memory_budget(cost * 3 / 2, 10s, 7);
    EXPECT_EQ(failure_status(*second), 400);
    ends.join();
    second.reset();
    EXPECT_EQ(web::parse_memory_in_use(), 0);
    // One body larger than the whole budget is read when nothing else is counted.
    web::set_parse_memory_budget(cost / 2, 300ms, 7);
    EXPECT_EQ(from_file(good, text.size())->json_body(), doc);
    web::set_parse_memory_budget(std::int64_t{256} << 20, 5s, 5);
    std::fclose(good);
    std::fclose(bad);
}

// A dense document counts by what it weighs once parsed, not by the size of its text; one that
// could never fit the whole budget is refused with 413 before it is parsed (from a file or from
// memory), and stays refused.
TEST(RequestBody, DenseDocumentsCountByWhatTheyWeigh) {
    std::string dense = "{\"records\":[{}";
    while (dense.size() < (std::size_t{3} << 20)) dense += ",{}";
    dense += "]}";
    const auto text_cost = static_cast<std::int64_t>(dense.size()) * web::kParseMemoryFactor;
    util::JsonWeight weight;
    weight.feed(dense);
    ASSERT_GT(weight.bytes(), 4 * text_cost);  // the shape the text's size alone misses

    FILE* f = std::tmpfile();
    std::fwrite(dense.data(), 1, dense.size(), f);
    std::fflush(f);
    struct Case {
        const char* label;
        bool in_file;
    };
    for (const Case& c : {Case{"from its file", true}, Case{"from memory", false}}) {
        SCOPED_TRACE(c.label);
        auto make = [&] {
            auto r = std::make_unique<web::Request>();
            r->method = "POST";
            r->headers.items.emplace_back("Content-Type", "application/json");
            if (c.in_file) {
                r->body_file = ::fileno(f);
                r->content_length = static_cast<std::int64_t>(dense.size());
            } else {
                r->set_body(dense);
            }
            return r;
        };
        // Room for the text's share, not for the document: refused unparsed, and again later.
        web::set_parse_memory_budget(weight.bytes() / 2, 300ms, 7);
        auto refused = make();
        EXPECT_EQ(failure_status(*refused), 413);
        EXPECT_EQ(failure_status(*refused), 413);
        EXPECT_THROW(refused->lenient_json(), web::HttpError);
        EXPECT_EQ(web::parse_memory_in_use(), 0);
        refused.reset();
        // With room for it, it is parsed and counted at its weight (and its text when held).
        web::set_parse_memory_budget(weight.bytes() * 2, 300ms, 7);
        auto read = make();
        EXPECT_EQ(failure_status(*read), 0);
        EXPECT_EQ(read->json_body()["records"].size(), (dense.size() - 16) / 3 + 1);
        EXPECT_EQ(web::parse_memory_in_use(),
                  weight.bytes() + (c.in_file ? 0 : static_cast<std::int64_t>(dense.size())));
        read.reset();
        EXPECT_EQ(web::parse_memory_in_use(), 0);
    }
    web::set_parse_memory_budget(std::int64_t{256} << 20, 5s, 5);
    std::fclose(f);
}

}  // namespace
