// Documents and their versions over HTTP: roles, refusals, the document limit, the version
// rules (with a clock the tests move), the conflict check, restore, pruning, deletion and
// concurrent saves.
#include <set>
#include <thread>

#include "files/documents.h"
#include "files/files_fixture.h"

namespace quorvel::testing::files_tests {
namespace {

using files::DocumentService;
using files::DocumentVersionService;

// One server serves the whole suite, so tests keep apart by making their own users and bases. The
// document clock is shared by the whole process and is therefore dropped after each test.
class Documents : public FilesTest {
  protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
    void TearDown() override {
        files::set_document_clock(nullptr);
        FilesTest::TearDown();
    }

    // Creates a document and returns its data, failing the test unless the answer is 201. The
    // empty default body is enough, because each member has a default of its own.
    static json create_document(const User& who, const std::string& base,
                                const json& body = json::object()) {
        return ok(who, "POST", "/api/bases/" + base + "/documents", body, 201)["data"];
    }
    // Returns the version list with its "total" and its "items". The newest version comes first,
    // which is why the tests read items[0] for the one just made.
    static json versions(const User& who, const std::string& doc) {
        return ok(who, "GET", "/api/documents/" + doc + "/versions")["data"];
    }
    // Builds text whose length in characters and in bytes differ, so that a rule counting bytes
    // would be caught: 150 characters here are 450 bytes.
    static std::string text_of_length(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "文";  // one character, three bytes
        return s;
    }
};

// Moves the documents' clock to a fixed instant the test controls.
struct FixedClock {
    // Read from the real clock once, at construction; after that time stands still until advance
    // is called.
    util::TimePoint at = util::now_utc();
    FixedClock() {
        // The installed function reads this very object, so the object must stay where it is while
        // the clock is in use, and the destructor has to take the function out again.
        files::set_document_clock([this] { return at; });
    }
    ~FixedClock() { files::set_document_clock(nullptr); }
    // A negative number of minutes moves the clock back, which the pruning test uses to create old
    // versions.
    void advance(std::chrono::minutes m) { at += m; }
};

// Calls each route as each of four callers and compares the caller's level with the least role the
// route admits. An admitted caller must get the route's success status, any other a 403 with the
// message key of that route.
TEST_F(Documents, EachRouteAdmitsItsRolesAndRefusesOthersWithItsKey) {
    const User owner = make_user("downer"), admin = make_user("dadmin"),
               editor = make_user("deditor"), viewer = make_user("dviewer"),
               outsider = make_user("doutsider");
    const std::string base = create_base(owner);
    add_member(owner, base, admin, "admin");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");

    const std::string access = "no_permission_access", edit = "no_permission_edit";
    struct Route {
        std::string method, path_kind;
        // The lowest role that is let in; higher roles are expected to pass too.
        std::string least;  // viewer, editor or admin
        std::string key;
        int success;
    };
    const std::vector<Route> routes = {
        {"GET", "base_documents", "viewer", access, 200},
        {"POST", "base_documents", "admin",
         "no_permission_create_document_administrator_rights_required", 201},
        {"GET", "document", "viewer", access, 200},
        {"PUT", "document", "editor", "no_permission_modify_document_administrator_rights_required",
         200},
        {"DELETE", "document", "admin",
         "no_permission_delete_document_administrator_rights_required", 204},
        {"POST", "export", "viewer", access, 200},
        {"GET", "versions", "viewer", access, 200},
        {"POST", "versions", "admin", edit, 201},
        {"GET", "version", "viewer", access, 200},
        {"POST", "restore", "editor", edit, 200},
        {"DELETE", "version", "admin", edit, 204},
    };
    // The levels only need the right order and must agree with the lambda below. The outsider's -1
    // lies under every role. An editor with 3 passes "document" PUT, which needs 3, but not
    // "versions" POST, which needs 4.
    const std::vector<std::pair<const User*, int>> callers = {
        {&viewer, 1}, {&editor, 3}, {&admin, 4}, {&outsider, -1}};
    auto level = [](const std::string& role) {
        return role == "viewer" ? 1 : role == "editor" ? 3 : 4;
    };

    // Without this the base would soon hit its limit of ten documents, since each combination of
    // route and caller creates at least one.
    auto clear_base = [&] {
        const json list = ok(owner, "GET", "/api/bases/" + base + "/documents")["data"]["items"];
        for (const auto& existing : list)
            ok(owner, "DELETE", "/api/documents/" + existing["id"].get<std::string>(), nullptr,
               204);
    };
    for (const auto& route : routes) {
        for (const auto& [who, who_level] : callers) {
            // Each call gets a fresh document, so a successful delete leaves nothing for the next.
            clear_base();
            const json doc = create_document(owner, base, {{"name", "R"}, {"content", "x"}});
            const std::string d = doc["id"];
            // Creating a document also makes its first version, so the version routes have a real
            // target without any further save.
            const std::string v = versions(owner, d)["items"][0]["id"];
            std::string path;
            if (route.path_kind == "base_documents")
                path = "/api/bases/" + base + "/documents";
            else if (route.path_kind == "document")
                path = "/api/documents/" + d;
            else if (route.path_kind == "export")
                path = "/api/documents/" + d + "/export-pdf";
            else if (route.path_kind == "versions")
                path = "/api/documents/" + d + "/versions";
            else if (route.path_kind == "version")
                path = "/api/documents/" + d + "/versions/" + v;
            else
                path = "/api/documents/" + d + "/versions/" + v + "/restore";
            // POST and PUT get an empty object, which these routes accept because no member is
            // required; a POST with no body at all would be refused as a bad request.
            const json body =
                route.method == "GET" || route.method == "DELETE" ? json() : json::object();
            SCOPED_TRACE(route.method + " " + route.path_kind + " as " + who->email);
            HttpReply r = call(*who, route.method, path, body);
            if (who_level >= level(route.least)) {
                EXPECT_EQ(r.status, route.success) << r.body;
            } else {
                // The key differs by route, so this also shows that the refusal came from the
                // route's own check.
                expect_refusal(r, {403, zh(route.key), "", false});
            }
        }
    }
}

// Sends broken requests as the owner, so that no role check hides the refusal being tested. Ids
// that match nothing answer 404, an unreadable body or one that is not an object 400, and a wrong
// value inside an object 422. Afterwards the document must be as it was.
TEST_F(Documents, MalformedRequestsAnswerClearRefusals) {
    const User owner = make_user("mowner");
    const std::string base = create_base(owner);
    const std::string doc = create_document(owner, base)["id"];
    const std::string d = "/api/documents/" + doc;
    const std::string version = versions(owner, doc)["items"][0]["id"];
    const User other_owner = make_user("mother");
    const std::string other_doc = create_document(other_owner, create_base(other_owner))["id"];
    // A version that exists but belongs to another document. Asked for under this document it must
    // look absent, so a lookup by version id alone would fail the test.
    const std::string foreign_version = versions(other_owner, other_doc)["items"][0]["id"];
    // Well formed but belonging to nothing, as opposed to "not-a-uuid"; both must give the same
    // 404.
    const std::string nobody = util::uuid4();

    struct Case {
        std::string method, path;
        // Kept as text because a json value could not hold the broken bodies. No body and the body
        // "null" are separate cases, and both are refused.
        std::optional<std::string> raw;  // body text (JSON type); nothing: no body
        RefusalEnvelope want;
    };
    const RefusalEnvelope no_doc = {404, zh("document_does_not_exist"), "", false};
    const RefusalEnvelope no_version = {404, zh("version_does_not_exist"), "", false};
    const RefusalEnvelope bad_body = {400, zh("bad_request"), "bad_request", true};
    const RefusalEnvelope invalid = {422, zh("validation_error"), "validation_error", true};
    // Names of 201 characters are refused both for a document and for a version; a version's
    // summary is tried with 501.
    const std::string long_name(201, 'n');
    // An unknown base answers 403 and not 404, unlike an unknown document. Among the values, 1.5
    // must not be rounded to an order, and 99999999999 does not fit in 32 bits.
    const std::vector<Case> cases = {
        {"GET", "/api/documents/not-a-uuid", std::nullopt, no_doc},
        {"PUT", "/api/documents/12345", R"({"name":"a"})", no_doc},
        {"GET", "/api/documents/" + nobody, std::nullopt, no_doc},
        {"GET", "/api/documents/" + nobody + "/versions", std::nullopt, no_doc},
        {"GET", "/api/documents/" + nobody + "/download-pdf", std::nullopt, no_doc},
        {"POST", "/api/documents/x/export-pdf", "{}", no_doc},
        {"GET", d + "/versions/not-a-uuid", std::nullopt, no_version},
        {"GET", d + "/versions/" + nobody, std::nullopt, no_version},
        {"GET", d + "/versions/" + foreign_version, std::nullopt, no_version},
        {"POST", d + "/versions/" + foreign_version + "/restore", "{}", no_version},
        {"DELETE", d + "/versions/" + foreign_version, std::nullopt, no_version},
        {"GET",
         "/api/bases/not-a-base/documents",
         std::nullopt,
         {403, zh("no_permission_access"), "", false}},
        {"POST",
         "/api/bases/not-a-base/documents",
         "{}",
         {403, zh("no_permission_access"), "", false}},
        {"PUT", d, "{\"name\"", bad_body},
        {"PUT", d, "[1,2]", bad_body},
        {"PUT", d, "\"text\"", bad_body},
        {"POST", "/api/bases/" + base + "/documents", "not json", bad_body},
        {"POST", d + "/versions", std::nullopt, bad_body},
        {"POST", d + "/versions", "null", bad_body},
        {"POST", d + "/export-pdf", "[]", bad_body},
        {"PUT", d, R"({"name":5})", invalid},
        {"PUT", d, R"({"name":null})", invalid},
        {"PUT", d, R"({"name":")" + long_name + "\"}", invalid},
        {"PUT", d, R"({"content":{"ops":[]}})", invalid},
        {"PUT", d, R"({"content":null})", invalid},
        {"PUT", d, R"({"content":"a\u0000b"})", invalid},
        {"PUT", d, R"({"content_format":"a-format-name-longer-than-twenty"})", invalid},
        {"PUT", d, R"({"is_pinned":"yes"})", invalid},
        {"PUT", d, R"({"order":"first"})", invalid},
        {"PUT", d, R"({"order":1.5})", invalid},
        {"PUT", d, R"({"order":99999999999})", invalid},
        {"POST", "/api/bases/" + base + "/documents", R"({"name":["a"]})", invalid},
        {"POST", d + "/versions", R"({"name":")" + long_name + "\"}", invalid},
        {"POST", d + "/versions", R"({"change_summary":")" + std::string(501, 's') + "\"}",
         invalid},
    };
    // Taken after the setup and compared whole at the end, so that even one member written before
    // a refusal would show.
    const json before = ok(owner, "GET", d)["data"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.raw.value_or("(no body)"));
        std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + owner.token}};
        if (c.raw) headers["Content-Type"] = "application/json";
        // Goes to the server directly, so that the body is sent exactly as written in the case.
        expect_refusal(server_->request(c.method, c.path, c.raw.value_or(""), headers), c.want);
    }
    EXPECT_EQ(ok(owner, "GET", d)["data"], before);
    // Only the version made at creation is left: the refused POSTs added none and the refused
    // DELETEs removed none.
    EXPECT_EQ(versions(owner, doc)["total"], 1);
}

