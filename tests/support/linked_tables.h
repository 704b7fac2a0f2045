// Two tables joined by a two-way link, as the tests and benchmarks of concurrent link writers
// build them: whatever sends the requests (an in-process test server or the server program over
// loopback) is passed in, so that this header needs nothing but JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::testing {

struct LinkedTables {
    std::string base, a, b;
    std::string link;     // the link field on A
    std::string inverse;  // its other end, on B
};

// A base with tables "A" and "B" joined by a two-way many-to-many link field "Link" on A, made
// through `post(path, body)`, which sends a POST, checks that it made what it asked for (201)
// and answers the reply's "data".
template <class Post>
LinkedTables create_linked_tables(Post&& post) {
    LinkedTables t;
    using json = nlohmann::json;
    auto id = [&](const std::string& path, const json& body) {
        return post(path, body)["id"].template get<std::string>();
    };
    t.base = id("/api/bases", json{{"name", "Links"}});
    t.a = id("/api/bases/" + t.base + "/tables", json{{"name", "A"}});
    t.b = id("/api/bases/" + t.base + "/tables", json{{"name", "B"}});
    json made = post("/api/fields/link", json{{"table_id", t.a},
                                              {"target_table_id", t.b},
                                              {"name", "Link"},
                                              {"relationship_type", "many_to_many"},
                                              {"bidirectional", true}});
    t.link = made["field"]["id"].get<std::string>();
    t.inverse = made["inverse_field"]["id"].get<std::string>();
    return t;
}

}  // namespace quorvel::testing
