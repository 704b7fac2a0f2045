// Entities on the database: identifiers, portable JSON, representations, user rules, settings and
// audit helpers, and deletion with the declared cascades.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/bases.h"
#include "core/fields.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/users.h"
#include "core/views.h"
#include "db_fixture.h"
#include "util/time.h"
#include "util/uuid.h"

using namespace quorvel;
using namespace quorvel::testing;
using store::Value;

namespace {

// Time texts agree with the C library's calendar for instants around the edges that calendar
// arithmetic gets wrong (leap days, century years, before the epoch, the last year written with
// four digits), and stored texts read back to the same instant.
TEST(TimeText, AgreesWithTheCLibraryCalendar) {
    // The value -1 is 1969-12-31 23:59:59. The year 2100 is no leap year, so 4107542400, one
    // second after 28 February ends, must come out as 1 March.
    const long long instants[] = {0, -1, 951782400 /* 2000-02-29 */, 1709164799, 1709164800 /* 2024-02-29 */,
                                  4107542399 /* 2100-02-28 23:59:59 */, 4107542400, -2208988800 /* 1900 */,
                                  253402300799 /* 9999-12-31 23:59:59 */, 1797235507};
    for (long long secs : instants) {
        for (long micros : {0L, 1L, 500000L, 999999L}) {
            // The microseconds count forward from secs, also before the epoch: -1 s with 999999
            // gives -1 microsecond in total. Division that rounds towards zero would put that in
            // second 0 instead of second -1.
            util::TimePoint t{std::chrono::microseconds(secs * 1000000 + micros)};
            std::time_t tt = static_cast<std::time_t>(secs);
            std::tm tm{};
            gmtime_r(&tt, &tm);
            char want[64];
            std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
            SCOPED_TRACE(want);
            EXPECT_EQ(util::db_time(t), want);
            std::string iso = want;
            iso[10] = 'T';
            // A whole second is written without a fraction: the first 19 characters end right
            // after the seconds. Any other value keeps all six digits.
            if (micros == 0) iso.resize(19);
            EXPECT_EQ(util::iso_utc(t), iso);
            // Starts as true so that the check below proves parse_time wrote false for a text
            // without an offset.
            bool zone = true;
            EXPECT_EQ(util::parse_time(want, &zone), t);
            EXPECT_FALSE(zone);
            EXPECT_EQ(util::parse_time(iso), t);
        }
    }
    // Texts outside the plain stored form keep their old readings.
    EXPECT_EQ(util::iso_from_db("2026-02-30 10:00:00.000000"), "2026-03-02T10:00:00");
    // The fraction .5 is filled up to six digits, and a text that came with an offset keeps one in
    // the result.
    EXPECT_EQ(util::iso_from_db("2026-12-14 14:05:07.5+00:00"), "2026-12-14T14:05:07.500000+00:00");
    // An offset other than zero is converted, not just copied: 16:05:07 at +02 is 14:05:07 in UTC.
    EXPECT_EQ(util::iso_from_db("2026-12-14 16:05:07+02"), "2026-12-14T14:05:07+00:00");
    // Text that cannot be read as a time is handed back as it is; no exception is thrown.
    EXPECT_EQ(util::iso_from_db("not a time"), "not a time");
}

// Adds builders for the rows that nearly every test here starts from. Each returns the stored row
// with its generated id, which the tests pass on as a reference for further rows.
class EntityTest : public CoreDb {
  protected:
    Value user(const std::string& email = "ann@example.com") {
        core::NewUser u;
        u.email = email;
        u.password = "Secret123";
        u.name = "Ann";
        return core::create_user(s(), u);
    }
    Value base(const Value& owner) {
        return store::insert_row(s(), "bases", {{"name", "Plan"}, {"owner_id", owner["id"]}});
    }
    // A table with its primary field, stored in one unit of work as the table engine does it.
    std::pair<Value, Value> table_with_primary(const Value& b) {
        Value t = store::insert_row(s(), "tables", {{"base_id", b["id"]}, {"name", "Tasks"}});
        Value f = store::insert_row(s(), "fields",
                                    {{"table_id", t["id"]},
                                     {"name", "Title"},
                                     {"type", "single_line_text"},
                                     {"is_primary", true},
                                     {"is_required", true}});
        // Table and field refer to each other. The field needs the table's id to be inserted, so
        // the link back can only be set in a second step.
        store::update_row(s(), "tables", t["id"], {{"primary_field_id", f["id"]}});
        // The table is read again because t was filled before the update and would still lack its
        // primary_field_id.
        return {store::find_row(s(), "tables", t["id"]), f};
    }
    // The time form a stored time takes in the API on this database.
    std::string time_pattern() const {
        // The fraction is optional in both patterns because a time that falls on a whole second is
        // written without one. Only PostgreSQL returns the offset.
        return pg() ? R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"
                    : R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)";
    }
    // A failed ASSERT_TRUE leaves this helper only, and the calling test goes on. It keeps
    // get<std::string>() from being reached with a null or a number.
    void expect_time(const Value& v, const char* what) {
        ASSERT_TRUE(v.is_string()) << what;
        EXPECT_TRUE(std::regex_match(v.get<std::string>(), std::regex(time_pattern())))
            << what << ": " << v;
    }
};

