// How a request's body is read as JSON: the content type decides before the text does, and a
// failure stays a failure for every later reader.
#include <gtest/gtest.h>

#include <sstream>

#include "web/http.h"

using namespace quorvel;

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

}  // namespace