// Fills a base to its limit, checks that one more is refused, then deletes one document and
// creates again.
TEST_F(Documents, ABaseHoldsTenDocumentsAndADeletionFreesAPlace) {
    const User owner = make_user("limit");
    const std::string base = create_base(owner);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        const json d = create_document(owner, base, {{"name", "D" + std::to_string(i)}});
        // Positions count from 0, so the tenth document has order 9.
        EXPECT_EQ(d["order"], i);
        ids.push_back(d["id"]);
    }
    expect_refusal(call(owner, "POST", "/api/bases/" + base + "/documents", json::object()),
                   {400, zh("each_base_most_documents"), "", false});
    // Removes D3 from the middle, so the freed place is not simply the last one.
    ok(owner, "DELETE", "/api/documents/" + ids[3], nullptr, 204);
    // Created with an empty body, which shows the defaults: a placeholder name, empty content and
    // the delta format.
    const json eleventh = create_document(owner, base);
    EXPECT_EQ(eleventh["name"], "未命名文档");
    EXPECT_EQ(eleventh["content"], "");
    EXPECT_EQ(eleventh["content_format"], "delta");
    const json list = ok(owner, "GET", "/api/bases/" + base + "/documents")["data"];
    EXPECT_EQ(list["total"], 10);
    // The list leaves the content out; it has to be read from the document itself.
    EXPECT_FALSE(list["items"][0].contains("content"));
}

