// Public forms over HTTP: management with its defaults and refusals, the validity order, the
// captcha, the field checks, read-only defaults, allowed lists, links, the submit limit,
// submissions paging and what a form token may read.
#include "cache/cache.h"
#include "sharing_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sharing_tests;

namespace {

// Fixture for driving public forms over HTTP and then checking what was stored. SetUp makes an
// owner, a base and a table; a test adds fields with field(), publishes the table with form(), and
// posts as a visitor with submit() and the share token. Results are read back through the record
// route, from database rows or from the cache. Fields and some form states are written directly to
// the store, which lets a test set up configurations and states without going through the
// management routes and their refusals.
class FormsTest : public SharingTest {
  protected:
    // The order matters: the base needs its owner and the table needs both. The primary field's id
    // comes from the table's creation answer, so no second request is needed.
    void SetUp() override {
        owner = make_user("owner");
        base = create_base(owner);
        const json t = create_table(owner, base, {{"name", "Requests"}});
        table = t["id"];
        primary = t["primary_field_id"];
    }

    // A field stored directly, with the configuration a test needs.
    std::string field(const std::string& table_id, const std::string& name, const std::string& type,
                      const json& config = json::object(), const json& options = json::object(),
                      bool required = false) {
        // Shared by all the tests in one process and incremented before use, so the first field
        // gets order 11 and a later one sorts after those made before it, whichever table it
        // belongs to.
        static int order = 10;
        auto& s = store::session();
        // Only the "fields" row is written, so no route checks the configuration. That is what
        // lets a test store a broken pattern or a non-numeric length and see how a submission
        // copes with it.
        json f = store::insert_row(s, "fields",
                                   {{"table_id", table_id},
                                    {"name", name},
                                    {"type", type},
                                    {"config", config},
                                    {"options", options},
                                    {"is_required", required},
                                    {"order", ++order}});
        store::end_session();
        return f["id"];
    }
    // Posts as the owner and expects 201, so a refused creation shows up here and not in a later
    // step. An empty table_id means the fixture's own table. With an empty body the form requires
    // a captcha, which is why tests of other checks pass require_captcha as false.
    json form(const json& body = json::object(), const std::string& table_id = "") {
        return ok(owner, "POST",
                  "/api/tables/" + (table_id.empty() ? table : table_id) + "/form-shares", body,
                  201)["data"];
    }
    // A submission from `client`, or else from an address of its own, so that the per-address
    // limit of submissions is not what the tests of the form's own checks meet.
    HttpReply submit(const std::string& token, const json& body, const std::string& client = "") {
        static int next = 0;
        const std::string from =
            client.empty() ? "198.51.100." + std::to_string(next++ % 250 + 1) : client;
        return anon("POST", "/api/form-shares/" + token + "/submit", body, from);
    }
    // Goes through the owner's record route rather than the raw row, so the tests compare values
    // as the service presents them.
    json record_values(const std::string& id) {
        return ok(owner, "GET", "/api/records/" + id)["data"]["values"];
    }
    // A visitor is handed the captcha as an image, so the test takes the code from the cache entry
    // kept under the form's token. An absent entry or an entry without a code gives an empty
    // string, which the caller's size check then catches.
    static std::string captcha_code(const std::string& token) {
        auto entry = cache::cache_or_local().get("captcha:" + token);
        return entry ? entry->value("code", std::string()) : std::string();
    }