// ------------------------------------------------------------------ identifiers

TEST_F(EntityTest, IdsAreGeneratedInCanonicalLowerCase) {
    Value u = user();
    const std::string id = u["id"];
    // The fixed 4 is the UUID version, and [89ab] is the variant digit that random UUIDs carry.
    // Capitals would fail, which matters because SQLite compares ids as plain text.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(EntityTest, IdentifierColumnsRefuseTextsThatAreNoUuid) {
    Value u = user();
    struct Case {
        Value id;
        std::string message;
    };
    // The second text is one digit short in its last group, 11 instead of 12. The empty text is
    // refused like the others and not taken as null. Each message repeats the text as it was
    // given.
    for (const auto& c :
         std::vector<Case>{{"abc", "Invalid UUID string: abc"},
                           {"12345678-1234-1234-1234-12345678901",
                            "Invalid UUID string: 12345678-1234-1234-1234-12345678901"},
                           {"", "Invalid UUID string: "}}) {
        try {
            store::insert_row(s(), "bases", {{"name", "x"}, {"owner_id", c.id}});
            ADD_FAILURE() << "accepted " << c.id;
        } catch (const store::DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The text fails as a malformed value, before it can count as a broken reference. Code
            // that handles Integrity errors, such as duplicates, must not mistake it for one.
            EXPECT_NE(e.kind(), store::ErrorKind::Integrity);
        }
    }
    try {
        store::insert_row(s(), "bases", {{"name", "x"}, {"owner_id", 42}});
        ADD_FAILURE() << "accepted a number";
    } catch (const store::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("int"), std::string::npos) << e.what();
    }
    // Lookups check the id too: a malformed one throws, while a well-formed id without a row gives
    // null.
    EXPECT_THROW(store::find_row(s(), "users", "nope"), store::DatabaseError);
}

TEST_F(EntityTest, LenientIdTextsAreBoundUnchanged) {
    Value u = user();
    const std::string id = u["id"];
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    // The same id in capitals, as 32 bare digits, and in braces. All three pass the check without
    // an exception. PostgreSQL compares uuid values instead of texts and therefore finds the row
    // each time.
    for (const std::string& form : {upper, bare, "{" + id + "}"}) {
        // SQLite compares the text as given, so only the canonical form finds the row there.
        Value row = store::find_row(s(), "users", form);
        EXPECT_EQ(!row.is_null(), pg()) << form;
    }
    // The URN form passes the check but, as written, names no stored row on either database
    // (PostgreSQL's uuid input does not take it, and it must not fail the statement there).
    EXPECT_TRUE(store::find_row(s(), "users", "urn:uuid:" + id).is_null());
    // Written into an identifier column, it is bound in canonical form.
    Value linked = store::insert_row(s(), "bases", {{"name", "u"}, {"owner_id", "urn:uuid:" + upper}});
    // The urn:uuid: prefix is gone and the capitals are lowered, so the stored reference equals
    // the user's id character for character.
    EXPECT_EQ(linked["owner_id"], id);
    // A base written with an upper-case owner id reads back canonical on both databases.
    Value b = store::insert_row(s(), "bases", {{"name", "x"}, {"owner_id", upper}});
    EXPECT_EQ(b["owner_id"], id);
}

// ------------------------------------------------------------------ portable JSON

TEST_F(EntityTest, CompatJsonStoresTextUnescapedAndReadsBackLeniently) {
    Value u = user();
    Value app = store::insert_row(s(), "oauth_apps",
                                  {{"app_name", "A"},
                                   {"client_id", "oa_1"},
                                   {"client_secret_hash", "x"},
                                   {"owner_id", u["id"]},
                                   {"allowed_bases", {"中文", "b"}}});
    EXPECT_EQ(app["allowed_bases"], Value({"中文", "b"}));
    auto raw = s().execute("SELECT allowed_bases FROM oauth_apps");
    EXPECT_NE(raw.front()[0].get<std::string>().find("中文"), std::string::npos);

    Value b = base(u);
    Value sess =
        store::insert_row(s(), "collaboration_sessions",
                          {{"base_id", b["id"]}, {"user_id", u["id"]}, {"socket_id", "s1"}});
    // The column was not given, and its default is an empty list, not null.
    EXPECT_EQ(sess["locked_cells"], Value::array());
    // Text that is not JSON comes back as it is; the JSON text of a list as the list.
    const char* set_raw = pg() ? "UPDATE collaboration_sessions SET locked_cells = to_json(?::text)"
                               : "UPDATE collaboration_sessions SET locked_cells = ?";
    // The raw UPDATE gets around the encoding that insert_row and update_row apply. On SQLite the
    // bare letters abc land in the column; on PostgreSQL to_json first turns them into a JSON
    // string, as abc alone is not valid JSON.
    s().execute(set_raw, {"abc"});
    EXPECT_EQ(store::find_row(s(), "collaboration_sessions", sess["id"])["locked_cells"], "abc");
    if (pg()) {
        // A json string holding the JSON text of an array reads back as the array.
        s().execute(set_raw, {"[1, 2]"});
        EXPECT_EQ(store::find_row(s(), "collaboration_sessions", sess["id"])["locked_cells"],
                  Value({1, 2}));
    } else {
        s().execute(set_raw, {"[1, 2]"});
        EXPECT_EQ(store::find_row(s(), "collaboration_sessions", sess["id"])["locked_cells"],
                  Value({1, 2}));
    }
}