// The first version gets a fixed name and summary of its own, not the document's name, and a copy
// of the content with the text unchanged.
TEST_F(Documents, CreationMakesVersionOne) {
    const User owner = make_user("first");
    const json doc = create_document(
        owner, create_base(owner),
        {{"name", "Plan"}, {"content", R"({"ops":[]})"}, {"content_format", "delta"}});
    const json list = versions(owner, doc["id"]);
    ASSERT_EQ(list["total"], 1);
    const json v = list["items"][0];
    EXPECT_EQ(v["version_number"], 1);
    EXPECT_EQ(v["name"], "初始版本");
    EXPECT_EQ(v["change_summary"], "创建文档");
    EXPECT_EQ(v["content"], R"({"ops":[]})");
    EXPECT_EQ(v["created_by"], owner.id);
    EXPECT_EQ(doc["created_by"], owner.id);
    EXPECT_EQ(doc["updated_by"], owner.id);
}

// Walks one document through saves that differ in length and age. The empty first version is the
// starting point: 150 characters more make a version; 20 more after 5 minutes do not; 16 minutes
// after the newest version a small change does; 99 characters fewer after 1 minute do not.
TEST_F(Documents, SavesMakeVersionsByLengthChangeAndAge) {
    FixedClock clock;
    const User owner = make_user("rules");
    const std::string doc = create_document(owner, create_base(owner), {{"name", "Notes"}})["id"];
    const std::string d = "/api/documents/" + doc;
    struct Step {
        // Counted from the step before, not from the start, so steps of 5 and 11 minutes add up to
        // the 16 that trigger the timed version.
        int minutes_later;
        std::size_t length;
        // Sent as Accept-Language. The summary follows it, while the version's name is expected in
        // Chinese even for the English step.
        std::string lang;
        std::optional<std::string> summary;  // nothing: no version made
    };
    const std::vector<Step> steps = {
        {1, 150, "en-US", "Content changed by 150 characters"},
        {5, 170, "en-US", std::nullopt},
        {11, 175, "zh-CN", "定时自动保存"},  // 16 minutes after the newest version
        {1, 76, "zh-CN", std::nullopt},      // 99 characters shorter, a minute after the newest
    };
    // Starts at 1 for the version made when the document was created.
    std::size_t expected_versions = 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        clock.advance(std::chrono::minutes(s.minutes_later));
        SCOPED_TRACE("step " + std::to_string(i));
        HttpReply r = call(owner, "PUT", d, {{"content", text_of_length(s.length)}},
                           {{"Accept-Language", s.lang}});
        ASSERT_EQ(r.status, 200) << r.body;
        const json list = versions(owner, doc);
        const bool made = s.summary.has_value();
        if (made) ++expected_versions;
        // Stops the test on a wrong total, because the checks below read items[0] as the version
        // this step made.
        ASSERT_EQ(list["total"], expected_versions);
        if (made) {
            EXPECT_EQ(list["items"][0]["change_summary"], *s.summary);
            EXPECT_EQ(list["items"][0]["name"], "版本 Notes");
            EXPECT_EQ(list["items"][0]["content"], text_of_length(s.length));
        }
    }
    // A save without content never makes a version, however old the newest one is.
    clock.advance(std::chrono::minutes(60));
    // An hour is well past the 16 minutes that were enough above, so only the absence of content
    // explains why no version appears.
    ok(owner, "PUT", d, {{"name", "Renamed"}});
    EXPECT_EQ(versions(owner, doc)["total"], expected_versions);
}

