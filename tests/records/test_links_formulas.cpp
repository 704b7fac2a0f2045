// Link editing over the record routes (two-way rows and id lists, the link cache), formula
// results in record replies, and concurrent edits of one record and its links.
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "cache/cache.h"
#include "cache/redis.h"
#include "computed/formula_service.h"
#include "links/link_service.h"
#include "workflows/event_bus.h"
#include "records_fixture.h"

namespace quorvel::testing::records_tests {
namespace {

using links::LinkService;

// Two tables of one base joined by a two-way many-to-many relation, built anew for each test.
// Tests change links from the side of table a and then check both the field values and the
// link_values rows, because a two-way link has to agree in all of these places.
class LinkRoutes : public RecordsTest {
protected:
    // The order matters: the link field f needs the ids of table b and its title field, g names f
    // as its inverse, and the relation needs both link fields. The records come last, once the
    // relation they are linked through exists.
    void SetUp() override {
        owner = make_user("owner");
        base = create_base(owner);
        a = create_table(owner, base, "A");
        b = create_table(owner, base, "B");
        title = create_field(owner, b, {{"name", "Title"}, {"type", "single_line_text"}});
        f = create_field(owner, a, {{"name", "Link"}, {"type", "link_to_record"},
                                    {"config", {{"linkedTableId", b}, {"bidirectional", true},
                                                {"relationshipType", "many_to_many"}, {"displayFieldId", title}}}});
        g = create_field(owner, b, {{"name", "Back"}, {"type", "link_to_record"},
                                    {"config", {{"linkedTableId", a}, {"bidirectional", true}, {"inverseFieldId", f}}}});
        auto [rel, msg] = LinkService::create_link_relation({{"source_table_id", a},
                                                             {"target_table_id", b},
                                                             {"source_field_id", f},
                                                             {"target_field_id", g},
                                                             {"relationship_type", "many_to_many"},
                                                             {"bidirectional", true}});
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without a relation.
        ASSERT_FALSE(rel.is_null()) << msg.value_or("");
        relation = rel["id"];
        ra = create_record(owner, a, json::object())["id"];
        for (int i = 0; i < 3; ++i) rb[i] = create_record(owner, b, {{title, "b" + std::to_string(i)}})["id"];
    }
    // Sends the full list of targets, which replaces the current links instead of adding to them.
    // A test that wants to keep a link has to send it again.
    json put_links(const std::string& record, const json& targets, int status = 200) {
        return ok(owner, "PUT", "/api/records/" + record + "/links/" + f, {{"target_record_ids", targets}}, status);
    }
    // Reads the record again, so a test sees what was kept and not what the reply to a write
    // claimed.
    json values_of(const std::string& id) { return get_record(owner, id)["values"]; }
    // Counts rows in one direction only. A two-way link is stored as two rows, one from each side,
    // so callers add pairs(x, y) and pairs(y, x) and expect 2 for each link.
    std::size_t pairs(const std::string& src, const std::string& tgt) {
        return count_rows("link_values", "source_record_id = ? AND target_record_id = ?", {src, tgt});
    }
    // Counts link rows that start from a record of either table. One two-way link therefore counts
    // as 2, and 0 means that neither direction left a row behind.
    std::size_t links_here() {
        return count_rows("link_values", "source_record_id IN (SELECT id FROM records WHERE table_id IN (?, ?))", {a, b});
    }
    // Works on a copy, for comparing lists of ids whose order is not part of what is tested.
    static json sorted(json list) {
        std::sort(list.begin(), list.end());
        return list;
    }
    User owner;
    // ra is a record of table a, and rb holds three of table b titled b0, b1 and b2, with no links
    // yet. f is the link field in a and g its inverse in b.
    std::string base, a, b, title, f, g, relation, ra, rb[3];
};

// A listing shows each record's links as the link rows hold them, read for the whole page:
// outgoing ids under the link field, incoming ones of the two-way relation under its inverse,
// no repeats, and a record without links keeps the value stored with it.
TEST_F(LinkRoutes, ListingReadsLinksOfThePage) {
    const std::string ra2 = create_record(owner, a, json::object())["id"];
    put_links(ra, {rb[0], rb[1]});
    put_links(ra2, {rb[1]});
    // Keys the records of one listing by id, so the checks don't depend on the order of the page.
    auto listed = [&](const std::string& table) {
        std::map<std::string, json> by_id;
        const json page = ok(owner, "GET", "/api/tables/" + table + "/records?per_page=50");
        for (const auto& r : page["data"]) by_id[r["id"]] = r["values"];
        return by_id;
    };
    auto as = listed(a), bs = listed(b);
    ASSERT_EQ(as.size(), 2u);
    ASSERT_EQ(bs.size(), 3u);
    EXPECT_EQ(sorted(as[ra][f]), sorted(json::array({rb[0], rb[1]})));
    EXPECT_EQ(as[ra2][f], json::array({rb[1]}));
    EXPECT_EQ(bs[rb[0]][g], json::array({ra}));
    // b1 is the target of both ra and ra2, so its inverse field must gather two sources read for
    // the same page.
    EXPECT_EQ(sorted(bs[rb[1]][g]), sorted(json::array({ra, ra2})));
    // b2 has no links, so the listing is held against the single read of the same record instead
    // of a fixed value.
    EXPECT_EQ(bs[rb[2]][g], values_of(rb[2])[g]);
    EXPECT_EQ(bs[rb[2]][title], "b2");
}

TEST_F(LinkRoutes, TwoWayLinkingReplacingAndUnlinking) {
    // b1 is sent twice but is linked once: the field shows two ids, and the two links make 2 x 2 =
    // 4 rows, as the sum below checks.
    put_links(ra, {rb[0], rb[1], rb[1]});
    EXPECT_EQ(sorted(values_of(ra)[f]), sorted(json::array({rb[0], rb[1]})));
    EXPECT_EQ(values_of(rb[0])[g], json::array({ra}));
    EXPECT_EQ(pairs(ra, rb[0]) + pairs(rb[0], ra) + pairs(ra, rb[1]) + pairs(rb[1], ra), 4u);

    // Replacing [b0, b1] by [b1, b2]: b0 loses a on both sides, b2 gains it.
    put_links(ra, {rb[1], rb[2]});
    EXPECT_EQ(sorted(values_of(ra)[f]), sorted(json::array({rb[1], rb[2]})));
    EXPECT_EQ(values_of(rb[0])[g], json::array());
    EXPECT_EQ(values_of(rb[2])[g], json::array({ra}));
    // Both directions of the dropped link must be gone. A row left on one side would still show
    // the link when the other record is read.
    EXPECT_EQ(pairs(ra, rb[0]) + pairs(rb[0], ra), 0u);
    EXPECT_EQ(pairs(rb[2], ra), 1u);

    // Link groups: b1 is shown outgoing under F with its title.
    json groups = ok(owner, "GET", "/api/records/" + ra + "/links")["data"];
    ASSERT_EQ(groups["outbound"].size(), 1u);
    EXPECT_EQ(groups["outbound"][0]["field_id"], f);
    EXPECT_EQ(groups["outbound"][0]["target_table_id"], b);
    EXPECT_EQ(groups["outbound"][0]["linked_records"].size(), 2u);
    // Seen from b1 the same link is grouped as inbound, under b's own field g and not under f.
    json inbound = ok(owner, "GET", "/api/records/" + rb[1] + "/links")["data"];
    EXPECT_EQ(inbound["inbound"][0]["field_id"], g);
    // The listing reads the link rows.
    json listing = ok(owner, "GET", "/api/tables/" + b + "/records");
    for (const auto& r : listing["data"])
        if (r["id"] == rb[2]) {
            EXPECT_EQ(r["values"][g], json::array({ra}));
        }
    // One of the three ids is empty and one belongs to no record. The request still succeeds, with
    // two entries.
    json batch = ok(owner, "POST", "/api/records/links/batch", {{"record_ids", json::array({ra, "", util::uuid4()})}});
    EXPECT_EQ(batch["data"]["links"].size(), 2u);

    // The cached link view is dropped when the links change.
    LinkService::get_record_links(rb[1]);
    // Makes sure that the read above filled the cache. Without this, the check after the deletion
    // would also pass if nothing had ever been cached.
    ASSERT_TRUE(cache::cache().get(LinkService::record_links_key(rb[1])).has_value());
    ok(owner, "DELETE", "/api/records/" + ra + "/links/" + f + "?target_record_id=" + rb[1]);
    // The deletion was addressed to ra, yet the entry of b1 at the other end has to go too, or b1
    // would keep showing the link.
    EXPECT_FALSE(cache::cache().get(LinkService::record_links_key(rb[1])).has_value());
    EXPECT_EQ(values_of(ra)[f], json::array({rb[2]}));
    EXPECT_EQ(values_of(rb[1])[g], json::array());
    EXPECT_EQ(pairs(ra, rb[1]) + pairs(rb[1], ra), 0u);
    // The link is already gone, so removing it a second time is refused with 400 instead of
    // passing as a success.
    EXPECT_EQ(call(owner, "DELETE", "/api/records/" + ra + "/links/" + f + "?target_record_id=" + rb[1]).status, 400);
    EXPECT_EQ(call(owner, "DELETE", "/api/records/" + ra + "/links/" + f).body_json()["message"],
              zh("missing_target_record_id_parameter"));

    // An empty list is a valid request that clears the field. The last link, to b2, goes with both
    // of its rows.
    put_links(ra, json::array());
    EXPECT_EQ(values_of(ra)[f], json::array());
    EXPECT_EQ(links_here(), 0u);
}

// Create-and-link is one unit: the new record and its link commit together and are announced
// after the commit; a refused link leaves no record and announces nothing. Record updates and
// deletions are announced too.
// A linked record whose display field formats to nothing is shown by its first plain value, then
// by its primary value, never by its id.
TEST_F(LinkRoutes, DisplayTextFallsBackToThePrimaryValueNeverTheId) {
    // An empty choice list formats to nothing, so using Tags as the display field forces the
    // fallback for both linked records.
    const std::string tags =
        create_field(owner, b,
                     {{"name", "Tags"},
                      {"type", "multi_select"},
                      {"options", {{"choices", {{{"id", "c1"}, {"name", "Red"}}}}}}});
    const std::string h =
        create_field(owner, a,
                     {{"name", "Tagged"},
                      {"type", "link_to_record"},
                      {"config", {{"linkedTableId", b}, {"displayFieldId", tags}}}});
    const std::string primary = ok(owner, "GET", "/api/tables/" + b)["data"]["primary_field_id"];
    // This record has neither a title nor a primary value, so no fallback finds a text and the
    // fixed placeholder for unnamed records is expected. The next record differs only in its
    // primary value, which must be shown.
    const std::string bare = create_record(owner, b, {{tags, json::array()}})["id"];
    const std::string named =
        create_record(owner, b, {{tags, json::array()}, {primary, "Named"}})["id"];
    ok(owner, "PUT", "/api/records/" + ra + "/links/" + h, {{"target_record_ids", {bare, named}}});
    json shown = json::object();
    const json groups = ok(owner, "GET", "/api/records/" + ra + "/links")["data"]["outbound"];
    // Only the group of h matters here. Its records are collected by id, so their order has no
    // effect on the comparison.
    for (const auto& group : groups)
        if (group["field_id"] == h)
            for (const auto& r : group["linked_records"])
                shown[r["record_id"].get<std::string>()] = r["display_value"];
    EXPECT_EQ(shown, json({{bare, "未命名记录"}, {named, "Named"}}));
}

TEST_F(LinkRoutes, CreateAndLinkIsOneUnitAndRecordEventsFollowCommits) {
    auto& bus = workflows::workflow_event_bus();
    std::mutex mutex;
    std::vector<std::string> events;
    // The list of events is compared right after each reply, so delivery must not be left to run
    // in the background.
    bus.set_async(false);
    const int token = bus.subscribe([&](const workflows::WorkflowEvent& e) {
        std::lock_guard lock(mutex);
        // Linking also touches a record of table a. Keeping only the events of b leaves those
        // about the created record.
        if (e.table_id == b) events.push_back(e.event_type + " " + e.record_id.value_or(""));
    });
    json made = ok(owner, "POST", "/api/records/" + ra + "/links/" + f + "/records", {{"values", {{title, "new"}}}});
    const std::string id = made["data"]["record"]["id"];
    EXPECT_EQ(pairs(ra, id), 1u);
    EXPECT_EQ(values_of(id)[g], json::array({ra}));
    EXPECT_EQ(events, std::vector<std::string>{"record_created " + id});

    const std::size_t before = count_rows("records", "table_id = ?", {b});
    // Goes straight to the service with a source record that doesn't exist. The refusal comes back
    // as a null result with a message that wraps the reason, and neither a record titled "ghost"
    // nor a second event may remain.
    auto [result, message] =
        LinkService::create_and_link_record(util::uuid4(), f, {{title, "ghost"}}, std::optional<std::string>(owner.id));
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(message, zh("link_creation_failed", json::array({zh("record_does_not_exist")})));
    EXPECT_EQ(count_rows("records", "table_id = ?", {b}), before);
    EXPECT_EQ(events.size(), 1u);

    ok(owner, "PUT", "/api/records/" + id, {{"values", {{title, "renamed"}}}});
    ok(owner, "DELETE", "/api/records/" + id);
    // The handler holds the mutex and the list by reference, so it must be removed before they go
    // out of scope. The bus outlives this test, which is why asynchronous delivery is switched on
    // again.
    bus.unsubscribe(token);
    bus.set_async(true);
    EXPECT_EQ(events, (std::vector<std::string>{"record_created " + id, "record_updated " + id, "record_deleted " + id}));
}

TEST_F(LinkRoutes, RefusalsChangeNothing) {
    put_links(ra, {rb[0]});
    // A record of table a, and so not a valid target for f, which links to table b.
    std::string other = create_record(owner, a, json::object())["id"];
    // A target in another table.
    HttpReply r = call(owner, "PUT", "/api/records/" + ra + "/links/" + f, {{"target_record_ids", {rb[1], other}}});
    EXPECT_EQ(r.status, 400);
    // The message names only the offending id. The list is refused as a whole: b1 was valid but
    // isn't linked either, and the 2 rows left are the two directions of the link to b0.
    EXPECT_EQ(r.body_json()["message"], zh("target_record_not_in_target_table", json::array({other})));
    EXPECT_EQ(values_of(ra)[f], json::array({rb[0]}));
    EXPECT_EQ(links_here(), 2u);
    struct Case {
        std::string path;
        json body;
        int status;
        // Key of the expected message. When it is empty, as in the last case, only the status is
        // checked.
        std::string message;
    } cases[] = {
        {"/api/records/" + ra + "/links/" + g, {{"target_record_ids", json::array()}}, 404, "field_does_not_exist"},
        {"/api/records/" + ra + "/links/" + util::uuid4(), {{"target_record_ids", json::array()}}, 404,
         "field_does_not_exist"},
        {"/api/records/" + ra + "/links/" + f, {{"target_record_ids", "x"}}, 400, "target_record_ids_array"},
        {"/api/records/" + ra + "/links/" + f, json::object(), 400, "request_data_empty"},
        {"/api/records/" + util::uuid4() + "/links/" + f, {{"target_record_ids", json::array()}}, 404,
         "record_does_not_exist"},
        {"/api/records/" + ra + "/links/" + f, {{"target_record_ids", {util::uuid4()}}}, 400, ""},
    };
    // The first case uses g, a real field, but one of table b: through a record of a it is
    // answered like a field that doesn't exist. After the loop the link to b0 must still be the
    // only one.
    for (const auto& c : cases) {
        HttpReply reply = call(owner, "PUT", c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.body_json()["message"], zh(c.message));
        }
    }
    EXPECT_EQ(values_of(ra)[f], json::array({rb[0]}));
    // Details and create-and-link of the field; a field of another table is refused.
    json details = ok(owner, "GET", "/api/records/" + ra + "/links/" + f + "/details?page=0&per_page=0");
    // A page and page size of 0 are not refused: the size falls back to 50 and the one link is
    // still counted.
    EXPECT_EQ(details["data"]["total"], 1);
    EXPECT_EQ(details["data"]["per_page"], 50);
    EXPECT_EQ(call(owner, "GET", "/api/records/" + ra + "/links/" + g + "/details").status, 404);
    json made = ok(owner, "POST", "/api/records/" + ra + "/links/" + f + "/records", {{"values", {{title, "new"}}}});
    const std::string fresh = made["data"]["record"]["id"];
    // Unlike put_links, creating a record through the link field adds to the links, so b0 stays
    // beside the new record.
    EXPECT_EQ(sorted(values_of(ra)[f]), sorted(json::array({rb[0], fresh})));
    EXPECT_EQ(values_of(fresh)[g], json::array({ra}));
}

// Two users change one record at the same time: one thread writes X, the other replaces the links
// and writes Y. If either wrote back a whole set of values read before the other's change, a
// number or a link list would fall back to an older state, which the checks at the end would show.
TEST_F(LinkRoutes, ConcurrentFieldAndLinkEditsLoseNothing) {
    const std::string x = create_field(owner, a, {{"name", "X"}, {"type", "number"}});
    const std::string y = create_field(owner, a, {{"name", "Y"}, {"type", "number"}});
    User second = make_user("second");
    // The second user needs the editor role in the base, or its writes would be refused and
    // counted as failures.
    ok(owner, "POST", "/api/bases/" + base + "/members", {{"email", second.email}, {"role", "editor"}}, 201);
    const int rounds = 40;
    // Both threads add to this counter, so it is atomic. It is read once they have been joined.
    std::atomic<int> failures{0};
    std::thread one([&] {
        for (int i = 0; i < rounds; ++i)
            if (call(owner, "PUT", "/api/records/" + ra, {{"values", {{x, i}}}}).status != 200) ++failures;
    });
    std::thread two([&] {
        for (int i = 0; i < rounds; ++i) {
            // Even rounds send one target and odd rounds two: round 0 sends b0, round 1 sends b1
            // and b2, round 2 sends b2, round 3 sends b0 and b1. Links are thus added and removed
            // throughout the run.
            json targets = json::array({rb[i % 3]});
            if (i % 2) targets.push_back(rb[(i + 1) % 3]);
            if (call(second, "PUT", "/api/records/" + ra + "/links/" + f, {{"target_record_ids", targets}}).status != 200)
                ++failures;
            if (call(second, "PUT", "/api/records/" + ra, {{"values", {{y, i}}}}).status != 200) ++failures;
        }
    });
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    json v = values_of(ra);
    // Each thread writes its rounds in order, so the value of the last round, 39, must remain in
    // both fields.
    EXPECT_EQ(v[x], rounds - 1);
    EXPECT_EQ(v[y], rounds - 1);
    // The last round is 39, an odd one, so it sent two targets: 39 % 3 = 0 and 40 % 3 = 1, that is
    // b0 and b1. This relies on rounds being even; with an odd number the last round would send a
    // single target.
    json last = json::array({rb[(rounds - 1) % 3], rb[rounds % 3]});
    EXPECT_EQ(sorted(v[f]), sorted(last));
    // Two links remain, each with one row leaving ra and one arriving at it. More rows would be
    // leftovers of earlier rounds.
    EXPECT_EQ(count_rows("link_values", "source_record_id = ?", {ra}), 2u);
    EXPECT_EQ(count_rows("link_values", "target_record_id = ?", {ra}), 2u);
    for (const auto& id : rb) {
        // Round 38 linked b2 alone and round 39 dropped it, so b2 must end with an empty list
        // while b0 and b1 show ra.
        const bool linked = std::find(last.begin(), last.end(), id) != last.end();
        EXPECT_EQ(values_of(id)[g], linked ? json::array({ra}) : json::array()) << id;
    }
    // Every update changed a value, so each has its own history entry.
    EXPECT_EQ(count_rows("record_history", "record_id = ? AND action = 'UPDATE'", {ra}),
              static_cast<std::size_t>(2 * rounds));
}

class FormulaRoutes : public RecordsTest {};

// Each case becomes a formula field named after it, and one record with Qty 7 and Label "abc"
// supplies the inputs. A formula that fails gives a text starting with "#ERROR: " in its own
// field, while the reply succeeds and the other fields keep their results.
TEST_F(FormulaRoutes, ComputedValuesOfFormulaFields) {
    User owner = make_user("owner");
    std::string table = create_table(owner, create_base(owner));
    const std::string qty = create_field(owner, table, {{"name", "Qty"}, {"type", "number"}});
    const std::string label = create_field(owner, table, {{"name", "Label"}, {"type", "single_line_text"}});
    struct Case {
        std::string name, formula;
        // Expected JSON value. Thirds are rounded to ten decimals, 2^62 stays a whole number, a
        // formula of spaces gives null, and a list becomes JSON text in which é is written as an
        // escape.
        json expected;
    } cases[] = {
        {"third", "1/3", 0.3333333333},
        {"two_thirds", "2/3", 0.6666666667},
        {"quarter", "10/4", 2.5},
        {"big", "2^62", 4611686018427387904LL},
        {"log", "LOG(1000)", 3.0},
        {"nan", "VALUE('nan')", "#ERROR: NaN"},
        {"inf", "VALUE('1e308') * 10", "#ERROR: Infinity"},
        {"na", "NA()", "#ERROR: #N/A"},
        {"err", "ERROR('bad')", "#ERROR: bad"},
        {"double", "{Qty} * 2", 14},
        {"zero", "1/0", "#ERROR: 除数不能为零"},
        {"blank", "   ", nullptr},
        {"upper", "UPPER({Label})", "ABC"},
        {"list", "UNIQUE('a', 'a', 'é')", "[\"a\", \"\\u00e9\"]"},
    };
    for (const auto& c : cases)
        create_field(owner, table, {{"name", c.name}, {"type", "formula"}, {"config", {{"formula", c.formula}}}});
    // The result changes from day to day, so only its form, four digits, two and two, is checked.
    // The three fields that follow also need checks of their own and are kept out of the table of
    // cases.
    create_field(owner, table, {{"name", "today"}, {"type", "formula"}, {"config", {{"formula", "TODAY()"}}}});
    create_field(owner, table, {{"name", "empty"}, {"type", "formula"}, {"config", {{"formula", ""}}}});
    create_field(owner, table, {{"name", "missing"}, {"type", "formula"}, {"config", {{"formula", "{Nope} + 1"}}}});
    create_field(owner, table, {{"name", "typed"}, {"type", "formula"}, {"config", {{"formula", "'a' + 1"}}}});

    json created = create_record(owner, table, {{qty, 7}, {label, "abc"}});
    // The reply to the creation, the single read and the listing must agree on the computed
    // values.
    for (const json& reply : {created, get_record(owner, created["id"]),
                              ok(owner, "GET", "/api/tables/" + table + "/records")["data"][0]}) {
        const json& cv = reply["computed_values"];
        for (const auto& c : cases) EXPECT_EQ(cv[c.name], c.expected) << c.name << " " << cv[c.name];
        // An empty formula leaves its field out altogether, unlike the formula of spaces, which is
        // present with null.
        EXPECT_FALSE(cv.contains("empty"));
        EXPECT_TRUE(std::regex_match(cv["today"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d)")));
        EXPECT_EQ(cv["missing"], "#ERROR: 未找到字段: Nope");
        // A result of 0 from rfind means that the text starts with this prefix. The detail after
        // it is left open.
        EXPECT_EQ(cv["typed"].get<std::string>().rfind("#ERROR: 公式计算失败: ", 0), 0u) << cv["typed"];
    }
    // Results are cached under the MD5 of the canonical JSON text of {context, formula}; the
    // listing stored this one under its record's context (the primary field "文本" included).
    EXPECT_EQ(computed::FormulaService::build_cache_key("{Qty} * 2", {{"Qty", 7}, {"Label", "abc"}}),
              "formula:1806da20654cb293c1512e48656fec27");
    // The replies above may have cached results already. Clearing first means that the entry found
    // below was stored by this listing.
    cache::cache().clear();
    ok(owner, "GET", "/api/tables/" + table + "/records");
    // The value is kept with a tag, here "i" beside the whole number 7 * 2 = 14.
    EXPECT_EQ(cache::cache().get("formula:17c7a7becd6c9698ac81e849dd816da1"), json::array({"i", 14}));
    // Preview with values laid over the stored ones; nothing is stored.
    json preview = ok(owner, "POST", "/api/records/" + created["id"].get<std::string>() + "/compute",
                      {{"preview_values", {{qty, 10}}}});
    EXPECT_EQ(preview["data"]["computed_values"]["double"], 20);
    // The preview used 10 and gave 20, but the stored quantity is still 7.
    EXPECT_EQ(get_record(owner, created["id"])["values"][qty], 7);

    // A formula cache that fails on every read and write is a miss: the results are still
    // worked out. (Other keys, such as the rate limits', are kept in memory.)
    struct BrokenCache final : cache::Cache {
        std::unique_ptr<cache::Cache> rest = cache::make_memory_cache(300);
        // Throws for keys that start with "formula:" and lets others through. The methods below
        // call it before the comma operator reaches the cache in memory, so a failing call neither
        // reads nor changes anything there.
        static void check(const std::string& key) {
            if (key.rfind("formula:", 0) == 0) throw cache::RedisError("Redis connection error: refused");
        }
        std::optional<json> get(const std::string& k) override { return check(k), rest->get(k); }
        void set(const std::string& k, const json& v, int t) override { check(k), rest->set(k, v, t); }
        bool add(const std::string& k, const json& v, int t) override { return check(k), rest->add(k, v, t); }
        bool remove(const std::string& k) override { return check(k), rest->remove(k); }
        long long increment(const std::string& k, long long d) override { return check(k), rest->increment(k, d); }
        long long count_in_window(const std::string& k, int w, long long r) override {
            return check(k), rest->count_in_window(k, w, r);
        }
        std::optional<long long> take_place(const std::string& k, long long l, int w) override {
            return check(k), rest->take_place(k, l, w);
        }
        void give_back_place(const std::string& k) override { check(k), rest->give_back_place(k); }
        // Takes no key, so there is nothing to check and it doesn't fail.
        void clear() override { rest->clear(); }
    };
    // The cache is shared by the whole process, so requests handled by the server meet the broken
    // one as well.
    cache::set_cache(std::make_shared<BrokenCache>());
    const json listed = ok(owner, "GET", "/api/tables/" + table + "/records")["data"][0]["computed_values"];
    const json single = get_record(owner, created["id"])["computed_values"];
    // Both replies are taken before this and compared after it, so a working cache is back in
    // place for later tests even if a comparison fails.
    cache::set_cache(cache::make_memory_cache(300));
    // The listing and the single read must both get by without the cache, for plain results as
    // well as for the text of a failed formula.
    for (const json& cv : {listed, single}) {
        EXPECT_EQ(cv["double"], 14);
        EXPECT_EQ(cv["third"], 0.3333333333);
        EXPECT_EQ(cv["zero"], "#ERROR: 除数不能为零");
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