// ------------------------------------------------------------------ users

TEST_F(EntityTest, NewUserDefaultsAndRepresentation) {
    const auto before = util::now_utc();
    Value u = user();
    Value d = core::user_to_dict(u);
    // The address is left out unless the caller asks for it with the second argument, as is done
    // further down.
    EXPECT_FALSE(d.contains("email"));
    EXPECT_EQ(d["role"], "editor");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["email_verified"], false);
    EXPECT_EQ(d["must_change_password"], false);
    EXPECT_EQ(d["avatar"], nullptr);
    EXPECT_EQ(d["last_login_at"], nullptr);
    expect_time(d["password_changed_at"], "password_changed_at");
    expect_time(d["created_at"], "created_at");
    // The instant taken before the insert is the lower bound, with one second of slack.
    EXPECT_GE(*util::parse_time(u["password_changed_at"]), before - std::chrono::seconds(1));
    EXPECT_EQ(core::user_to_dict(u, true)["email"], "ann@example.com");
    EXPECT_EQ(u["role"], "EDITOR");  // stored by member name

    core::NewUser flagged{"b@example.com", "pw", "B"};
    flagged.must_change_password = true;
    EXPECT_EQ(core::create_user(s(), flagged)["must_change_password"], true);
}

TEST_F(EntityTest, PasswordsAreBcryptWithCost12) {
    Value u = user();
    const std::string hash = u["password_hash"];
    // A bcrypt hash is 7 characters of prefix, 22 of salt and 31 of digest, 60 in all. The prefix
    // names the variant and the cost, here 12.
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2b$12$");
    EXPECT_TRUE(core::check_password(u, "Secret123"));
    EXPECT_FALSE(core::check_password(u, "secret123"));
    // Refused rather than hashed by its prefix.
    EXPECT_THROW(core::hash_password(std::string("abc\0def", 7)), std::invalid_argument);
    // The length 11 keeps the zero byte and the x after it. A comparison that stopped at the zero
    // byte would see just Secret123 and accept the wrong password.
    EXPECT_FALSE(core::check_password(u, std::string("Secret123\0x", 11)));
    // A malformed hash throws and does not return false, so damaged data is not reported as a
    // wrong password.
    EXPECT_THROW(core::check_password_hash("not-a-hash", "x"), std::invalid_argument);

    u["must_change_password"] = true;
    core::set_password(s(), u, "Other456");
    Value stored = store::find_row(s(), "users", u["id"]);
    EXPECT_TRUE(core::check_password(stored, "Other456"));
    EXPECT_EQ(stored["must_change_password"], false);
}

// Follows a verification token through digest, expiry, wrong text and success, then a reset token
// through repeated checks and clearing. The order matters, because a successful verify_email
// removes the token that the earlier steps still need.
TEST_F(EntityTest, OneTimeTokensAreStoredAsDigestsAndExpire) {
    Value u = user();
    const std::string token = core::generate_verification_token(s(), u);
    // 43 characters of the URL-safe Base64 alphabet are what 32 bytes take without padding: 256
    // bits at 6 bits each give 42.7, rounded up.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
    Value stored = store::find_row(s(), "users", u["id"]);
    EXPECT_NE(stored["verification_token"], token);
    // The row holds only the digest, so the token itself is available from the return value alone
    // and cannot be read back later.
    EXPECT_EQ(stored["verification_token"], core::sha256_hex(token));
    EXPECT_TRUE(core::find_user_by_verification_token(s(), token).has_value());
    // The stored digest does not work as a token: the lookup hashes its argument, and the digest
    // of the digest matches no row.
    EXPECT_FALSE(
        core::find_user_by_verification_token(s(), stored["verification_token"]).has_value());

    // Expired one second ago: refused and kept; at the expiry itself (in the future) accepted.
    store::update_row(
        s(), "users", u["id"],
        {{"verification_token_expires", util::db_time(util::now_utc() - std::chrono::seconds(1))}});
    // Read again so that the row handed to verify_email carries the expiry just written.
    stored = store::find_row(s(), "users", u["id"]);
    EXPECT_FALSE(core::verify_email(s(), stored, token));
    EXPECT_FALSE(store::find_row(s(), "users", u["id"])["verification_token"].is_null());
    store::update_row(
        s(), "users", u["id"],
        {{"verification_token_expires", util::db_time(util::now_utc() + std::chrono::seconds(5))}});
    stored = store::find_row(s(), "users", u["id"]);
    // A wrong token must be refused without using up the right one, which is accepted by the next
    // call.
    EXPECT_FALSE(core::verify_email(s(), stored, token + "x"));
    EXPECT_TRUE(core::verify_email(s(), stored, token));
    stored = store::find_row(s(), "users", u["id"]);
    EXPECT_EQ(stored["email_verified"], true);
    // Clearing the digest and its expiry is what makes the token usable once: afterwards no row
    // matches it.
    EXPECT_TRUE(stored["verification_token"].is_null());
    EXPECT_TRUE(stored["verification_token_expires"].is_null());

    const std::string reset = core::generate_reset_token(s(), u);
    stored = store::find_row(s(), "users", u["id"]);
    auto expires = util::parse_time(stored["reset_token_expires"]);
    // A reset token lasts one hour. The tolerance of 5 seconds covers the time between storing the
    // expiry and reading the clock here.
    EXPECT_NEAR(std::chrono::duration<double>(*expires - util::now_utc()).count(), 3600, 5);
    // verify_reset_token works on the row alone and takes no session, so it cannot use the token
    // up. That is left to clear_reset_token, which the caller has to call once the reset is done.
    EXPECT_TRUE(core::verify_reset_token(stored, reset));
    EXPECT_TRUE(core::verify_reset_token(stored, reset));  // unchanged by the test
    EXPECT_EQ(core::find_user_by_reset_token(s(), reset).value()["id"], u["id"]);
    core::clear_reset_token(s(), stored);
    EXPECT_FALSE(core::verify_reset_token(store::find_row(s(), "users", u["id"]), reset));
}