// Saves with the update time the caller last saw, written in many forms. Both sides are compared
// by whole seconds in UTC. Matching forms save, empty values skip the comparison, and everything
// else, unreadable values included, is a conflict that leaves the document untouched.
TEST_F(Documents, ExpectedUpdateTimeMatchesInEachFormAndAStaleOneConflicts) {
    const User owner = make_user("conflict");
    const std::string doc = create_document(owner, create_base(owner), {{"name", "C"}})["id"];
    const std::string d = "/api/documents/" + doc;
    // A stored time with a fraction, so that whole-second matching is what is tested.
    const auto stored = util::parse_time("2026-03-04 05:06:07.654321").value();
    // Every successful save moves updated_at, so the stored time is put back before each try;
    // otherwise only the first form could match.
    auto reset = [&] {
        store::update_row(store::session(), "documents", doc,
                          {{"updated_at", util::db_time(stored)}});
        store::end_session();
    };
    const std::int64_t seconds = 1772600767;  // 2026-03-04T05:06:07Z
    // The fraction is dropped, so .9 matches the stored .654321. 13:06:07+08:00 is 05:06:07 in
    // UTC, and a time without an offset is taken as UTC. Numbers may be seconds or milliseconds,
    // as a number or as text: 1772600767999 falls in the same second as 1772600767. Spaces around
    // the text are ignored.
    const std::vector<json> matching = {"2026-03-04T05:06:07.654321",
                                        "2026-03-04T05:06:07Z",
                                        "2026-03-04T05:06:07.9+00:00",
                                        "2026-03-04T13:06:07+08:00",
                                        json(seconds),
                                        std::to_string(seconds),
                                        json(seconds * 1000 + 999),
                                        " " + std::to_string(seconds * 1000) + " "};
    for (const json& expected : matching) {
        SCOPED_TRACE(expected.dump());
        reset();
        HttpReply r =
            call(owner, "PUT", d, {{"name", "matched"}, {"expected_updated_at", expected}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // Empty values skip the check.
    for (const json& empty : {json(nullptr), json(""), json(0), json(false)}) {
        reset();
        EXPECT_EQ(
            call(owner, "PUT", d, {{"name", "unchecked"}, {"expected_updated_at", empty}}).status,
            200);
    }
    // The first two are exactly one second early. The rest cannot be read as a time, such as 30
    // February or a hundred thousand digits, and must count as a conflict: neither skipped like an
    // empty value nor refused with 422.
    const std::vector<json> stale = {"2026-03-04T05:06:06",
                                     json(seconds - 1),
                                     "yesterday",
                                     json(true),
                                     json::array({1}),
                                     "2026-02-30T05:06:07",
                                     std::string(100000, '9'),
                                     "2026-03-04T05:06:07" + std::string(100000, '0')};
    for (const json& expected : stale) {
        SCOPED_TRACE(expected.dump());
        reset();
        // Read after the reset, so the comparison below also covers the stored update time.
        const json before = ok(owner, "GET", d)["data"];
        HttpReply r = call(owner, "PUT", d,
                           {{"name", "lost"}, {"content", "x"}, {"expected_updated_at", expected}});
        expect_refusal(
            r, {409, zh("document_been_modified_someone_else_refresh_try_again"), "", false});
        EXPECT_EQ(ok(owner, "GET", d)["data"], before);
    }
    // The saves that passed carried only a name and the stale ones were refused, so the version
    // from creation is still the only one.
    EXPECT_EQ(versions(owner, doc)["total"], 1);
}

// Members a client may not set are ignored without an error: the save answers 200 and writes the
// rest. The foreign base and the other user really exist, so the values are not dropped merely for
// pointing at nothing.
TEST_F(Documents, OnlyEditableMembersAreWritten) {
    const User owner = make_user("members"), other = make_user("othermember");
    const std::string base = create_base(owner), other_base = create_base(other);
    const json doc = create_document(owner, base, {{"name", "M"}});
    const json saved = ok(owner, "PUT", "/api/documents/" + doc["id"].get<std::string>(),
                          {{"base_id", other_base},
                           {"created_by", other.id},
                           {"id", util::uuid4()},
                           {"created_at", "2000-01-01T00:00:00"},
                           {"name", "Kept"},
                           {"content_format", "markdown"},
                           {"is_pinned", true},
                           {"order", 7}})["data"];
    EXPECT_EQ(saved["id"], doc["id"]);
    EXPECT_EQ(saved["base_id"], base);
    EXPECT_EQ(saved["created_by"], owner.id);
    EXPECT_EQ(saved["created_at"], doc["created_at"]);
    EXPECT_EQ(saved["name"], "Kept");
    EXPECT_EQ(saved["content_format"], "markdown");
    EXPECT_EQ(saved["is_pinned"], true);
    // The order is taken as given, with no regard to the base holding a single document.
    EXPECT_EQ(saved["order"], 7);
}

// Makes versions 2 to 7 by hand, restores number 3, and checks that this adds version 8 and does
// not rewind the history. The later part shows how numbers are handed out once the newest version
// is deleted.
TEST_F(Documents, RestoreMakesANewVersionWithTheOldContent) {
    const User owner = make_user("restore"), editor = make_user("restoreeditor");
    const std::string base = create_base(owner);
    add_member(owner, base, editor, "editor");
    const std::string doc = create_document(owner, base, {{"content", "v1"}})["id"];
    const std::string d = "/api/documents/" + doc;
    std::string v3;
    for (int n = 2; n <= 7; ++n) {
        // The content changes by only a few characters and no time to speak of passes, so the save
        // makes no version itself and the manual one after it gets number n.
        ok(owner, "PUT", d, {{"content", "content " + std::to_string(n)}});
        const json made = ok(owner, "POST", d + "/versions", json::object(), 201)["data"];
        EXPECT_EQ(made["version_number"], n);
        EXPECT_EQ(made["name"], "版本 #" + std::to_string(n));
        EXPECT_EQ(made["change_summary"], "手动保存版本");
        // Keeps the id of the version holding "content 3", the one restored below.
        if (n == 3) v3 = made["id"];
    }
    // Changes the format too, so the restore has to bring back "delta" along with the old content.
    ok(owner, "PUT", d, {{"content", "latest"}, {"content_format", "markdown"}});
    // Done by the editor, who may restore but not save versions by hand; both the new version and
    // the document must then name the editor and not the owner.
    const json restored =
        ok(editor, "POST", d + "/versions/" + v3 + "/restore", json::object())["data"];
    EXPECT_EQ(restored["version_number"], 8);
    EXPECT_EQ(restored["name"], "恢复到版本 #3");
    EXPECT_EQ(restored["change_summary"], "从版本 #3 恢复");
    EXPECT_EQ(restored["content"], "content 3");
    EXPECT_EQ(restored["created_by"], editor.id);
    const json now = ok(owner, "GET", d)["data"];
    EXPECT_EQ(now["content"], "content 3");
    EXPECT_EQ(now["content_format"], "delta");
    EXPECT_EQ(now["updated_by"], editor.id);
    // Seven versions and the restored one. The text "latest", which was in no version, is not
    // saved separately before it is replaced.
    EXPECT_EQ(versions(owner, doc)["total"], 8);

    // A named manual version, and deleting the newest lets its number be taken again.
    const json named = ok(owner, "POST", d + "/versions",
                          {{"name", "Milestone"}, {"change_summary", "why"}}, 201)["data"];
    EXPECT_EQ(named["version_number"], 9);
    EXPECT_EQ(named["name"], "Milestone");
    EXPECT_EQ(named["change_summary"], "why");
    ok(owner, "DELETE", d + "/versions/" + named["id"].get<std::string>(), nullptr, 204);
    // The next number follows the highest one left, so after version 9 is deleted the new version
    // is 9 again. It has a new id, and the deleted id still answers 404.
    EXPECT_EQ(ok(owner, "POST", d + "/versions", json::object(), 201)["data"]["version_number"], 9);
    expect_refusal(call(owner, "GET", d + "/versions/" + named["id"].get<std::string>()),
                   {404, zh("version_does_not_exist"), "", false});
}

// A version goes only if it is both outside the newest fifty and older than thirty days. The first
// block has too many versions but none old; the second has ten old ones beyond the limit.
TEST_F(Documents, OldVersionsArePrunedBeyondFiftyOnceOlderThanThirtyDays) {
    const User owner = make_user("prune");
    const DocumentVersionService versions_service;
    auto make_document = [&] {
        return create_document(owner, create_base(owner))["id"].get<std::string>();
    };
    // Versions written straight into the table, without the pruning that follows each new one.
    auto seed_versions = [&](const std::string& doc, int n) {
        // All n rows go in within one transaction. Together with the version from creation the
        // document then holds n + 1.
        auto& s = store::session();
        s.begin();
        for (int i = 0; i < n; ++i)
            versions_service.insert_version_locked(doc, "v", "c", "delta", owner.id, "seed");
        s.commit();
        store::end_session();
    };
    // Goes through the service's ordinary path, so the new version is followed by pruning.
    auto add_version = [&](const std::string& doc) {
        versions_service.create_version(doc, "v", "c", "delta", owner.id, std::nullopt);
    };
    {
        const std::string young = make_document();
        // 1 + 59 gives 60, and one more gives 61. Eleven lie outside the newest fifty, yet all are
        // minutes old at most, so nothing is removed.
        seed_versions(young, 59);
        EXPECT_EQ(versions_service.get_version_count(young), 60);
        add_version(young);
        EXPECT_EQ(versions_service.get_version_count(young), 61);
    }
    {
        FixedClock clock;
        // Goes back 57600 minutes, which is 40 days. The document has to be created after this, so
        // that its first version is old as well.
        clock.advance(std::chrono::minutes(-40 * 24 * 60));
        const std::string doc = make_document();
        seed_versions(doc, 9);  // versions 1 to 10 are 40 days old
        // Returns to the present, so the next fifty, numbers 11 to 60, are new.
        clock.advance(std::chrono::minutes(40 * 24 * 60));
        seed_versions(doc, 50);
        EXPECT_EQ(versions_service.get_version_count(doc), 60);
        add_version(doc);
        // After version 61 is added, numbers 1 to 11 lie outside the newest fifty. Numbers 1 to 10
        // are 40 days old and go; number 11 is new and stays, which leaves 51, from 61 at the
        // front to 11 at the back.
        const auto left = versions_service.get_list_by_document(doc);
        ASSERT_EQ(left.size(), 51u);
        EXPECT_EQ(left.back()["version_number"], 11);
        EXPECT_EQ(left.front()["version_number"], 61);
    }
    // The service calls above ran on this thread's own session and not in the server, so the test
    // ends it itself.
    store::end_session();
}

// Deletes one of two documents in a base and counts the version rows of both, so that a deletion
// reaching too far would show as well.
TEST_F(Documents, DeletingADocumentDeletesItsVersions) {
    const User owner = make_user("deleting");
    const std::string base = create_base(owner);
    const std::string doc = create_document(owner, base)["id"],
                      kept = create_document(owner, base)["id"];
    for (int i = 0; i < 3; ++i)
        ok(owner, "POST", "/api/documents/" + doc + "/versions", json::object(), 201);
    // Reads the table directly, because once the document is gone the version routes answer 404
    // and could not reveal rows left behind.
    auto count = [](const std::string& id) {
        auto n = store::select_rows(store::session(), "document_versions", "document_id = ?", {id})
                     .size();
        store::end_session();
        return n;
    };
    // The version from creation and the three made by hand.
    EXPECT_EQ(count(doc), 4u);
    ok(owner, "DELETE", "/api/documents/" + doc, nullptr, 204);
    EXPECT_EQ(count(doc), 0u);
    EXPECT_EQ(count(kept), 1u);
    expect_refusal(call(owner, "GET", "/api/documents/" + doc),
                   {404, zh("document_does_not_exist"), "", false});
    // A second deletion is refused like any unknown document and does not pass as done.
    expect_refusal(call(owner, "DELETE", "/api/documents/" + doc),
                   {404, zh("document_does_not_exist"), "", false});
}

// Two rounds of twenty callers at once. In the first all save from the same update time and
// exactly one may win, so the comparison and the write must not be separable. In the second all
// create versions, and no two may receive the same number.
TEST_F(Documents, ConcurrentSavesFromOneUpdateTimeHaveOneWinnerAndVersionsDistinctNumbers) {
    const User owner = make_user("race");
    const std::string doc = create_document(owner, create_base(owner))["id"];
    const std::string d = "/api/documents/" + doc;
    // An update time well in the past, so every save that passes moves it to another second.
    store::update_row(store::session(), "documents", doc,
                      {{"updated_at", "2020-01-01 00:00:00.000000"}});
    store::end_session();
    constexpr int kCallers = 20;
    std::vector<int> statuses(kCallers, 0);
    // Each thread writes only its own element, so no lock is needed; join comes before the
    // reading. A call that fails leaves its 0 behind.
    std::vector<int> numbers(kCallers, 0);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kCallers; ++i)
            threads.emplace_back([&, i] {
                statuses[i] =
                    call(owner, "PUT", d,
                         {{"content", "writer " + std::to_string(i) + std::string(120, 'x')},
                          {"expected_updated_at", "2020-01-01T00:00:00"}})
                        .status;
            });
        for (auto& t : threads) t.join();
    }
    int winners = 0;
    for (int s : statuses) {
        // Losing must look like an ordinary conflict; a lock timeout or server error would be
        // another status and fail here.
        EXPECT_TRUE(s == 200 || s == 409) << s;
        winners += s == 200;
    }
    EXPECT_EQ(winners, 1);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kCallers; ++i)
            threads.emplace_back([&, i] {
                HttpReply r = call(owner, "POST", d + "/versions", json::object());
                if (r.status == 201) numbers[i] = r.body_json()["data"]["version_number"];
            });
        for (auto& t : threads) t.join();
    }
    std::set<int> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCallers));
    // A 0 would mean that some request did not answer 201, since real numbers start at 1.
    EXPECT_EQ(distinct.count(0), 0u);
    // Two versions come from before the second round, one from creation and one from the winning
    // save; the twenty manual ones bring the total to 22.
    EXPECT_EQ(versions(owner, doc)["total"], 2 + kCallers);
}

}  // namespace
}  // namespace quorvel::testing::files_tests
