// Every route of the sharing groups under malformed bodies, wrong member kinds and bad ids:
// each answers a 4xx in the envelope (or its success), never a 5xx.
#include "sharing_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sharing_tests;

namespace {

// Sends bad input to a running server and judges only the status and JSON shape of each reply, not
// what gets stored. One test first creates a real object of each kind, because their ids and
// tokens build the later paths. Three rounds follow: odd bodies against those objects, odd cell
// values through an open form, and malformed ids in the path. The first and last rounds share a
// counter that picks the client address of each request.
class HostileInputTest : public SharingTest {};

TEST_F(HostileInputTest, NoRouteAnswersAServerError) {
    User owner = make_user("owner");
    // The setup has to succeed with real ids. With made-up ones the routes could answer 404 and
    // the bodies below would never be examined.
    const std::string base = create_base(owner);
    const json t = create_table(owner, base);
    const std::string table = t["id"];
    const json form =
        ok(owner, "POST", "/api/tables/" + table + "/form-shares", json::object(), 201)["data"];
    // Both are needed: the share's id stands in the path of the PUT, its token in the path of the
    // submit.
    const std::string form_id = form["id"], form_token = form["share_token"];
    const std::string base_share =
        ok(owner, "POST", "/api/bases/" + base + "/shares", json::object(), 201)["data"]["id"];
    const std::string dash =
        ok(owner, "POST", "/api/bases/" + base + "/dashboards", json::object(), 201)["data"]["id"];
    const std::string widget = ok(owner, "POST", "/api/dashboards/" + dash + "/widgets",
                                  {{"type", "x"}}, 201)["data"]["id"];
    const json dshare =
        ok(owner, "POST", "/api/dashboards/" + dash + "/shares", json::object(), 201)["data"];
    const std::string dshare_id = dshare["id"], dshare_token = dshare["share_token"];

    const std::vector<std::pair<std::string, std::string>> routes{
        {"POST", "/api/bases/" + base + "/shares"},
        {"PUT", "/api/shares/" + base_share},
        {"POST", "/api/tables/" + table + "/form-shares"},
        {"PUT", "/api/form-shares/" + form_id},
        {"POST", "/api/form-shares/" + form_token + "/submit"},
        {"POST", "/api/bases/" + base + "/dashboards"},
        {"PUT", "/api/dashboards/" + dash},
        {"POST", "/api/dashboards/" + dash + "/widgets"},
        {"PUT", "/api/dashboards/" + dash + "/widgets"},
        {"PUT", "/api/dashboards/" + dash + "/widgets/" + widget},
        {"PUT", "/api/dashboards/" + dash + "/layout"},
        {"POST", "/api/dashboards/" + dash + "/duplicate"},
        {"POST", "/api/dashboards/" + dash + "/shares"},
        {"POST", "/api/shares/" + dshare_token + "/validate"},
    };
    const std::vector<std::string> bodies{
        "[]",
        "\"text\"",
        "42",
        "null",
        "{",
        "{\"a\":}",
        R"({"permission":{"x":1},"expires_at":{"y":2},"is_active":[1]})",
        R"({"expires_at":1e308,"max_submissions":1e300,"columns":"99999999999999999999"})",
        R"({"expires_at":-9223372036854775808,"max_submissions":18446744073709551615})",
        R"({"allowed_fields":[null],"field_settings":{"a":null},"title":null,"theme":[]})",
        R"({"values":{"x":{"deep":[[[[1]]]]}},"submitter_info":{"k":"\u0000"},"captcha":{"c":1}})",
        R"({"name":"\u0000","description":5,"layout":[],"widgets":{"a":1},"is_default":"yes"})",
        R"({"type":{"t":1},"title":[],"config":"c","order":1.5,"widgets":[{"id":5,"order":"x"}]})",
        R"({"widgets":[{"id":"not-a-uuid","title":7}],"config":null})",
        R"({"requireAccessCode":{"a":1},"expiresInHours":-1e9,"maxAccessCount":-5,"accessCode":[1]})",
        R"({"name":"  ","accessCode":null})",
    };
    int client = 0;
    // 14 routes times 16 bodies make 224 requests, each named in full by the trace when it fails.
    for (const auto& [method, path] : routes) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(method + " " + path + " " + body);
            // The counter gives last octets from 1 to 250 and repeats one only after 250 requests.
            // Counts kept per client, such as wrong access codes on the validate route, therefore
            // do not build up here; a 429 would pass the checks below without the body having been
            // looked at.
            HttpReply r = server_->request(
                method, path, body,
                {{"Authorization", "Bearer " + owner.token},
                 {"Content-Type", "application/json"},
                 {"X-Forwarded-For", "203.0.113." + std::to_string(++client % 250 + 1)}});
            EXPECT_LT(r.status, 500) << r.body;
            const json j = json::parse(r.body, nullptr, false);
            // Parsing without exceptions turns a reply that is no JSON into a discarded value,
            // which fails here. The test has to stop then, since value() throws on anything but an
            // object.
            ASSERT_TRUE(j.is_object()) << r.body;
            EXPECT_EQ(j.value("code", 0), r.status) << r.body;
        }
    }
    // Values that reach the record service of a form without a captcha.
    const std::string open = ok(owner, "POST", "/api/tables/" + table + "/form-shares",
                                {{"require_captcha", false}}, 201)["data"]["share_token"];
    const std::string primary = t["primary_field_id"];
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
    // end after the a. The values are sent under the table's primary field, so they belong to a
    // field that exists.
    for (const json& value :
         {json(std::string("a\0b", 3)), json(std::string(100000, 'v')),
          json({{"k", std::string(1, '\0')}}), json::array({1, json::array({2})}), json(1e308)}) {
        SCOPED_TRACE(value.dump().substr(0, 60));
        HttpReply r =
            anon("POST", "/api/form-shares/" + open + "/submit", {{"values", {{primary, value}}}});
        EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
    }
    // Ids that are no ids, on every route that takes one.
    for (const std::string& bad : std::vector<std::string>{
             "x", "%00", "00000000-0000-0000-0000-00000000000G", std::string(300, 'a')}) {
        // The bad ids are a short word, an encoded NUL, a UUID shape ending in G, which is no hex
        // digit, and 300 letters. Where a path also takes a dashboard id or a share token, that
        // one is real, so only the id under test is wrong.
        for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
                 {"PUT", "/api/shares/" + bad},
                 {"DELETE", "/api/shares/" + bad},
                 {"GET", "/api/share/" + bad},
                 {"GET", "/api/bases/" + bad + "/shares"},
                 {"GET", "/api/tables/" + bad + "/form-shares"},
                 {"GET", "/api/form-shares/" + bad},
                 {"DELETE", "/api/form-shares/" + bad},
                 {"GET", "/api/form-shares/" + bad + "/submissions?page=x&per_page=-1"},
                 {"GET", "/api/form-shares/" + bad + "/schema"},
                 {"GET", "/api/form-shares/" + bad + "/captcha"},
                 {"GET", "/api/form-shares/" + bad + "/members/search?query=a"},
                 {"GET", "/api/dashboards/" + bad},
                 {"GET", "/api/dashboards/" + dash + "/widgets/" + bad},
                 {"DELETE", "/api/dashboard-shares/" + bad},
                 {"POST", "/api/shares/" + bad + "/deactivate"},
                 {"GET", "/api/shares/" + bad + "/dashboard"},
                 {"GET", "/api/tables/" + bad + "/records/search?share_token=" + form_token},
             }) {
            SCOPED_TRACE(method + " " + path);
            HttpReply r = server_->request(
                method, path, "",
                {{"Authorization", "Bearer " + owner.token},
                 {"X-Forwarded-For", "203.0.113." + std::to_string(++client % 250 + 1)}});
            // Stricter than the round with the bodies: no object can have such an id, so a success
            // is a failure here too.
            EXPECT_GE(r.status, 400) << r.body;
            EXPECT_LT(r.status, 500) << r.body;
        }
    }
}

}  // namespace
