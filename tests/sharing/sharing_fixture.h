// Shared set-up of the sharing tests: the table-engine fixture (one application over a fresh
// database, users signed in with access tokens) and a few helpers of their own.
#pragma once

#include "tables/tables_fixture.h"

namespace quorvel::testing::sharing_tests {

using namespace quorvel::testing::tables_tests;

inline long long unix_now() {
    return unix_seconds();
}

class SharingTest : public TablesTest {
  protected:
    // An anonymous call, optionally from a given client address (the test server trusts its
    // loopback peer's forwarding header).
    static HttpReply anon(const std::string& method, const std::string& path,
                          const json& body = nullptr, const std::string& client = "") {
        std::map<std::string, std::string> headers;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        if (!client.empty()) headers["X-Forwarded-For"] = client;
        return server_->request(method, path, body.is_null() ? std::string() : body.dump(),
                                headers);
    }
    static json row(const std::string& table, const std::string& id) {
        auto rows = store::select_rows(store::session(), table, "id = ?", {id});
        store::end_session();
        return rows.empty() ? json() : json(rows.front());
    }
};

}  // namespace quorvel::testing::sharing_tests
