// Checks of a refusal's envelope, for tables of refusal cases: the status (also as `code`), the
// message as the client sees it, the error word (empty: no `error` member) and whether the
// request id is carried.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace quorvel::testing {

struct RefusalEnvelope {
    int status;
    std::string message;  // the translated text
    std::string error;    // "" when the envelope has no error word
    bool request_id = false;
};

inline void expect_refusal(const HttpReply& r, const RefusalEnvelope& want) {
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
    EXPECT_EQ(r.status, want.status) << r.body;
    EXPECT_EQ(j.value("success", true), false) << r.body;
    EXPECT_EQ(j.value("code", 0), want.status) << r.body;
    EXPECT_EQ(j.value("message", json()), want.message) << r.body;
    if (want.error.empty())
        EXPECT_FALSE(j.contains("error")) << r.body;
    else
        EXPECT_EQ(j.value("error", json()), want.error) << r.body;
    if (want.request_id)
        EXPECT_TRUE(j.contains("request_id") && j["request_id"].is_string() &&
                    !j["request_id"].get<std::string>().empty())
            << r.body;
    else
        EXPECT_FALSE(j.contains("request_id")) << r.body;
    EXPECT_FALSE(j.contains("data")) << r.body;
}

}  // namespace quorvel::testing