    User owner;
    // Ids as strings, ready to be joined into paths; primary is the id of the table's primary
    // field.
    std::string base, table, primary;
};

TEST_F(FormsTest, CreationDefaultsSettingsCleaningAndRefusals) {
    const std::string text = field(table, "Note", "single_line_text");
    // Three inputs that need cleaning: readOnly is the number 1 and comes back as true, the
    // primary field's setting is a plain string and is dropped, and columns is the text "9", which
    // is converted and then cut to 4.
    json f = form({{"field_settings",
                    {{text, {{"readOnly", 1}, {"defaultValue", nullptr}}}, {primary, "plain"}}},
                   {"columns", "9"},
                   {"allowed_fields", {text, primary}}});
    EXPECT_EQ(f["is_active"], true);
    EXPECT_EQ(f["allow_anonymous"], true);
    EXPECT_EQ(f["require_captcha"], true);
    EXPECT_EQ(f["submit_button_text"], "提交");
    EXPECT_EQ(f["success_message"], "提交成功，感谢您的参与！");
    EXPECT_EQ(f["theme"], "default");
    EXPECT_EQ(f["columns"], 4);
    EXPECT_EQ(f["current_submissions"], 0);
    // Comparing the whole object proves both that the string entry is gone and that an explicit
    // null default survives the cleaning.
    EXPECT_EQ(f["field_settings"], json({{text, {{"readOnly", true}, {"defaultValue", nullptr}}}}));
    EXPECT_EQ(f["allowed_fields"], json({text, primary}));
    EXPECT_EQ(f["can_submit"], true);
    EXPECT_EQ(f["is_expired"], false);
    const std::string token = f["share_token"];
    EXPECT_EQ(token.size(), 43u);
    // Finding no character outside this set means the token can stand in a URL path without
    // escaping, as share_url and the requests in these tests use it.
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(f["share_url"], "/form/" + token);
    // Only non-object settings: the column stays null.
    json g = form({{"field_settings", {{text, 3}}}, {"columns", "x"}});
    // The answer shows an empty object even though the stored column is null, so a client does not
    // have to handle both. Text that is no number gives 1 column instead of a refusal.
    EXPECT_EQ(g["field_settings"], json::object());
    EXPECT_EQ(g["columns"], 1);
    EXPECT_TRUE(row("form_shares", g["id"])["field_settings"].is_null());

    User editor = make_user("editor"), viewer = make_user("viewer");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");
    // A well-formed id that belongs to no table. The refusals pair it with the malformed "nope" to
    // show that both answer 404 with the same message.
    const std::string missing = util::uuid4();
    // Taken after the two successful creations above, so the later comparison covers just the
    // refused requests.
    const std::size_t before = count_rows("form_shares");
    const std::string path = "/api/tables/" + table + "/form-shares";
    // An entry gives the user, method, path, body, status and message; the last values, where
    // present, describe the error code and the member at fault. Unknown ids are listed without the
    // valid ones: text, "x1", "x2" reports only ['x1', 'x2']. A max_submissions that cannot be
    // converted is not a validation error but a 500 carrying the conversion's text, whereas
    // members of the wrong type or length answer 422.
    expect_refusals({
        {viewer, "POST", path, json::object(), 403, zh("no_permission_create_form_share"), ""},
        {owner, "POST", "/api/tables/" + missing + "/form-shares", json::object(), 404,
         zh("table_does_not_exist"), ""},
        {owner, "POST", "/api/tables/nope/form-shares", json::object(), 404,
         zh("table_does_not_exist"), ""},
        {owner,
         "POST",
         path,
         {{"allowed_fields", {text, "x1", "x2"}}},
         400,
         zh("form_share_invalid_fields", json::array({"['x1', 'x2']"})),
         ""},
        {owner,
         "POST",
         path,
         {{"field_settings", {{"zz", {{"readOnly", true}}}}}},
         400,
         zh("form_share_invalid_fields", json::array({"['zz']"})),
         ""},
        {owner,
         "POST",
         path,
         {{"expires_at", "later"}},
         400,
         zh("expiry_time_valid_unix_timestamp"),
         ""},
        {owner, "POST", path, {{"expires_at", unix_now() - 10}}, 400, zh("expiry_time_past"), ""},
        {owner,
         "POST",
         path,
         {{"max_submissions", "many"}},
         500,
         zh("form_share_create_failed",
            json::array({"invalid literal for int() with base 10: 'many'"})),
         ""},
        // Malformed members.
        {owner,
         "POST",
         path,
         {{"title", 5}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "title"},
        {owner,
         "POST",
         path,
         {{"title", std::string(201, 'x')}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "title"},
        {owner,
         "POST",
         path,
         {{"allowed_fields", "abc"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "allowed_fields"},
        {owner,
         "POST",
         path,
         {{"allowed_fields", {1, 2}}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "allowed_fields"},
        {owner,
         "POST",
         path,
         {{"field_settings", json::array({1})}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "field_settings"},
    });
    // None of the refusals may leave a row behind, including the one that fails while converting
    // max_submissions.
    EXPECT_EQ(count_rows("form_shares"), before);
    // An editor may create; an expiry of now is accepted; max_submissions converts.
    // (A call that the second's end overtook is refused as past, and made again.)
    const HttpReply e = within_one_second([&](long long second) {
        return call(editor, "POST", path, {{"expires_at", second}, {"max_submissions", "3"}});
    });
    ASSERT_EQ(e.status, 201) << e.body;
    EXPECT_EQ(e.body_json()["data"]["max_submissions"], 3);
}

TEST_F(FormsTest, ManagementRoutesCreatorBypassAndRoles) {
    User admin = make_user("admin"), editor = make_user("editor"), viewer = make_user("viewer"),
         outsider = make_user("outsider");
    add_member(owner, base, admin, "admin");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");
    // Made by the editor and not the owner, so that the requests below exercise the rights a
    // creator has over its own form.
    const json mine =
        ok(editor, "POST", "/api/tables/" + table + "/form-shares", json::object(), 201)["data"];
    const std::string one = "/api/form-shares/" + mine["id"].get<std::string>();
    // The creator (editor) may change it; another editor's form needs admin.
    json changed =
        ok(editor, "PUT", one,
           {{"title", "Signup"}, {"max_submissions", 0}, {"columns", 2}, {"theme", nullptr}});
    EXPECT_EQ(changed["data"]["title"], "Signup");
    // A maximum of 0 is a real limit and not "unlimited": with 0 submissions so far it is already
    // reached, so the form closes at once. Unlimited is expressed by null, as the last validity
    // case shows.
    EXPECT_EQ(changed["data"]["can_submit"], false);
    EXPECT_EQ(changed["data"]["is_reached_limit"], true);
    // An explicit null is stored as null; the "default" theme given at creation is not put back.
    EXPECT_EQ(changed["data"]["theme"], nullptr);
    EXPECT_EQ(changed["message"], zh("form_share_updated_successfully"));
    // A viewer may list and read forms although the refusals below deny it changing or deleting
    // them.
    json list = ok(viewer, "GET", "/api/tables/" + table + "/form-shares");
    EXPECT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(ok(viewer, "GET", one)["data"]["id"], mine["id"]);
    // The outsider is no member of the base, so even reading is refused. Ids that are not in id
    // format, such as "not-an-id" and "1", are treated as forms that do not exist. The body with
    // max_submissions "lots" also carries a new title, which the check after this list relies on.
    expect_refusals({
        {viewer, "PUT", one, {{"title", "x"}}, 403, zh("no_permission_update_form_share"), ""},
        {viewer, "DELETE", one, nullptr, 403, zh("no_permission_delete_form_share"), ""},
        {outsider, "GET", one, nullptr, 403, zh("no_permission_access_table_2"), ""},
        {outsider, "GET", "/api/tables/" + table + "/form-shares", nullptr, 403,
         zh("no_permission_access_table_2"), ""},
        {outsider, "GET", one + "/submissions", nullptr, 403,
         zh("no_permission_view_submission_records_form"), ""},
        {owner, "GET", "/api/tables/" + util::uuid4() + "/form-shares", nullptr, 404,
         zh("table_does_not_exist"), ""},
        {owner, "GET", "/api/form-shares/" + util::uuid4(), nullptr, 404,
         zh("form_share_does_not_exist"), ""},
        {owner, "PUT", "/api/form-shares/not-an-id", json::object(), 404,
         zh("form_share_does_not_exist"), ""},
        {owner, "DELETE", "/api/form-shares/1", nullptr, 404, zh("form_share_does_not_exist"), ""},
        {owner, "PUT", one, {{"expires_at", 5}}, 400, zh("expiry_time_past"), ""},
        {owner,
         "PUT",
         one,
         {{"allowed_fields", {"nope"}}},
         400,
         zh("form_share_invalid_fields", json::array({"['nope']"})),
         ""},
        {owner,
         "PUT",
         one,
         {{"max_submissions", "lots"}, {"title", "lost"}},
         500,
         zh("form_share_update_failed",
            json::array({"invalid literal for int() with base 10: 'lots'"})),
         ""},
        {owner,
         "PUT",
         one,
         {{"theme", json::object()}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "theme"},
    });
    // The failed update sent the title "lost" along with the bad number. The old title still being
    // there shows that an update is applied as a whole or not at all.
    EXPECT_EQ(row("form_shares", mine["id"])["title"], "Signup");
    // The creator's bypass lapses with its role.
    ok(owner, "PUT", "/api/bases/" + base + "/members/" + editor.id, {{"role", "viewer"}});
    expect_refusals(
        {{editor, "PUT", one, {{"title", "y"}}, 403, zh("no_permission_update_form_share"), ""}});
    // The admin did not create this form, so the deletion rests on the role alone. The row itself
    // is gone afterwards rather than marked as deleted.
    EXPECT_EQ(ok(admin, "DELETE", one)["message"], zh("form_share_deleted_successfully"));
    EXPECT_TRUE(row("form_shares", mine["id"]).is_null());
}

TEST_F(FormsTest, ValidityOrderAndThePublicRoutesRefusals) {
    // With the captcha off, an empty submission to a valid form succeeds, so a refusal in the
    // cases below comes from the form's state.
    const json f = form({{"require_captcha", false}});
    const std::string token = f["share_token"];
    const std::string id = f["id"];
    json v = anon("GET", "/api/form-shares/" + token + "/validate").body_json();
    EXPECT_EQ(v["message"], zh("form_share_valid"));
    EXPECT_EQ(v["data"], json({{"valid", true},
                               {"require_captcha", false},
                               {"can_submit", true},
                               {"allow_anonymous", true}}));
    // Each later state is masked by the earlier ones.
    struct Case {
        // Written over the stored row, so a column that a case leaves out keeps the value of the
        // case before it.
        json columns;
        int status;
        std::string key;
    };
    // The cases must run in this order. The first has all three faults and reports the inactive
    // form; the second reactivates it and reports the expiry although the limit is 0; the third
    // moves the expiry ahead, leaving the limit to be reported. The third and fourth rely on
    // is_active still being true from the second.
    std::vector<Case> cases{
        {{{"is_active", false}, {"expires_at", unix_now() - 5}, {"max_submissions", 0}},
         403,
         "form_share_been_invalidated"},
        {{{"is_active", true}, {"expires_at", unix_now() - 5}, {"max_submissions", 0}},
         403,
         "form_share_expired"},
        // An expiry still ahead (a minute, so the clock passing a second while the cases
        // before run cannot expire it).
        {{{"expires_at", unix_now() + 60}, {"max_submissions", 0}}, 403, "submission_limit_reached"},
        {{{"expires_at", nullptr}, {"max_submissions", nullptr}}, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns.dump());
        // The row is changed directly because the management route refuses an expiry in the past,
        // so an expired form could not be set up through it.
        store::update_row(store::session(), "form_shares", id, c.columns);
        store::end_session();
        // The state is checked before anything particular to a route, so all four give the same
        // refusal. In the valid case their answers are not compared here, since the captcha route
        // would still refuse this form for having no captcha.
        for (const std::string route :
             {"validate", "schema", "captcha", "members/search?query=a"}) {
            HttpReply r = anon("GET", "/api/form-shares/" + token + "/" + route);
            if (c.status != 200) {
                expect_refusal(r, {c.status, zh(c.key), ""});
            }
        }
        HttpReply s = submit(token, {{"values", json::object()}});
        if (c.status != 200)
            expect_refusal(s, {c.status, zh(c.key), ""});
        else
            EXPECT_EQ(s.status, 200) << s.body;
        // Anonymous table reads with the form token answer 401 with the same key.
        HttpReply t = anon("GET", "/api/tables/" + table + "?share_token=" + token);
        // Table reads report an unusable token as 401 where the form's own routes use 403. Only
        // the status is compared.
        EXPECT_EQ(t.status, c.status == 200 ? 200 : 401) << t.body;
    }
    expect_refusal(anon("GET", "/api/form-shares/unknown/validate"),
                   {404, zh("form_share_does_not_exist"), ""});
    expect_refusal(anon("GET", "/api/form-shares/unknown/schema"),
                   {404, zh("form_share_does_not_exist"), ""});
    expect_refusal(anon("POST", "/api/form-shares/unknown/submit", json::object()),
                   {404, zh("form_share_does_not_exist"), ""});
    // A form without a captcha refuses to make one.
    expect_refusal(anon("GET", "/api/form-shares/" + token + "/captcha"),
                   {400, zh("form_does_not_require_captcha"), ""});
    // Malformed submission bodies.
    for (const json& body :
         {json{{"values", "x"}}, json{{"values", json::array()}}, json{{"submitter_info", 3}}}) {
        // The body is an object but a member has the wrong shape, which is a validation error. A
        // body that is not an object at all, or not JSON, answers 400 in the checks that follow.
        HttpReply r = submit(token, body);
        EXPECT_EQ(r.status, 422) << body.dump() << r.body;
    }
    EXPECT_EQ(anon("POST", "/api/form-shares/" + token + "/submit", json::array()).status, 400);
    // Sent through the server object because anon() takes a JSON value and so could not send
    // broken text.
    HttpReply raw = server_->request("POST", "/api/form-shares/" + token + "/submit", "{oops",
                                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(raw.status, 400) << raw.body;
}

TEST_F(FormsTest, CaptchaIsSharedByTheFormsVisitors) {
    const json f = form();
    const std::string token = f["share_token"];
    HttpReply first = anon("GET", "/api/form-shares/" + token + "/captcha");
    ASSERT_EQ(first.status, 200) << first.body;
    const json data = first.body_json()["data"];
    EXPECT_EQ(data["expire"], 300);
    EXPECT_EQ(data["image"].get<std::string>().rfind("data:image/", 0), 0u);
    // The code is kept under the form's token alone, with nothing to tell visitors apart. That is
    // why the next visitor's captcha replaces this one.
    const std::string code_a = captcha_code(token);
    ASSERT_EQ(code_a.size(), 4u);
    // A second visitor fetches a new captcha: the first code no longer matches.
    ASSERT_EQ(anon("GET", "/api/form-shares/" + token + "/captcha").status, 200);
    std::string code_b = captcha_code(token);
    if (code_b == code_a) {  // one chance in a million: draw again
        anon("GET", "/api/form-shares/" + token + "/captcha");
        code_b = captcha_code(token);
    }
    // Neither a wrong code nor a missing one uses the captcha up: the correct code is still
    // accepted after both attempts.
    expect_refusal(submit(token, {{"values", json::object()}, {"captcha", code_a}}),
                   {400, zh("incorrect_captcha"), ""});
    expect_refusal(submit(token, {{"values", json::object()}}), {400, zh("enter_captcha"), ""});
    HttpReply good = submit(token, {{"values", json::object()}, {"captcha", code_b}});
    EXPECT_EQ(good.status, 200) << good.body;
    // The captcha is consumed.
    expect_refusal(submit(token, {{"values", json::object()}, {"captcha", code_b}}),
                   {400, zh("captcha_expired_refresh_try_again"), ""});
}

TEST_F(FormsTest, FieldChecksAnswerTheirFixedTexts) {
    // One field and one submitted value for it. Rules can sit in config or in options, so both are
    // given: a regex in options works like one in config and may bring its own message.
    struct Case {
        std::string type;
        json config, options;
        bool required;
        json value;
        std::string text;  // "" when accepted; the field's name is "F"
    };
    // The first choice has a value and is chosen by it, so a multi_select accepts "Red" but
    // refuses "c1". The second has no value, so its id "c2" stands in.
    const json choices = json::array({{{"id", "c1"}, {"value", "Red"}}, {{"id", "c2"}}});
    // Lengths count characters, not bytes: "中文" is 2 characters in 6 UTF-8 bytes and fails a
    // minimum of 3. A pattern that does not compile is skipped and the value accepted. The pattern
    // (a+)+$ against 5000 letters and "!" makes a backtracking matcher try a huge number of
    // splits, so the case demands a plain mismatch answer. A required field refuses "" and null,
    // yet a required multi_select accepts an empty list. Numbers may have spaces around them and
    // an exponent; dates need no leading zeros but must exist, so 30 February fails.
    std::vector<Case> cases{
        {"single_line_text", {{"regex", "^[A-Z]+"}}, {}, false, "abc", "F 格式不正确"},
        {"single_line_text", {{"regex", "^[A-Z]+"}}, {}, false, "ABc", ""},  // from the start only
        {"single_line_text",
         {},
         {{"regex", "^\\d"}, {"regexMessage", "digits"}},
         false,
         "x",
         "digits"},
        {"single_line_text", {{"regex", "(unclosed"}}, {}, false, "x", ""},
        {"single_line_text",
         {{"regex", "(a+)+$"}},
         {},
         false,
         std::string(5000, 'a') + "!",
         "F 格式不正确"},
        {"single_line_text", {{"minLength", 3}}, {}, false, "中文", "F 至少需要 3 个字符"},
        {"single_line_text", {{"maxLength", 2}}, {}, false, "中文字", "F 不能超过 2 个字符"},
        {"single_line_text",
         {{"validation", {{"pattern", "^a"}, {"message", "starts with a"}}}},
         {},
         false,
         "b",
         "starts with a"},
        {"single_line_text", {{"validation", {{"pattern", "^a"}}}}, {}, false, "b", "F 格式不正确"},
        {"single_line_text",
         {{"minLength", "many"}},
         {},
         false,
         "b",
         "F 验证失败: could not convert string to float: 'many'"},
        {"single_line_text", {}, {}, true, "", "F 不能为空"},
        {"single_line_text", {}, {}, true, nullptr, "F 不能为空"},
        {"long_text", {{"maxLength", 3}}, {}, false, "abcd", "F 不能超过 3 个字符"},
        {"multi_select",
         {{"minLength", 2}},
         {{"choices", choices}},
         false,
         {"Red"},
         "F 至少需要选择 2 项"},
        {"multi_select",
         {{"maxLength", 1}},
         {{"choices", choices}},
         false,
         {"Red", "c2"},
         "F 最多只能选择 1 项"},
        {"multi_select", {}, {{"choices", choices}}, false, "Red", "F 必须是选项列表"},
        {"multi_select", {}, {{"choices", choices}}, false, {"c1"}, "F 包含无效选项"},
        {"multi_select", {}, {{"choices", choices}}, false, {"Red", "c2"}, ""},
        {"multi_select",
         {},
         {{"choices", {"Red"}}},
         false,
         {"Red"},
         "F 验证失败: 'str' object has no attribute 'get'"},
        {"multi_select", {}, {{"choices", choices}}, true, json::array(), ""},
        {"number", {}, {}, false, "12x", "F 必须是数字"},
        {"number", {}, {}, false, " 1e3 ", ""},
        {"number", {{"min", 5}}, {}, false, 4, "F 不能小于 5"},
        {"number", {{"max", 5.5}}, {}, false, "6", "F 不能大于 5.5"},
        {"number", {}, {}, false, json::array(), "F 必须是数字"},
        {"date", {}, {}, false, "2026-02-30", "F 必须是有效的日期格式（YYYY-MM-DD）"},
        {"date", {}, {}, false, "2026-2-3", ""},
        {"date", {}, {}, false, "2026-02-03T00:00", "F 必须是有效的日期格式（YYYY-MM-DD）"},
        {"date_time", {}, {}, false, "2026-02-03T10:20:30Z", ""},
        {"date_time", {}, {}, false, "2026-02-03 10:20", ""},
        {"date_time", {}, {}, false, "yesterday", "F 必须是有效的日期时间格式"},
        {"single_select", {}, {{"choices", choices}}, false, "c2", ""},
        {"single_select", {}, {{"choices", choices}}, false, "Blue", "F 必须是有效的选项"},
        {"email", {}, {}, false, "a@b.co", ""},
        {"email", {}, {}, false, "a@b", "F 必须是有效的邮箱地址"},
        {"url", {}, {}, false, "https://example.com/x", ""},
        {"url", {}, {}, false, "ftp://example.com", "F 必须是有效的 URL 地址"},
        {"phone", {}, {}, false, "13812345678", ""},
        {"phone", {}, {}, false, "12812345678", "F 必须是有效的手机号码"},
        {"checkbox", {}, {}, false, "anything", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.config.dump() + " " + c.value.dump());
        // A new table per case leaves just the primary field and "F" in play, so rules from
        // earlier cases cannot affect the answer.
        const json t = create_table(owner, base, {{"name", "Checks"}});
        const std::string fid = field(t["id"], "F", c.type, c.config, c.options, c.required);
        const std::string token = form({{"require_captcha", false}}, t["id"])["share_token"];
        HttpReply r = submit(token, {{"values", {{fid, c.value}}}});
        if (c.text.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
            continue;
        }
        ASSERT_EQ(r.status, 400) << r.body;
        const json j = r.body_json();
        EXPECT_EQ(j["message"], zh("data_validation_failed"));
        // The details are compared as a whole: a single entry, keyed by the field's id while the
        // text uses its name. A second complaint about the same submission would fail the test.
        EXPECT_EQ(j["details"], json({{fid, c.text}}));
    }
}

TEST_F(FormsTest, ReadOnlyDefaultsAllowedListsAndUnknownFields) {
    const std::string note = field(table, "Note", "single_line_text");
    // Fixed has a default in its own configuration and Bare has none; together with Note, whose
    // default comes from the form, they cover the places a read-only value can come from.
    const std::string fixed =
        field(table, "Fixed", "single_line_text", {{"defaultValue", "from-field"}});
    const std::string bare = field(table, "Bare", "single_line_text");
    // Left out of the allowed list, with a minimum of 50 that the submitted "x" breaks. The
    // submission succeeding shows that such a value is dropped before the field checks run.
    const std::string hidden = field(table, "Hidden", "single_line_text", {{"minLength", 50}});
    const json f = form({{"require_captcha", false},
                         {"allowed_fields", {note, fixed, bare, primary}},
                         {"field_settings",
                          {{note, {{"readOnly", true}, {"defaultValue", "from-form"}}},
                           {fixed, {{"readOnly", true}}},
                           {bare, {{"readOnly", true}}}}}});
    const std::string token = f["share_token"];
    // The visitor sends a value for each read-only field and none is kept. Note takes the form's
    // default, Fixed falls back to the field's default, and Bare is left to the record service.
    // This is also the form's first submission and the only one with submitter_info, which the
    // paging checks use to recognise it.
    HttpReply r = submit(
        token,
        {{"values", {{note, "visitor"}, {fixed, "visitor"}, {bare, "visitor"}, {hidden, "x"}}},
         {"submitter_info", {{"email", "v@example.com"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json j = r.body_json();
    EXPECT_EQ(j["message"], "提交成功，感谢您的参与！");
    const json values = record_values(j["data"]["record_id"]);
    EXPECT_EQ(values[note], "from-form");
    EXPECT_EQ(values[fixed], "from-field");
    EXPECT_EQ(values.value(bare, json("")), "");  // the record service's default
    // The field may be absent or hold some other value, so long as it is not the visitor's.
    EXPECT_FALSE(values.contains(hidden) && values[hidden] == "x");

    // The schema lists the allowed fields in the list's order with their form settings; a
    // deleted field drops out.
    ok(owner, "DELETE", "/api/fields/" + bare);
    // Four allowed fields less the deleted one leave three. The primary field comes last because
    // the list puts it there, although it was created first.
    json schema = anon("GET", "/api/form-shares/" + token + "/schema").body_json()["data"];
    ASSERT_EQ(schema["fields"].size(), 3u);
    EXPECT_EQ(schema["fields"][0]["id"], note);
    EXPECT_EQ(schema["fields"][0]["defaultValue"], "from-form");
    EXPECT_EQ(schema["fields"][0]["readOnly"], true);
    EXPECT_EQ(schema["fields"][1]["defaultValue"], "from-field");
    EXPECT_EQ(schema["fields"][2]["id"], primary);
    // The form was given no title of its own, so the table's name is shown.
    EXPECT_EQ(schema["form_title"], "Requests");
    EXPECT_EQ(schema["require_captcha"], false);

    // Without an allowed list, an unknown id fails; a required field left out passes.
    const json t2 = create_table(owner, base, {{"name", "Open"}});
    const std::string must =
        field(t2["id"], "Must", "single_line_text", json::object(), json::object(), true);
    const std::string open = form({{"require_captcha", false}}, t2["id"])["share_token"];
    // Both faults are reported in one answer. The unknown id gets the bare key as its text, while
    // the required field gets a readable sentence. An empty value for Must fails, but leaving it
    // out passes next, because only the submitted values are checked.
    HttpReply unknown = submit(open, {{"values", {{"nope", 1}, {must, ""}}}});
    ASSERT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body_json()["details"],
              json({{"nope", "field_does_not_exist"}, {must, "Must 不能为空"}}));
    EXPECT_EQ(submit(open, {{"values", json::object()}}).status, 200);

    // Submissions: the row, the count, paging.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(submit(token, {{"values", json::object()}}, "203.0.113.9").status, 200);
    // The first submission and the four from the loop make the total of 5 that the checks below
    // expect.
    const std::string subs = "/api/form-shares/" + f["id"].get<std::string>() + "/submissions";
    // With two per page, page 2 holds the third and fourth of the five, so a full page comes back
    // although it is not the first.
    json page = ok(owner, "GET", subs + "?page=2&per_page=2");
    EXPECT_EQ(page["message"], zh("fetch_success"));
    EXPECT_EQ(page["data"].size(), 2u);
    EXPECT_EQ(page["meta"]["pagination"]["total"], 5);
    EXPECT_EQ(page["meta"]["pagination"]["per_page"], 2);
    // A page size above the maximum is cut to 100, while 0 or text that is no number falls back to
    // 20. None of these is refused, nor is a negative page.
    EXPECT_EQ(ok(owner, "GET", subs + "?per_page=500")["meta"]["pagination"]["per_page"], 100);
    EXPECT_EQ(ok(owner, "GET", subs + "?per_page=0&page=-3")["meta"]["pagination"]["per_page"], 20);
    EXPECT_EQ(ok(owner, "GET", subs + "?per_page=abc")["meta"]["pagination"]["per_page"], 20);
    // The newest comes first, so one per page gives a submission from the loop on page 1 and the
    // very first submission on page 5.
    json newest = ok(owner, "GET", subs + "?per_page=1")["data"][0];
    EXPECT_EQ(newest["submitter_ip"], "203.0.113.9");
    json oldest = ok(owner, "GET", subs + "?per_page=1&page=5")["data"][0];
    EXPECT_EQ(oldest["submitter_info"], json({{"email", "v@example.com"}}));
    EXPECT_EQ(row("form_shares", f["id"])["current_submissions"], 5);
    // A forwarding header that is no address gives way to the peer address.
    ASSERT_EQ(submit(token, {{"values", json::object()}}, std::string(80, 'x')).status, 200);
    EXPECT_EQ(ok(owner, "GET", subs + "?per_page=1")["data"][0]["submitter_ip"], "127.0.0.1");
}

TEST_F(FormsTest, LinksAreWrittenOnlyToTheirTargets) {
    const json target = create_table(owner, base, {{"name", "People"}});
    const std::string target_id = target["id"];
    const json other = create_table(owner, base, {{"name", "Other"}});
    // No relationshipType is given, and such a field takes several links; the one_to_one field
    // below takes a single one.
    const std::string many = field(table, "Many", "link_to_record", {{"linkedTableId", target_id}});
    const std::string single =
        field(table, "Single", "link_to_record",
              {{"linkedTableId", target_id}, {"relationshipType", "one_to_one"}});
    // Makes an empty record in the given table and returns its id, to serve as a link target.
    auto rec = [&](const std::string& t) {
        return ok(owner, "POST", "/api/tables/" + t + "/records", {{"values", json::object()}},
                  201)["data"]["id"]
            .get<std::string>();
    };
    // p1 and p2 live in the table the fields link to; stray lives in another table of the same
    // base, so it exists but is no permitted target.
    const std::string p1 = rec(target_id), p2 = rec(target_id), stray = rec(other["id"]);
    const std::string token = form({{"require_captcha", false}})["share_token"];

    // Empty and null entries are dropped from the list, leaving p1 and p2. A single id given as a
    // string is accepted and read back as a list of one.
    HttpReply r = submit(token, {{"values", {{many, {p1, "", nullptr, p2}}, {single, p1}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    json values = record_values(r.body_json()["data"]["record_id"]);
    EXPECT_EQ(values[many], json({p1, p2}));
    EXPECT_EQ(values[single], json({p1}));
    // field() writes no relation, so this row came about while the form was used. There is one for
    // the field, not one for each of its two links.
    EXPECT_EQ(count_rows("link_relations", "source_field_id = ?", {many}), 1u);

    // Two ids on one_to_one, and a target of another table: the record stays without them.
    r = submit(token, {{"values", {{single, {p1, p2}}, {many, stray}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    values = record_values(r.body_json()["data"]["record_id"]);
    EXPECT_TRUE(!values.contains(single) || values[single].empty() || values[single].is_null())
        << values;
    EXPECT_TRUE(!values.contains(many) || values[many] != json({stray})) << values;
    // Counted by source record, so it covers both fields: neither one of the two ids nor the stray
    // target was written.
    EXPECT_EQ(
        count_rows("link_values", "source_record_id = ?", {r.body_json()["data"]["record_id"]}),
        0u);
}

TEST_F(FormsTest, TheSubmitLimitCountsEveryAttempt) {
    // The form requires a captcha and none is sent, so these attempts fail. They still count, each
    // from an address of its own, which leaves the token's limit as the one being reached.
    const std::string token = form()["share_token"];
    for (int i = 0; i < 100; ++i) {
        HttpReply r = submit(token, {{"values", json::object()}});
        ASSERT_EQ(r.status, 400) << i << r.body;
    }
    // Attempts 0 to 99 got the captcha's refusal; this 101st gets 429 instead, so the limit is
    // checked before the captcha.
    const HttpReply refused = submit(token, {{"values", json::object()}});
    expect_refusal(refused, {429, zh("submissions_too_frequent_try_again_later"), ""});
    EXPECT_EQ(refused.header("retry-after"), "900");  // the count's window
    auto entry = cache::cache_or_local().get("form_share_submit:" + token);
    // The test removes this entry below instead of waiting for it to lapse, so it first makes sure
    // that the count really is kept under this key.
    ASSERT_TRUE(entry.has_value());
    // 900 seconds after the 100th counted attempt the token is open again (the entry lapses).
    cache::cache_or_local().remove("form_share_submit:" + token);
    // The captcha's refusal is back, which means the attempt got past the limit.
    expect_refusal(submit(token, {{"values", json::object()}}), {400, zh("enter_captcha"), ""});
}

TEST_F(FormsTest, AFormTokenReadsItsBaseAndSearchesOnlyItsLinkTargets) {
    const json people = create_table(owner, base, {{"name", "People"}});
    const json secrets = create_table(owner, base, {{"name", "Secrets"}});
    const std::string link =
        field(table, "Who", "link_to_record", {{"linkedTableId", people["id"]}});
    // Links to Secrets but is left out of the form's allowed fields. It makes the refused search
    // below prove that a link must be on the form, and not merely exist in the table.
    const std::string hidden_link =
        field(table, "Hidden", "link_to_record", {{"linkedTableId", secrets["id"]}});
    // Another user's base supplies a table that the token has no claim to at all.
    User stranger = make_user("stranger");
    const std::string foreign_base = create_base(stranger);
    const json foreign = create_table(stranger, foreign_base);
    const std::string token = form({{"allowed_fields", {link, primary}}})["share_token"];
    const std::string q = "?share_token=" + token;
    // A key of "" means that only the status is compared.
    struct Case {
        std::string path;
        int status;
        std::string key;
    };
    // Reading a table by token works across the form's whole base, so even Secrets answers 200.
    // Searching records is narrower: People is allowed through the Who link, while Secrets, the
    // form's own table and the foreign table are refused. An unknown token answers 401 here with
    // the "does not exist" message, where the form's own routes answer 404.
    std::vector<Case> cases{
        {"/api/tables/" + table + q, 200, ""},
        {"/api/tables/" + secrets["id"].get<std::string>() + q, 200, ""},
        {"/api/tables/" + table + "/fields" + q, 200, ""},
        {"/api/tables/" + foreign["id"].get<std::string>() + q, 401,
         "no_permission_access_table_2"},
        {"/api/tables/" + people["id"].get<std::string>() + "/records/search" + q, 200, ""},
        {"/api/tables/" + secrets["id"].get<std::string>() + "/records/search" + q, 401,
         "no_permission_access_table_2"},
        {"/api/tables/" + table + "/records/search" + q, 401, "no_permission_access_table_2"},
        {"/api/tables/" + foreign["id"].get<std::string>() + "/records/search" + q, 401,
         "no_permission_access_table_2"},
        {"/api/tables/" + people["id"].get<std::string>() + "/records/search?share_token=nope", 401,
         "form_share_does_not_exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply r = anon("GET", c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.key.empty()) {
            EXPECT_EQ(r.body_json()["message"], zh(c.key));
        }
    }
    (void)hidden_link;
}

TEST_F(FormsTest, MemberSearchOnlyForFormsWithACollaboratorField) {
    // Both names begin with "zed", so a search for it would match both, and only the account's
    // status can tell them apart.
    User member = make_user("zed_member"), gone = make_user("zed_gone");
    add_member(owner, base, member, "viewer");
    add_member(owner, base, gone, "editor");
    store::update_row(store::session(), "users", gone.id, {{"status", "SUSPENDED"}});
    store::end_session();
    const std::string token = form()["share_token"];
    const std::string path = "/api/form-shares/" + token + "/members/search?query=";
    // The table has no collaborator field yet, so the search answers normally with nobody in it
    // although a member matches.
    json none = anon("GET", path + "zed").body_json();
    EXPECT_EQ(none["message"], zh("members_searched_successfully"));
    EXPECT_EQ(none["data"], json({{"users", json::array()}, {"total", 0}}));

    // Added after the form was made, and the same token finds people at once: the fields are
    // looked up at the time of the search.
    field(table, "Assignee", "collaborator");
    json found = anon("GET", path + "ZED").body_json();
    // Upper case finds the lower-case name, and the suspended user is left out despite being an
    // editor of the base.
    ASSERT_EQ(found["data"]["total"], 1) << found;
    EXPECT_EQ(found["data"]["users"][0]["id"], member.id);
    EXPECT_EQ(found["data"]["users"][0]["email"], member.email);
    // As a wildcard, "%" would match the active member, so a total of 0 shows that it is searched
    // for literally. The encoded underscore in the next search is found because the name contains
    // one.
    EXPECT_EQ(anon("GET", path + "%25").body_json()["data"]["total"], 0);  // "%" matches itself
    EXPECT_EQ(anon("GET", path + "zed%5Fmember").body_json()["data"]["total"], 1);
    // Two spaces count as no keyword: the answer asks for one and returns nobody, instead of
    // listing the members.
    json blank = anon("GET", path + "%20%20").body_json();
    EXPECT_EQ(blank["message"], zh("enter_search_keyword"));
    EXPECT_EQ(blank["data"]["total"], 0);
}

}  // namespace