TEST_F(EntityTest, TokenMethodsCommitTheUnitOfWork) {
    Value u;
    {
        store::Transaction tx;
        u = user();
        core::generate_reset_token(s(), u);
        // no tx.commit(): the token method committed already
    }
    // The user was inserted in the same unit of work, before the token, and is still there after
    // the scope ended without a commit. A caller therefore cannot roll back work done before a
    // token call.
    EXPECT_FALSE(store::find_row(s(), "users", u["id"]).is_null());
}

TEST_F(EntityTest, RolePredicatesAndUnknownStoredMembers) {
    struct Case {
        const char* role;
        bool admin;
    };
    // The owner is not an administrator for is_admin, while the workspace administrator is. The
    // role also serves as the local part of the address, which keeps the four users apart.
    for (const auto& c : std::vector<Case>{
             {"admin", true}, {"workspace_admin", true}, {"owner", false}, {"viewer", false}}) {
        core::NewUser nu{std::string(c.role) + "@x.io", "pw", "n"};
        nu.role = c.role;
        EXPECT_EQ(core::is_admin(core::create_user(s(), nu)), c.admin) << c.role;
    }
    Value u = user();
    EXPECT_TRUE(core::is_active(u));
    // A role name outside the enumeration throws; there is no fallback to a default role.
    EXPECT_THROW(core::user_role_name("root"), std::invalid_argument);
    // On SQLite the raw UPDATE puts an unknown member into the row. Reading that row then throws,
    // so a value written past the checks makes it unreadable through find_row.
    if (!pg()) {
        s().execute("UPDATE users SET status = 'GONE' WHERE id = ?", {u["id"]});
        EXPECT_THROW(store::find_row(s(), "users", u["id"]), std::exception);
    }
}

// ------------------------------------------------------------------ bases and members

TEST_F(EntityTest, BaseMemberAndShareDefaultsAndRepresentations) {
    Value u = user();
    Value b = base(u);
    EXPECT_EQ(b["color"], "#6366F1");
    Value d = core::base_to_dict(s(), b, true);
    EXPECT_EQ(d["is_personal"], false);
    // The owner is named in owner_id only and has no row in base_members, so the count starts at
    // 0.
    EXPECT_EQ(d["member_count"], 0);

    Value m = store::insert_row(s(), "base_members", {{"base_id", b["id"]}, {"user_id", u["id"]}});
    EXPECT_EQ(m["role"], "editor");
    Value other = user("bob@example.com");
    Value admin = store::insert_row(
        s(), "base_members", {{"base_id", b["id"]}, {"user_id", other["id"]}, {"role", "ADMIN"}});
    // A membership role is stored in lower case, whatever case it was given in. This differs from
    // users.role, which holds the member name in capitals, so raw SQL on the two tables needs
    // different spellings.
    EXPECT_EQ(s().execute("SELECT role FROM base_members WHERE id = ?", {admin["id"]}).front()[0],
              "admin");
    // The raw UPDATE leaves mixed case in the column, and find_row lowers it while reading.
    s().execute("UPDATE base_members SET role = 'Viewer' WHERE id = ?", {admin["id"]});
    EXPECT_EQ(store::find_row(s(), "base_members", admin["id"])["role"], "viewer");
    Value md = core::member_to_dict(s(), m, true);
    EXPECT_EQ(md["user"]["name"], "Ann");
    EXPECT_FALSE(md["user"].contains("email"));
    EXPECT_FALSE(md.contains("is_starred"));
    expect_time(md["joined_at"], "joined_at");

    // A role outside the enumeration is refused when written, so every row reads back.
    EXPECT_THROW(store::insert_row(s(), "base_members",
                                   {{"base_id", b["id"]}, {"user_id", u["id"]}, {"role", "boss"}}),
                 std::invalid_argument);
    // Updates apply the same check as inserts, and the refusal comes as std::invalid_argument, not
    // as an error from the database.
    EXPECT_THROW(store::update_row(s(), "base_members", m["id"], {{"role", "superuser"}}),
                 std::invalid_argument);
    // A second membership of the same user in the same base is refused by uix_base_member.
    try {
        store::insert_row(s(), "base_members", {{"base_id", b["id"]}, {"user_id", u["id"]}});
        ADD_FAILURE() << "duplicate membership stored";
    } catch (const store::DatabaseError& e) {
        EXPECT_EQ(e.kind(), store::ErrorKind::Integrity);
    }
    // After a failed statement PostgreSQL refuses all others in the same transaction until it is
    // rolled back. The counts at the end rely on the earlier rows having been committed by then.
    if (pg()) s().rollback();

    Value share = store::insert_row(
        s(), "base_shares",
        {{"base_id", b["id"]}, {"share_token", util::uuid4()}, {"created_by", u["id"]}});
    // A link created without further settings is active, allows viewing only and has no expiry.
    Value sd = core::base_share_to_dict(share);
    EXPECT_EQ(sd["permission"], "view");
    EXPECT_EQ(sd["access_count"], 0);
    EXPECT_EQ(sd["is_active"], true);
    EXPECT_EQ(sd["expires_at"], nullptr);
    EXPECT_EQ(sd["last_accessed_at"], nullptr);
    store::insert_row(s(), "base_shares",
                      {{"base_id", b["id"]},
                       {"share_token", util::uuid4()},
                       {"created_by", u["id"]},
                       {"is_active", false},
                       {"permission", "EDIT"}});
    d = core::base_to_dict(s(), b, true);
    EXPECT_EQ(d["share_count"], 2);  // switched-off links count
    // Ann and Bob. The refused role and the refused duplicate left no rows behind.
    EXPECT_EQ(d["member_count"], 2);
}

