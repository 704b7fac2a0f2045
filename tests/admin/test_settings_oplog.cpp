// Settings writes (enciphered SMTP password, item-by-item commits, cache), the operation log's
// filters and its CSV export, and Fernet tokens read and made by another implementation.
#include <cstdio>
#include <regex>

#include "admin_fixture.h"
#include "core/settings.h"
#include "mail/notifications.h"
#include "util/fernet.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

// Runs a Python 3 program with Debian's python3-cryptography and answers its output.
std::string python(const std::string& program) {
    TempDir dir;
    const std::string path = dir.path() + "/p.py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(program.c_str(), f);
    std::fclose(f);
    // Standard error is joined to the output, so a failing script returns its traceback as the
    // answer and the caller's comparison fails with that text on show. The exit status is not
    // looked at.
    FILE* p = popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
    // print ends its text with a newline, so trailing newlines are stripped before the answer is
    // compared. A value that itself ends in newlines would lose them as well.
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Answers the opening lines of a Python program that leave a Fernet object in `f`, and callers
// append one print statement. The key is the SHA-256 digest of the secret in URL-safe base64.
// Texts go in through json(...).dump(), whose quoted and escaped form Python also reads as a
// string literal, so quotes or non-ASCII letters in them do not break the program.
std::string py_key(const std::string& secret) {
    return "import base64, hashlib\nfrom cryptography.fernet import Fernet\n"
           "f = Fernet(base64.urlsafe_b64encode(hashlib.sha256(" +
           json(secret).dump() + ".encode()).digest()))\n";
}

class Settings : public AdminTest {};

// Runs both directions, since a round trip through our own code alone would also pass with a
// private format: Python must read our token, and we must read Python's.
TEST(Fernet, InteroperatesWithAnotherImplementation) {
    const std::string secret = "test-secret";
    const std::string plain = "Pa55 wörd/with=signs";
    const std::string ours = mail::EmailConfigService::encrypt_password(plain, secret);
    EXPECT_EQ(
        python(py_key(secret) + "print(f.decrypt(" + json(ours).dump() + ".encode()).decode())"),
        plain);
    const std::string theirs =
        python(py_key(secret) + "print(f.encrypt(" + json(plain).dump() + ".encode()).decode())");
    EXPECT_EQ(mail::EmailConfigService::decrypt_password(theirs, secret), plain);
    // Another key, a changed byte, and texts that are no token do not decipher.
    EXPECT_FALSE(mail::EmailConfigService::decrypt_password(ours, "other-secret"));
    // The replacement always differs from what stood there: 'A' becomes 'B', anything else becomes
    // 'A'. Character 20 falls into byte 15 of the token, inside the initialisation vector (bytes 9
    // to 24). The 21-byte text fills two cipher blocks, so its padding would still look right, and
    // only the signature check can notice the change.
    std::string changed = ours;
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(mail::EmailConfigService::decrypt_password(changed, secret));
    for (std::string text : {"", "plain password", "gAAAAA", "====", "gAAAAABn!!"})
        EXPECT_FALSE(mail::EmailConfigService::decrypt_password(text, secret)) << text;
    // The two directions fail differently: deciphering answers a false result for bad input, while
    // enciphering under an empty secret throws.
    EXPECT_THROW(mail::EmailConfigService::encrypt_password("x", std::string()),
                 std::invalid_argument);
    // Compares the derived key itself with Python's, which tells a wrong derivation apart from a
    // fault in the token format.
    EXPECT_EQ(util::fernet_key_from_secret(secret),
              python("import base64, hashlib\nprint(base64.urlsafe_b64encode(hashlib.sha256("
                     "b'test-secret').digest()).decode())"));
}

// Follows one administrator through a series of writes that build on each other: the token from
// the first reply is echoed later, must survive a failed write, and key `b` changes its group near
// the end. The order of the steps therefore matters.
TEST_F(Settings, WritesItemByItemWithTheSmtpPasswordEnciphered) {
    auto admin = make_user("admin");
    const std::string a = unique("site_a"), b = unique("site_b");
    // Prime the cache so that the write must drop it.
    ASSERT_EQ(call("GET", "/api/admin/settings", nullptr, admin.token).status, 200);
    // Three items cover three treatments: `a` names no group and has a structured value, the
    // password is to be enciphered, and `b` names a group of its own.
    auto r = call("PUT", "/api/admin/settings",
                  {{"configs",
                    {{{"key", a}, {"value", {{"x", 1}}}, {"description", "first"}},
                     {{"key", "smtp_password"}, {"value", "Pa55word"}, {"group", "email"}},
                     {{"key", b}, {"value", "two"}, {"group", "security"}}}}},
                  admin.token);
    expect_reply(r, 200, zh("system_configuration_updated_successfully"));
    json items = r.body_json()["data"]["configs"];
    ASSERT_EQ(items.size(), 3u);
    // The whole item is compared, so the group filled in for `a` ("basic") and the absence of
    // further members are both checked.
    EXPECT_EQ(
        items[0],
        json({{"key", a}, {"value", {{"x", 1}}}, {"group", "basic"}, {"description", "first"}}));
    // The reply already carries the token in place of the typed password. Python deciphers it
    // below, because a token differs from one enciphering to the next and cannot be compared with
    // a fixed text.
    const std::string token = items[1]["value"];
    EXPECT_EQ(items[1]["group"], "email");
    EXPECT_EQ(python(py_key("test-secret") + "print(f.decrypt(" + json(token).dump() +
                     ".encode()).decode())"),
              "Pa55word");
    // Settings are read back by group, then by key. A copy cached by the earlier GET would lack
    // `a` and `b`, so these lookups also show that the write dropped it.
    auto all = call("GET", "/api/admin/settings", nullptr, admin.token).body_json()["data"];
    EXPECT_EQ(all["basic"][a], json({{"x", 1}}));
    EXPECT_EQ(all["email"]["smtp_password"], token);
    EXPECT_EQ(all["security"][b], "two");

    // Echoing the token stores it unchanged; an empty text is stored as it is.
    r = call("PUT", "/api/admin/settings",
             {{"configs", {{{"key", "smtp_password"}, {"value", token}, {"group", "email"}}}}},
             admin.token);
    EXPECT_EQ(r.body_json()["data"]["configs"][0]["value"], token);
    // Newest first and limited to this administrator, so the first row belongs to the echoing
    // write just made. Old and new value are both the token, which shows that it was not
    // enciphered a second time. The columns hold JSON as text and are parsed before comparison.
    auto log = rows("operation_logs", "action = ? AND user_id = ?", {"config_change", admin.id},
                    "created_at DESC");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(json::parse(log[0]["old_value"].get<std::string>()),
              json({{"key", "smtp_password"}, {"value", token}}));
    EXPECT_EQ(json::parse(log[0]["new_value"].get<std::string>()),
              json({{"key", "smtp_password"}, {"value", token}}));

    // The third item fails: the first two stay stored and logged.
    const std::string c = unique("site_c"), d = unique("site_d");
    // 42 is not a text and cannot be enciphered, so the request ends in a 500 after `c` and `d`
    // have been committed. A single transaction around the list would lose both, and the checks
    // that follow would fail.
    r = call("PUT", "/api/admin/settings",
             {{"configs",
               {{{"key", c}, {"value", 1}},
                {{"key", d}, {"value", true}},
                {{"key", "smtp_password"}, {"value", 42}}}}},
             admin.token);
    expect_reply(r, 500, zh("failed_encrypt_password"));
    all = call("GET", "/api/admin/settings", nullptr, admin.token).body_json()["data"];
    EXPECT_EQ(all["basic"][c], 1);
    EXPECT_EQ(all["basic"][d], true);
    EXPECT_EQ(all["email"]["smtp_password"], token);
    // The unique key names let the LIKE pattern find the entry of each item: one committed item,
    // one log entry.
    for (const auto& key : {c, d})
        EXPECT_EQ(rows("operation_logs", "action = ? AND new_value LIKE ?",
                       {"config_change", "%" + key + "%"})
                      .size(),
                  1u);

    // A key given without a group moves into "basic"; a new key with a null group is refused
    // by the database.
    r = call("PUT", "/api/admin/settings", {{"configs", {{{"key", b}, {"value", "three"}}}}},
             admin.token);
    // `b` was stored under "security" by the first write. Leaving the group out does not keep the
    // old one.
    EXPECT_EQ(r.body_json()["data"]["configs"][0]["group"], "basic");
    const std::string e = unique("site_e");
    // A null group is not treated like a missing one: no default is filled in, the database's
    // constraint answers, and no row stays behind.
    r = call("PUT", "/api/admin/settings",
             {{"configs", {{{"key", e}, {"value", 1}, {"group", nullptr}}}}}, admin.token);
    expect_reply(r, 400, zh("not_null_constraint"));
    EXPECT_TRUE(rows("system_configs", "config_key = ?", {e}).empty());
    // An empty list is a valid write that changes nothing, unlike the empty body refused in the
    // next test.
    r = call("PUT", "/api/admin/settings", {{"configs", json::array()}}, admin.token);
    expect_reply(r, 200, zh("system_configuration_updated_successfully"));
    EXPECT_EQ(r.body_json()["data"]["configs"], json::array());
}

TEST_F(Settings, MalformedWritesAreRefused) {
    auto admin = make_user("admin");
    struct Case {
        std::string name;
        json body;
        int status;
        // Dotted path of the member at fault, with list positions counted from 0: "configs.0.key"
        // is the key of the first item. Left empty where only the status is checked.
        std::string field;
    } cases[] = {
        {"empty", json::object(), 400, ""},
        {"no list", {{"configs", "x"}}, 422, "configs"},
        {"missing configs", {{"items", json::array()}}, 422, "configs"},
        {"item not object", {{"configs", {1}}}, 422, "configs.0"},
        {"no key", {{"configs", {{{"value", 1}}}}}, 422, "configs.0.key"},
        {"null value", {{"configs", {{{"key", "k"}, {"value", nullptr}}}}}, 422, "configs.0.value"},
        {"key type", {{"configs", {{{"key", 3}, {"value", 1}}}}}, 422, "configs.0.key"},
        {"group type",
         {{"configs", {{{"key", "k"}, {"value", 1}, {"group", 5}}}}},
         422,
         "configs.0.group"},
        {"unknown member",
         {{"configs", {{{"key", "k"}, {"value", 1}, {"extra", 1}}}}},
         422,
         "configs.0.extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("PUT", "/api/admin/settings", c.body, admin.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Only the first detail is compared, so a body with several faults would depend on the
        // order in which they are reported.
        if (!c.field.empty()) {
            EXPECT_EQ(r.body_json()["details"][0]["field"], c.field) << r.body;
        }
    }
    // Text that is no JSON gives 400 and a body declared as another type gives 415, while
    // well-formed JSON of the wrong shape gives 422 in the table above.
    EXPECT_EQ(raw("PUT", "/api/admin/settings", "{", "application/json", admin.token).status, 400);
    EXPECT_EQ(raw("PUT", "/api/admin/settings", "a=b", "text/plain", admin.token).status, 415);
}

TEST_F(Settings, PublicSubsetShowsOnlyItsKeys) {
    auto admin = make_user("admin");
    ASSERT_EQ(call("PUT", "/api/admin/settings",
                   {{"configs",
                     {{{"key", "system_name"}, {"value", "Q"}},
                      {{"key", "password_min_length"}, {"value", 10}, {"group", "security"}}}}},
                   admin.token)
                  .status,
              200);
    // Called without a token: the public settings need no sign-in.
    auto r = call("GET", "/api/admin/configs/public", nullptr);
    expect_reply(r, 200, zh("fetched_public_configuration_successfully"));
    json data = r.body_json()["data"];
    EXPECT_EQ(data["basic"]["system_name"], "Q");
    EXPECT_EQ(data["security"]["password_min_length"], 10);
    EXPECT_FALSE(data.contains("email"));
    // The PUT committed a minimum length of 10. It is set to 8 again directly through the store,
    // so that later users of the same database do not meet the raised value.
    auto& s = store::session();
    s.begin();
    core::set_config(s, "password_min_length", 8, "security");
    s.commit();
    store::end_session();
}

class OperationLog : public AdminTest {
  public:
    // Stores an entry at a fixed time (UTC, in the stored form with microseconds) and answers
    // its id.
    static std::string entry(const std::string& action, const std::string& created,
                             const json& user_id = nullptr, const json& old_value = nullptr,
                             const std::string& ip = "10.0.0.1") {
        // The row is committed before the id is answered, because the requests that look for it
        // read only what is committed. The session is ended afterwards, so each call starts
        // afresh.
        auto& s = store::session();
        s.begin();
        // A null `old_value` stays null, while anything else is stored as its JSON text, the form
        // in which the export prints it. The user is null unless given, which the user filter
        // cases rely on.
        store::Value row =
            store::insert_row(s, "operation_logs",
                              {{"user_id", user_id},
                               {"action", action},
                               {"entity_type", "probe"},
                               {"old_value", old_value.is_null() ? json() : json(old_value.dump())},
                               {"ip_address", ip},
                               {"created_at", created}});
        s.commit();
        store::end_session();
        return row["id"];
    }
};

// One entry lies exactly at midnight UTC, and each query either finds it or does not. The unique
// action keeps other entries out of the result, so whole id lists can be compared.
TEST_F(OperationLog, TimeFiltersReadIsoTexts) {
    auto admin = make_user("admin");
    const std::string action = unique("probe");
    const std::string id = entry(action, "2024-01-01 00:00:00.000000");
    auto ids = [&](const std::string& query) {
        auto r = call("GET", "/api/admin/operation-logs?action=" + action + "&" + query, nullptr,
                      admin.token);
        EXPECT_EQ(r.status, 200) << r.body;
        const json logs = r.body_json()["data"];
        std::vector<std::string> out;
        for (const auto& l : logs) out.push_back(l["id"]);
        return out;
    };
    const std::vector<std::string> hit{id}, miss{};
    // Both bounds include their own instant. 08:00 at +08:00 is 00:00 UTC and hits, one
    // microsecond later misses, and 07:59:59 at -00:01 is 08:00:59 UTC and misses. Texts without
    // an offset count as UTC. The plus sign is written %2B because a bare one in a query reads as
    // a space. A user_id that is no id is ignored, whereas the administrator's real id filters out
    // the entry, which has no user.
    struct Case {
        std::string query;
        std::vector<std::string> expect;
    } cases[] = {
        {"start_date=2024-01-01T08:00:00%2B08:00", hit},
        {"start_date=2024-01-01T00:00:00Z", hit},
        {"start_date=2024-01-01", hit},
        {"start_date=2024-01-01T00:00:00.000001Z", miss},
        {"start_date=2024-01-01T07:59:59-00:01", miss},
        {"end_date=2023-12-31T23:59:59Z", miss},
        {"end_date=2024-01-01%2000:00", hit},
        {"user_id=abc", hit},
        {"user_id=" + admin.id, miss},
        {"entity_type=probe", hit},
        {"entity_type=Probe", miss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids(c.query), c.expect);
    }
    // The form alone is not enough: month 13, 30 February and hour 25 are refused too. With both
    // dates bad, the start is reported.
    struct Bad {
        std::string query, key;
    } bad[] = {{"start_date=yesterday", "invalid_start_time_format"},
               {"start_date=2024-13-01", "invalid_start_time_format"},
               {"start_date=2024-02-30", "invalid_start_time_format"},
               {"end_date=2024-01-01T25:00", "invalid_end_time_format"},
               {"start_date=x&end_date=y", "invalid_start_time_format"}};
    // The list and the export must refuse the same texts with the same message.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.query);
        for (const char* path : {"/api/admin/operation-logs?", "/api/admin/operation-logs/export?"})
            expect_reply(call("GET", path + b.query, nullptr, admin.token), 400, zh(b.key));
    }
    // Unusable paging values fall back to the defaults instead of being refused: 500 per page
    // becomes 20, not the nearest allowed number, and page "x" becomes 1.
    auto page = call("GET", "/api/admin/operation-logs?per_page=500&page=x", nullptr, admin.token);
    EXPECT_EQ(page.body_json()["meta"]["pagination"]["per_page"], 20);
    EXPECT_EQ(page.body_json()["meta"]["pagination"]["page"], 1);
}

// The two entries are chosen for what a CSV writer can get wrong: a name with comma and quotes,
// JSON with quotes and a line break, and a row whose user, values and address are empty.
TEST_F(OperationLog, ExportFileByteForByte) {
    auto admin = make_user("admin", "Ann, \"the\" admin");
    const std::string action = unique("exp");
    const std::string first = entry(action, "2024-03-01 10:00:00.000000", admin.id,
                                    {{"note", "a,b"}, {"text", "line\nbreak"}});
    const std::string second = entry(action, "2024-03-02 11:30:05.250000", nullptr, nullptr, "");
    auto r = call("GET", "/api/admin/operation-logs/export?action=" + action, nullptr, admin.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
    // The name holds the time of the export, so only its shape can be checked: eight digits for
    // the date, six for the time.
    EXPECT_TRUE(
        std::regex_match(r.header("content-disposition"),
                         std::regex("attachment; filename=operation_logs_\\d{8}_\\d{6}\\.csv")))
        << r.header("content-disposition");
    // The file opens with a UTF-8 byte order mark, ends its lines in CRLF and lists the newest
    // entry first. Fields with commas or quotes are quoted and their quotes doubled. The break
    // inside the JSON text stays a backslash and an n, so the row keeps to one line. Fractions of
    // a second are dropped: 11:30:05.250000 becomes 11:30:05.
    const std::string expected =
        "\xEF\xBB\xBF"
        "日志 ID,用户 ID,用户姓名,操作类型,实体类型,实体 ID,旧值,新值,IP 地址,创建时间\r\n" +
        second + ",,," + action + ",probe,,,,,2024-03-02 11:30:05\r\n" + first + "," + admin.id +
        ",\"Ann, \"\"the\"\" admin\"," + action +
        ",probe,,\"{\"\"note\"\":\"\"a,b\"\",\"\"text\"\":\"\"line\\nbreak\"\"}\",,10.0.0.1,"
        "2024-03-01 10:00:00\r\n";
    EXPECT_EQ(r.body, expected);
    // The export's own entry is written after the file was made.
    auto exports = rows("operation_logs", "user_id = ? AND action = ?", {admin.id, "export"});
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(json::parse(exports[0]["new_value"].get<std::string>()),
              json({{"export_type", "operation_logs"}}));
    EXPECT_EQ(exports[0]["entity_type"], "user");
}

}  // namespace
