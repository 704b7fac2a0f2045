// Many clients writing one record at once: field edits, two-way linking and unlinking from both
// ends, and create-and-link. Every request succeeds and nothing written is lost.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "records_fixture.h"

namespace quorvel::testing::records_tests {
namespace {

class RecordContention : public RecordsTest {};

TEST_F(RecordContention, FieldEditorsAndLinkersOnOneRecord) {
    constexpr int kEditors = 16, kLinkers = 8, kRounds = 6;
    User owner = make_user("owner");
    const LinkedTables t = create_linked_tables(owner);
    const std::string &base = t.base, &a = t.a, &b = t.b, &f = t.link, &g = t.inverse;
    std::vector<std::string> fields;
    for (int k = 0; k < kEditors; ++k)
        fields.push_back(
            create_field(owner, a, {{"name", "N" + std::to_string(k)}, {"type", "number"}}));
    const std::string r = create_record(owner, a, json::object())["id"];
    std::vector<std::string> own;  // one record of B per linker
    for (int j = 0; j < kLinkers; ++j) own.push_back(create_record(owner, b, json::object())["id"]);

    // The clients share a few editors, each under the per-user write limit.
    std::vector<User> users;
    for (int c = 0; c < 4; ++c) {
        users.push_back(make_user("editor"));
        ok(owner, "POST", "/api/bases/" + base + "/members",
           {{"email", users.back().email}, {"role", "editor"}}, 201);
    }

    std::mutex mutex;
    std::map<std::string, int> failures;  // "METHOD status message" -> count
    std::set<std::string> created;        // records made by create-and-link, linked for good
    auto send = [&](int client, const std::string& method, const std::string& path,
                    const json& body = nullptr) {
        HttpReply reply = call(users[client % users.size()], method, path, body);
        if (reply.status != 200) {
            std::lock_guard lock(mutex);
            const json answer = json::parse(reply.body, nullptr, false);
            ++failures[method + " " + std::to_string(reply.status) + " " +
                       (answer.is_object() ? answer.value("message", "") : "")];
        }
        return reply;
    };
    std::vector<std::thread> clients;
    for (int k = 0; k < kEditors; ++k)
        clients.emplace_back([&, k] {
            for (int i = 0; i < kRounds; ++i)
                send(k, "PUT", "/api/records/" + r, {{"values", {{fields[k], i}}}});
        });
    for (int j = 0; j < kLinkers; ++j)
        clients.emplace_back([&, j] {
            const std::string& mine = own[j];
            for (int i = 0; i < kRounds; ++i) {
                // Linked from B's end, unlinked from either end in turn.
                send(kEditors + j, "PUT", "/api/records/" + mine + "/links/" + g,
                     {{"target_record_ids", {r}}});
                if ((i + j) % 2)
                    send(kEditors + j, "DELETE",
                         "/api/records/" + r + "/links/" + f + "?target_record_id=" + mine);
                else
                    send(kEditors + j, "DELETE",
                         "/api/records/" + mine + "/links/" + g + "?target_record_id=" + r);
                if (j % 2) {
                    HttpReply reply =
                        send(kEditors + j, "POST", "/api/records/" + r + "/links/" + f + "/records",
                             {{"values", json::object()}});
                    if (reply.status == 200) {
                        std::lock_guard lock(mutex);
                        created.insert(
                            reply.body_json()["data"]["record"]["id"].get<std::string>());
                    }
                }
            }
            // Even linkers end linked.
            if (j % 2 == 0)
                send(kEditors + j, "PUT", "/api/records/" + mine + "/links/" + g,
                     {{"target_record_ids", {r}}});
        });
    for (auto& c : clients) c.join();

    EXPECT_TRUE(failures.empty()) << json(failures).dump();
    // Every edit of every field landed, each with its own history entry.
    json values = get_record(owner, r)["values"];
    for (const auto& field : fields) EXPECT_EQ(values[field], kRounds - 1) << field;
    EXPECT_EQ(count_rows("record_history", "record_id = ? AND action = 'UPDATE'", {r}),
              static_cast<std::size_t>(kEditors * kRounds));
    // The links: R's list, both relations' rows and each B record's list say the same.
    std::set<std::string> linked = created;
    for (int j = 0; j < kLinkers; j += 2) linked.insert(own[j]);
    std::set<std::string> listed;
    for (const auto& id : values[f]) listed.insert(id.get<std::string>());
    EXPECT_EQ(listed, linked);
    std::set<std::string> forward, backward;
    for (const auto& row :
         store::select_rows(store::session(), "link_values", "source_record_id = ?", {r}))
        forward.insert(row["target_record_id"].get<std::string>());
    for (const auto& row :
         store::select_rows(store::session(), "link_values", "target_record_id = ?", {r}))
        backward.insert(row["source_record_id"].get<std::string>());
    EXPECT_EQ(forward, linked);
    EXPECT_EQ(backward, linked);
    for (int j = 0; j < kLinkers; ++j)
        EXPECT_EQ(get_record(owner, own[j])["values"].value(g, json::array()),
                  j % 2 == 0 ? json::array({r}) : json::array())
            << j;
    for (const auto& id : created)
        EXPECT_EQ(get_record(owner, id)["values"][g], json::array({r})) << id;
}

}  // namespace
}  // namespace quorvel::testing::records_tests