// ------------------------------------------------------------------ tables, fields, records

TEST_F(EntityTest, TableFieldAndRecordRepresentations) {
    Value u = user();
    Value b = base(u);
    auto [t, f] = table_with_primary(b);
    Value fd = core::field_to_dict(f);
    // Settings that were not given appear as empty objects, so a reader of the API need not handle
    // null. The key defaultValue is present only if config contains it.
    EXPECT_EQ(fd["options"], Value::object());
    EXPECT_EQ(fd["config"], Value::object());
    EXPECT_FALSE(fd.contains("defaultValue"));
    // A default of 0 must still be shown, so the test for its presence cannot go by whether the
    // value is zero or empty. The explicit null in options reads as an empty object.
    Value zero = store::insert_row(s(), "fields",
                                   {{"table_id", t["id"]},
                                    {"name", "N"},
                                    {"type", "number"},
                                    {"config", {{"defaultValue", 0}}},
                                    {"options", nullptr}});
    EXPECT_EQ(core::field_to_dict(zero)["defaultValue"], 0);
    EXPECT_EQ(core::field_to_dict(zero)["options"], Value::object());

    const std::string pf = f["id"];
    struct Case {
        Value stored;
        std::string primary;
    };
    // Zero, the empty text, false, the empty list and null all give the unnamed text, while a text
    // of three blanks counts as a name. Other values are written the way Python's str() does: 3.0
    // keeps its decimal place and true becomes True.
    for (const auto& c : std::vector<Case>{{"Write", "Write"},
                                           {"   ", "   "},
                                           {0, "未命名记录"},
                                           {"", "未命名记录"},
                                           {false, "未命名记录"},
                                           {Value::array(), "未命名记录"},
                                           {12, "12"},
                                           {2.5, "2.5"},
                                           {3.0, "3.0"},
                                           {true, "True"},
                                           {nullptr, "未命名记录"}}) {
        Value r = store::insert_row(
            s(), "records",
            {{"table_id", t["id"]}, {"values", {{pf, c.stored}}}, {"created_by", u["id"]}});
        EXPECT_EQ(core::record_to_dict(s(), r)["primary_value"], c.primary) << c.stored;
    }
    Value r = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    Value rd = core::record_to_dict(r, t);
    EXPECT_EQ(rd["values"], Value::object());
    EXPECT_EQ(rd["primary_value"], "未命名记录");
    EXPECT_EQ(rd["created_by"], nullptr);
    expect_time(rd["created_at"], "created_at");
    EXPECT_EQ(core::record_to_dict(r, nullptr, false, false).size(), 2u);
    // The workflow system user names no user row and is stored all the same.
    Value sys = store::insert_row(
        s(), "records",
        {{"table_id", t["id"]}, {"created_by", "00000000-0000-0000-0000-000000000000"}});
    EXPECT_EQ(sys["created_by"], "00000000-0000-0000-0000-000000000000");

    // A table whose primary field is gone shows the unnamed text.
    Value no_primary = t;
    // Only the copy in memory is changed. get_primary_value takes no session and goes by the table
    // row it is handed.
    no_primary["primary_field_id"] = nullptr;
    EXPECT_EQ(core::get_primary_value(r, no_primary), "未命名记录");

    Value td = core::table_to_dict(s(), t, true);
    EXPECT_EQ(td["primary_field_id"], pf);
    // The primary field Title and the number field N.
    EXPECT_EQ(td["field_count"], 2);
    store::update_row(s(), "records", r["id"], {{"is_deleted", true}});
    // The loop stored 11 records; r and the one by the system user make 13. Flagging r as deleted
    // does not lower the count.
    EXPECT_EQ(core::table_to_dict(s(), t, true)["record_count"], 13);  // flagged rows counted
}

