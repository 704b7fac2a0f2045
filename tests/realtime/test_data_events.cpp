// The data broadcasts of the table engine reach the base's room, and only that room.
#include <gtest/gtest.h>

#include "realtime/realtime_fixture.h"

namespace quorvel::testing::realtime_tests {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture. It gives these tests a suite name of their own while they keep its
// server and Node peer.
class DataEventsTest : public RealtimeTest {};

// The order of the tests matters: get<std::string>() throws on any other JSON type, so is_string()
// has to come first. The suffix is the UTC offset, so a local time or a "Z" ending fails.
bool stamped(const json& m) {
    return m.contains("timestamp") && m["timestamp"].is_string() &&
           m["timestamp"].get<std::string>().ends_with("+00:00");
}

// Walks one base through tables, fields, records, links, views and deletions over HTTP and checks
// the event that each write sends to the owner's client. A second client sits in another base's
// room all the while and is checked once at the end.
TEST_F(DataEventsTest, EveryCallSiteBroadcastsToTheBaseRoomOnly) {
    User a = make_user("owner");
    User o = make_user("outsider");
    const std::string base = create_base(a);
    const std::string other_base = create_base(o);
    const std::string ca = connect(a);
    const std::string co = connect(o);
    // Both clients wait for room:joined before the first write, because a broadcast reaches those
    // who are in the room when it is sent.
    peer_->emit(ca, "room:join", {{"base_id", base}});
    peer_->event(ca, "room:joined");
    peer_->emit(co, "room:join", {{"base_id", other_base}});
    peer_->event(co, "room:joined");
    // Takes A's next event of the given name and checks its timestamp. A bad stamp is reported
    // with the event's name and text, but the message is still returned so that the checks after
    // it run.
    auto next = [&](const char* name) {
        json m = peer_->event(ca, name);
        EXPECT_TRUE(stamped(m)) << name << ": " << m.dump();
        return m;
    };

    // Tables.
    json table = api(*server_, a, "POST", "/api/bases/" + base + "/tables", {{"name", "Tasks"}},
                     201)["data"];
    const std::string t = table["id"];
    json m = next("data:table_created");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["table"]["id"], t);
    // Table events carry a null changed_by, while the field and record events checked below name
    // the user.
    EXPECT_TRUE(m["changed_by"].is_null());
    const std::string t2 = api(*server_, a, "POST", "/api/bases/" + base + "/tables",
                               {{"name", "Other"}}, 201)["data"]["id"];
    // Takes the second table's event out of the way, so that a later wait for this name can't pick
    // it up.
    next("data:table_created");
    api(*server_, a, "PUT", "/api/tables/" + t, {{"name", "Tasks 2"}});
    m = next("data:table_updated");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["changes"], (json{{"name", "Tasks 2"}}));
    EXPECT_TRUE(m["changed_by"].is_null());

    // Fields.
    const std::string f = api(*server_, a, "POST", "/api/tables/" + t + "/fields",
                              {{"name", "Count"}, {"type", "number"}}, 201)["data"]["id"];
    m = next("data:field_created");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["field"]["id"], f);
    EXPECT_EQ(m["changed_by"], a.id);
    api(*server_, a, "PUT", "/api/fields/" + f, {{"name", "Amount"}});
    m = next("data:field_updated");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["field_id"], f);
    EXPECT_EQ(m["field"]["name"], "Amount");

    // Records: create, update, an update that changes nothing, batch creation, delete.
    const std::string r = api(*server_, a, "POST", "/api/tables/" + t + "/records",
                              {{"values", {{f, 1}}}}, 201)["data"]["id"];
    m = next("data:record_created");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["record"]["id"], r);
    EXPECT_EQ(m["changed_by"], a.id);
    api(*server_, a, "PUT", "/api/records/" + r, {{"values", {{f, 5}}}});
    m = next("data:record_updated");
    EXPECT_EQ(m["record_id"], r);
    EXPECT_EQ(m["changes"], (json::array({{{"field_id", f}, {"old_value", 1}, {"new_value", 5}}})));
    EXPECT_EQ(m["changed_by"], a.id);
    api(*server_, a, "PUT", "/api/records/" + r, {{"values", {{f, 5}}}});
    m = next("data:record_updated");
    // Writing 5 over 5 still sends an event, with an empty list of changes. Clients must not take
    // record_updated as proof that a value differs.
    EXPECT_EQ(m["changes"], json::array());
    api(*server_, a, "POST", "/api/tables/" + t + "/records/batch",
        {{"records", json::array({{{"values", json::object()}}, {{"values", json::object()}}})}},
        200);
    // The batch sends one record_created for each of its two records, not one event for the whole
    // batch.
    for (int i = 0; i < 2; ++i) {
        m = next("data:record_created");
        EXPECT_EQ(m["table_id"], t);
        EXPECT_EQ(m["record"]["values"], json::object());
        EXPECT_TRUE(m["record"].contains("created_at"));
    }

    // Links: the forward and the inverse field, and the record-link route.
    json link = api(*server_, a, "POST", "/api/fields/link",
                    {{"table_id", t},
                     {"target_table_id", t2},
                     {"relationship_type", "one_to_many"},
                     {"name", "Refs"}},
                    201)["data"];
    json first = next("data:field_created");
    json second = next("data:field_created");
    // The two events may come in either order, so the tables are compared as a set. Two events for
    // the same table would leave one element and fail.
    std::set<std::string> link_tables{first["table_id"].get<std::string>(),
                                      second["table_id"].get<std::string>()};
    EXPECT_EQ(link_tables, (std::set<std::string>{t, t2}));
    // Picks the forward field, the one that lives in t. If the first event was for t2, the second
    // one holds it.
    const std::string link_field =
        first["table_id"] == t ? first["field"]["id"] : second["field"]["id"];
    const std::string target = api(*server_, a, "POST", "/api/tables/" + t2 + "/records",
                                   {{"values", json::object()}}, 201)["data"]["id"];
    next("data:record_created");
    api(*server_, a, "PUT", "/api/records/" + r + "/links/" + link_field,
        {{"target_record_ids", {target}}});
    // Waits for the record_updated that carries target_record_ids, since this event name is also
    // used for value changes, which carry a changes list instead.
    auto linked = peer_->wait(
        [&](const json& rep) {
            return rep["id"] == ca && rep["type"] == "event" &&
                   rep["event"] == "data:record_updated" &&
                   rep["data"].contains("target_record_ids");
        },
        10s);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ((*linked)["data"]["record_id"], r);
    EXPECT_EQ((*linked)["data"]["field_id"], link_field);
    EXPECT_EQ((*linked)["data"]["target_record_ids"], json::array({target}));
    for (const auto& rep : peer_->pending(ca, "data:record_updated")) (void)rep;

    // Views.
    json views = api(*server_, a, "GET", "/api/tables/" + t + "/views")["data"];
    // The test has created no view, so this also relies on a new table coming with one.
    ASSERT_FALSE(views.empty());
    const std::string v = views[0]["id"];
    api(*server_, a, "PUT", "/api/views/" + v, {{"name", "Board"}});
    m = next("data:view_updated");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["view_id"], v);
    EXPECT_TRUE(m["changes"].contains("name"));

    // Deletions.
    api(*server_, a, "DELETE", "/api/records/" + r);
    m = next("data:record_deleted");
    EXPECT_EQ(m["record_id"], r);
    // The snapshot maps field ids to the last values, here the 5 written above. The record is
    // deleted before its field, so the field's value is still there to be captured.
    EXPECT_EQ(m["snapshot"][f], 5);
    EXPECT_EQ(m["changed_by"], a.id);
    api(*server_, a, "DELETE", "/api/fields/" + f);
    m = next("data:field_deleted");
    EXPECT_EQ(m["table_id"], t);
    EXPECT_EQ(m["field_id"], f);
    api(*server_, a, "DELETE", "/api/tables/" + t2);
    m = next("data:table_deleted");
    EXPECT_EQ(m["table_id"], t2);
    EXPECT_TRUE(m["changed_by"].is_null());

    // The outsider, in a room of its own, heard none of it.
    peer_->emit_bare(co, "ping");
    peer_->event(co, "pong");
    // Goes through everything still pending for the outsider, not just one event name. Messages
    // that are not events may have no "event" key, hence the default.
    for (const auto& rep : peer_->pending(co))
        EXPECT_FALSE(rep.value("event", "").starts_with("data:")) << rep.dump();
    peer_->close(ca);
    peer_->close(co);
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