TEST_F(EntityTest, UpdatedAtMovesOnUpdateAndCreatedAtStays) {
    Value u = user();
    Value b = base(u);
    // The pause makes sure that the clock has moved on, since the last check demands a strictly
    // later time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store::update_row(s(), "bases", b["id"], {{"name", "Renamed"}});
    Value again = store::find_row(s(), "bases", b["id"]);
    EXPECT_EQ(again["created_at"], b["created_at"]);
    EXPECT_GT(*util::parse_time(again["updated_at"]), *util::parse_time(b["updated_at"]));
}

TEST_F(EntityTest, HistoryEntryRepresentation) {
    Value u = user();
    auto [t, f] = table_with_primary(base(u));
    // No record with this id exists, and the entries are stored all the same: history does not
    // depend on a record row.
    const std::string rid = util::uuid4();
    // create_history only assembles the column values. Nothing is stored until insert_row is
    // called with them.
    Value entry = store::insert_row(
        s(), "record_history",
        core::create_history(rid, t["id"], core::kHistoryCreate, u["id"], nullptr, nullptr));
    Value d = core::history_to_dict(s(), entry);
    EXPECT_EQ(d["action"], "CREATE");
    // Changes and snapshot were given as null and are shown as an empty list and an empty object.
    EXPECT_EQ(d["changes"], Value::array());
    EXPECT_EQ(d["snapshot"], Value::object());
    EXPECT_EQ(d["changed_by"], Value({{"id", u["id"]}, {"name", "Ann"}, {"avatar", nullptr}}));
    // changed_at is declared without zone: no offset on either database.
    EXPECT_TRUE(std::regex_match(d["changed_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)")));
    // The author is a random id without a user row. The entry is accepted, and its representation
    // puts a fixed text for an unknown user in place of the name.
    Value orphan =
        store::insert_row(s(), "record_history",
                          core::create_history(rid, t["id"], "UPDATE", util::uuid4(),
                                               Value::array({{{"field_id", "f"}}}), {{"a", 1}}));
    Value od = core::history_to_dict(s(), orphan);
    EXPECT_EQ(od["changed_by"]["name"], "未知用户");
    EXPECT_EQ(od["changed_by"]["avatar"], nullptr);
    EXPECT_EQ(od["changes"].size(), 1u);
    EXPECT_EQ(core::history_to_dict(s(), orphan, false)["changed_by"]["name"], "未知用户");
}

TEST_F(EntityTest, ViewRepresentationFillsEmptySettings) {
    Value u = user();
    auto [t, f] = table_with_primary(base(u));
    Value v = store::insert_row(s(), "views", {{"table_id", t["id"]}, {"name", "Grid"}});
    Value d = core::view_to_dict(v);
    EXPECT_EQ(d["type"], "table");
    EXPECT_EQ(d["row_height"], "medium");
    EXPECT_EQ(d["filters"], Value::array());
    EXPECT_EQ(d["group_bys"], Value::array());
    EXPECT_EQ(d["group_config"], Value::object());
    EXPECT_EQ(d["field_widths"], Value::object());
    EXPECT_EQ(d["parent_field_id"], nullptr);
    // Each setting here covers one rule of the representation: an empty row_height falls back to
    // medium, sort_config is also shown as sorts, form_config as config, group_bys is taken out of
    // group_config, and null filters become an empty list.
    store::update_row(s(), "views", v["id"],
                      {{"row_height", ""},
                       {"sort_config", {{{"field", "x"}}}},
                       {"form_config", {{"a", 1}}},
                       {"group_config", {{"group_bys", {"g"}}}},
                       {"filters", nullptr}});
    // Read again because v still holds the values from before the update.
    d = core::view_to_dict(store::find_row(s(), "views", v["id"]));
    EXPECT_EQ(d["row_height"], "medium");
    EXPECT_EQ(d["sorts"], d["sort_config"]);
    EXPECT_EQ(d["sorts"].size(), 1u);
    EXPECT_EQ(d["config"], d["form_config"]);
    EXPECT_EQ(d["group_bys"], Value({"g"}));
    EXPECT_EQ(d["filters"], Value::array());
}

TEST_F(EntityTest, LinkRelationAndValueRepresentations) {
    Value u = user();
    auto [t, f] = table_with_primary(base(u));
    Value link =
        store::insert_row(s(), "fields", {{"table_id", t["id"]}, {"name", "L"}, {"type", "link"}});
    // Source and target are the same table, which is allowed. No target field is given, so the
    // relation has a field on one side only.
    Value rel = store::insert_row(s(), "link_relations",
                                  {{"source_table_id", t["id"]},
                                   {"target_table_id", t["id"]},
                                   {"source_field_id", link["id"]}});
    Value d = core::link_relation_to_dict(s(), rel, true);
    EXPECT_EQ(d["relationship_type"], "one_to_many");
    EXPECT_EQ(d["bidirectional"], false);
    EXPECT_EQ(d["target_field_id"], nullptr);
    // The id of the missing target field is shown as null, but the nested object is left out
    // altogether, so readers must check that the key exists.
    EXPECT_FALSE(d.contains("target_field"));
    EXPECT_EQ(d["source_field"]["name"], "L");
    EXPECT_EQ(d["target_table"]["name"], "Tasks");
    Value r1 = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    Value r2 = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    Value lv = store::insert_row(s(), "link_values",
                                 {{"link_relation_id", rel["id"]},
                                  {"source_record_id", r1["id"]},
                                  {"target_record_id", r2["id"]}});
    Value lvd = core::link_value_to_dict(s(), lv, true);
    EXPECT_EQ(lvd["source_record"]["id"], r1["id"]);
    EXPECT_EQ(lvd["target_record"]["id"], r2["id"]);
    EXPECT_FALSE(lvd.contains("updated_at"));
    if (!pg()) {
        // Without foreign-key enforcement the row outlives its record, and the side is left out.
        s().execute("DELETE FROM records WHERE id = ?", {r2["id"]});
        EXPECT_FALSE(core::link_value_to_dict(s(), lv, true).contains("target_record"));
    }
}

// ------------------------------------------------------------------ settings and audit

TEST_F(EntityTest, SettingsRows) {
    // An unknown key is no error: the result is null, or the default that the caller passes.
    EXPECT_EQ(core::get_config(s(), "missing"), nullptr);
    EXPECT_EQ(core::get_config(s(), "missing", 7), 7);
    core::set_config(s(), "session_timeout", 30, "security", "minutes");
    core::set_config(s(), "enable_2fa", false, "security");
    // The group comes back as one object from key to value. The description is not part of it, and
    // false is kept as a real value.
    EXPECT_EQ(core::get_group_configs(s(), "security"),
              Value({{"enable_2fa", false}, {"session_timeout", 30}}));
    // No group given: the row moves to "basic"; an empty description keeps the stored one.
    Value row = core::set_config(s(), "session_timeout", 45, "basic", "");
    EXPECT_EQ(row["config_group"], "basic");
    EXPECT_EQ(row["description"], "minutes");
    // The lookup goes by the key alone, so the setting is still found after its move to another
    // group. It also shows that the second set_config replaced the value.
    EXPECT_EQ(core::get_config(s(), "session_timeout"), 45);
    Value d = core::config_to_dict(row);
    EXPECT_EQ(d["config_value"], 45);
    core::set_config(s(), "sender", {{"name", "中文"}}, "email");
    EXPECT_EQ(core::get_config(s(), "sender")["name"], "中文");
}

TEST_F(EntityTest, OperationLogKeepsJsonTextAndEmptyAsNull) {
    Value u = user();
    // The old value is an empty object and is stored as null. The new one goes into a text column
    // as compact JSON, and operation_log_to_dict parses it back into an object.
    Value e = core::log_operation(s(), u["id"], "update", "user", u["id"], Value::object(),
                                  {{"name", "新"}}, "::1");
    EXPECT_TRUE(e["old_value"].is_null());
    EXPECT_EQ(e["new_value"], "{\"name\":\"新\"}");
    Value d = core::operation_log_to_dict(s(), e);
    EXPECT_EQ(d["old_value"], nullptr);
    EXPECT_EQ(d["new_value"], Value({{"name", "新"}}));
    EXPECT_EQ(d["user"], Value({{"name", "Ann"}, {"avatar", nullptr}}));
    EXPECT_FALSE(d.contains("user_agent"));
    // An entry needs no user, as with a login that has none yet. An address that was not given is
    // stored as an empty text, not as null.
    Value anon = core::log_operation(s(), nullptr, "login", "system");
    EXPECT_EQ(core::operation_log_to_dict(s(), anon)["user"], nullptr);
    EXPECT_EQ(anon["ip_address"], "");
}

TEST_F(EntityTest, OperationHistoryNewestFirstAndLimited) {
    Value u = user();
    Value first = core::log_history(s(), u["id"], "user", u["id"], "password_change_failed");
    EXPECT_EQ(first["operation_type"], "password_change_failed");
    // These ids are growing integers, unlike the UUIDs of the other entities. The order check
    // below depends on that.
    EXPECT_TRUE(first["id"].is_number_integer());
    // With the auto_reject entry that follows, 60 rows exist for w1. Fetching 50 must drop the ten
    // oldest. The entry logged first belongs to the resource type user and is not among them.
    for (int i = 0; i < 59; ++i)
        core::log_history(s(), nullptr, "workflow", "w1", "approve", nullptr, {{"n", i}});
    // The all-zero id names no user row, yet the entry is accepted. As the last one logged, it has
    // to come first in the result.
    core::log_history(s(), "00000000-0000-0000-0000-000000000000", "workflow", "w1", "auto_reject");
    auto rows = core::get_resource_history(s(), "workflow", "w1");
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.front()["operation_type"], "auto_reject");
    EXPECT_GT(rows.front()["id"].get<std::int64_t>(), rows.back()["id"].get<std::int64_t>());
    Value d = core::operation_history_to_dict(s(), first);
    EXPECT_EQ(d["detail"], Value::object());
    EXPECT_EQ(d["user"]["name"], "Ann");
    expect_time(d["created_at"], "created_at");
}

// ------------------------------------------------------------------ deletion

TEST_F(EntityTest, DeletingABaseRemovesItsOwnedRowsOnEveryDatabase) {
    Value u = user();
    Value b = base(u);
    // A second base with its own table, field and record shows that the deletion keeps to the rows
    // of the first. Without it, a cascade that emptied whole tables would pass the counts.
    Value keep = base(u);
    auto [t, f] = table_with_primary(b);
    auto [kt, kf] = table_with_primary(keep);
    Value r = store::insert_row(
        s(), "records", {{"table_id", t["id"]}, {"values", {{f["id"].get<std::string>(), "x"}}}});
    Value kr = store::insert_row(s(), "records", {{"table_id", kt["id"]}});
    // The comment and the reply to it are both owned by the record, and the reply also points to
    // its parent, so the deletion has to cope with rows that refer to their own table.
    Value c = store::insert_row(s(), "record_comments",
                                {{"record_id", r["id"]}, {"user_id", u["id"]}, {"content", "hi"}});
    store::insert_row(
        s(), "record_comments",
        {{"record_id", r["id"]}, {"user_id", u["id"]}, {"content", "re"}, {"parent_id", c["id"]}});
    store::insert_row(s(), "views", {{"table_id", t["id"]}, {"name", "Grid"}});
    store::insert_row(s(), "base_members",
                      {{"base_id", b["id"]}, {"user_id", u["id"]}, {"role", "owner"}});
    store::insert_row(
        s(), "base_shares",
        {{"base_id", b["id"]}, {"share_token", util::uuid4()}, {"created_by", u["id"]}});
    Value dash = store::insert_row(s(), "dashboards", {{"base_id", b["id"]}, {"name", "D"}});
    store::insert_row(s(), "dashboard_shares",
                      {{"dashboard_id", dash["id"]}, {"share_token", "tok"}});
    Value doc = store::insert_row(s(), "documents", {{"base_id", b["id"]}, {"name", "Doc"}});
    store::insert_row(
        s(), "document_versions",
        {{"document_id", doc["id"]}, {"name", "v1"}, {"content", ""}, {"version_number", 1}});
    Value form = store::insert_row(
        s(), "form_shares",
        {{"table_id", t["id"]}, {"share_token", "form"}, {"created_by", u["id"]}});
    // The submission hangs on both the form share and the record. The cascade can reach it by
    // either way and must not fail when it is already gone.
    store::insert_row(s(), "form_submissions",
                      {{"form_share_id", form["id"]}, {"record_id", r["id"]}});

    {
        // The cascade touches many tables. Within one transaction it takes effect as a whole, and
        // only through the commit.
        store::Transaction tx;
        store::delete_with_cascades(s(), "bases", b["id"]);
        tx.commit();
    }
    // A table name cannot be bound as a parameter, so it goes into the SQL text as a quoted
    // identifier.
    auto count = [&](const char* table) {
        return s()
            .execute(std::string("SELECT COUNT(*) FROM ") + store::quote_ident(table))
            .front()[0]
            .get<int>();
    };
    // The single rows left in these four tables are the second base, its table, its primary field
    // and its record.
    EXPECT_EQ(count("bases"), 1);
    EXPECT_EQ(count("tables"), 1);
    EXPECT_EQ(count("fields"), 1);
    EXPECT_EQ(count("records"), 1);
    EXPECT_EQ(count("record_comments"), 0);
    EXPECT_EQ(count("views"), 0);
    EXPECT_EQ(count("base_members"), 0);
    EXPECT_EQ(count("base_shares"), 0);
    EXPECT_EQ(count("dashboards"), 0);
    EXPECT_EQ(count("dashboard_shares"), 0);
    EXPECT_EQ(count("documents"), 0);
    EXPECT_EQ(count("document_versions"), 0);
    EXPECT_EQ(count("form_shares"), 0);
    EXPECT_EQ(count("form_submissions"), 0);
    EXPECT_FALSE(store::find_row(s(), "records", kr["id"]).is_null());
    // The base refers to the user, not the other way round, so deleting it leaves its owner in
    // place.
    EXPECT_EQ(store::find_row(s(), "users", u["id"])["email"], "ann@example.com");
}

TEST_F(EntityTest, DeletingALinkRelationTakesItsValues) {
    Value u = user();
    auto [t, f] = table_with_primary(base(u));
    Value rel = store::insert_row(
        s(), "link_relations",
        {{"source_table_id", t["id"]}, {"target_table_id", t["id"]}, {"source_field_id", f["id"]}});
    Value r1 = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    Value r2 = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    store::insert_row(s(), "link_values",
                      {{"link_relation_id", rel["id"]},
                       {"source_record_id", r1["id"]},
                       {"target_record_id", r2["id"]}});
    // Foreign keys are not enforced on SQLite, so there the values disappear only because
    // delete_with_cascades removes them itself.
    store::delete_with_cascades(s(), "link_relations", rel["id"]);
    EXPECT_EQ(s().execute("SELECT COUNT(*) FROM link_values").front()[0], 0);
}

TEST_F(EntityTest, RecordHistoryOutlivesItsRecord) {
    Value u = user();
    auto [t, f] = table_with_primary(base(u));
    Value r = store::insert_row(s(), "records", {{"table_id", t["id"]}});
    store::insert_row(s(), "record_history",
                      core::create_history(r["id"], t["id"], "DELETE", u["id"], nullptr, {}));
    // The history row names the record but is not owned by it, so the cascade passes it over. This
    // keeps the DELETE entry, which would be pointless if it went with its record.
    store::delete_with_cascades(s(), "records", r["id"]);
    EXPECT_EQ(store::select_rows(s(), "record_history", "record_id = ?", {r["id"]}).size(), 1u);
}

}  // namespace
