// Placeholder rendering, the seeding of the default templates and the built-in templates made
// on first use, also by requests at once.
#include <atomic>
#include <ctime>
#include <thread>

#include "mail/services.h"
#include "mail/templates.h"
#include "mail_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailTemplateService;

namespace {

// Starts each test with an empty template table, so a test sees only the rows made by its own
// seeding or first use. Tests that count rows depend on this.
class MailTemplates : public MailTest {
  protected:
    void SetUp() override {
        MailTest::SetUp();
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM email_templates");
        s.commit();
        store::end_session();
    }
    static std::vector<store::Value> templates() {
        return rows("email_templates", "", {}, "template_key");
    }
};

// A plain TEST without the fixture: rendering works on its arguments alone and needs no database
// or session.
TEST(RenderTemplate, Placeholders) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    const std::string year = std::to_string(tm.tm_year + 1900);
    // The keys cover a name outside ASCII, a number, a null and a value that itself looks like a
    // placeholder.
    const json data = {{"user_name", "Ann"},
                       {"名字", "李雷"},
                       {"n", 42},
                       {"nothing", nullptr},
                       {"loop", "{{user_name}}"}};
    // Blanks inside the braces are allowed; a null or missing value gives an empty text. A name
    // with a dot or a hyphen, or no name at all, is not a placeholder and stays as written. With
    // three braces the inner pair is replaced and the outer one remains, giving {Ann}.
    struct Case {
        const char* text;
        std::string out;
    } cases[] = {
        {"Hi {{user_name}}!", "Hi Ann!"},
        {"Hi {{ user_name }}!", "Hi Ann!"},
        {"{{名字}} / {{ 名字 }}", "李雷 / 李雷"},
        {"{{n}} {{nothing}}|{{missing}}|", "42 ||"},
        {"{{loop}}", "{{user_name}}"},  // replaced text is not scanned again
        {"{{user.name}} {user_name} {{user-name}} {{}}",
         "{{user.name}} {user_name} {{user-name}} {{}}"},
        {"{{{user_name}}}", "{Ann}"},
        {"© {{year}} {{app_name}}", "© " + year + " Quorvel"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EmailTemplateService::render_template(c.text, data), c.out);
    }
    // year and app_name have built-in values, but the caller's data comes first. The number 1999
    // is printed as plain digits.
    EXPECT_EQ(EmailTemplateService::render_template("{{year}} {{app_name}}",
                                                    {{"year", 1999}, {"app_name", "X"}}),
              "1999 X");
    // Raw by default; escaped for an HTML body, except the list whose builder escapes items.
    const json markup = {{"user_name", "<b>\"Tom\" & 'J'</b>"}, {"changes_list", "<li>a</li>"}};
    EXPECT_EQ(EmailTemplateService::render_template("{{user_name}}", markup),
              "<b>\"Tom\" & 'J'</b>");
    // The third argument turns escaping on. It applies to inserted values and covers both kinds of
    // quotes, so a value can also stand inside an attribute.
    EXPECT_EQ(EmailTemplateService::render_template("{{user_name}}{{changes_list}}", markup, true),
              "&lt;b&gt;&quot;Tom&quot; &amp; &#x27;J&#x27;&lt;/b&gt;<li>a</li>");
}

TEST_F(MailTemplates, SeedingCreatesTenOnceAndKeepsEditedDefaults) {
    ASSERT_TRUE(mail::init_default_email_templates());
    auto first = templates();
    ASSERT_EQ(first.size(), 10u);
    for (const auto& row : first) EXPECT_EQ(row["is_default"], true) << row["template_key"];

    // An administrator's edit of a default row survives; a row not marked default is replaced.
    auto& s = store::session();
    // Two edits that differ in the flag: password_reset stays marked as default, share_removed
    // does not. The flag, not the changed subject, decides that only the second one is
    // overwritten.
    s.begin();
    s.execute(
        "UPDATE email_templates SET subject = 'Edited' WHERE template_key = 'password_reset'");
    s.execute(
        "UPDATE email_templates SET subject = 'Mine', is_default = ? WHERE template_key = "
        "'share_removed'",
        {false});
    s.commit();
    store::end_session();

    ASSERT_TRUE(mail::init_default_email_templates());
    auto second = templates();
    ASSERT_EQ(second.size(), 10u);
    for (const auto& row : second) {
        const std::string key = row["template_key"];
        if (key == "password_reset") {
            EXPECT_EQ(row["subject"], "Edited");
        }
        if (key == "share_removed") {
            // The stored subject still has its placeholder, since templates are filled in only
            // when a mail is rendered.
            EXPECT_EQ(row["subject"], "Quorvel - 您对多维表 {{base_name}} 的访问权限已被移除");
            EXPECT_EQ(row["is_default"], true);
        }
    }
    const auto* reg = mail::find_contents(mail::default_email_templates(), "user_registration");
    ASSERT_TRUE(reg);
    EXPECT_NE(reg->content_html.find("{{verification_link}}"), std::string::npos);
    EXPECT_NE(reg->content_text.find("---\n此邮件由 Quorvel 系统自动发送，请勿回复。"),
              std::string::npos);
}

// A request that came before any seeding stored the first-use contents of keys the seeding owns
// (whose placeholders their senders do not pass); the next seeding gives such rows the default
// contents, while a row an administrator edited is kept.
TEST_F(MailTemplates, FirstUseRowsStoredBeforeSeedingAreRepaired) {
    // Asking for a key in an empty table stores a row for it, which puts the table in the state
    // the next seeding has to deal with.
    for (const char* key : {"password_reset", "user_registration"}) {
        json made = in_session([key] { return EmailTemplateService::get_template(key); });
        ASSERT_EQ(made["success"], true) << made;
    }
    // The administrator edits the registration row; the reset row stays as first made.
    auto& s = store::session();
    s.begin();
    // Only the text body is changed, and that alone must be enough for the seeding to treat the
    // row as edited and keep it.
    s.execute(
        "UPDATE email_templates SET content_text = 'Edited {{login_url}}' WHERE "
        "template_key = 'user_registration'");
    s.commit();
    store::end_session();
    const std::string reset_id =
        rows("email_templates", "template_key = ?", {"password_reset"}).at(0)["id"];

    ASSERT_TRUE(mail::init_default_email_templates());
    const auto* wanted = mail::find_contents(mail::default_email_templates(), "password_reset");
    ASSERT_TRUE(wanted);
    auto reset = rows("email_templates", "template_key = ?", {"password_reset"});
    ASSERT_EQ(reset.size(), 1u);
    // The same id shows that the row was updated in place rather than deleted and made again.
    EXPECT_EQ(reset[0]["id"], reset_id);
    EXPECT_EQ(reset[0]["subject"], wanted->subject);
    EXPECT_EQ(reset[0]["content_html"], wanted->content_html);
    EXPECT_EQ(reset[0]["content_text"], wanted->content_text);
    EXPECT_EQ(reset[0]["name"], wanted->name);
    EXPECT_EQ(reset[0]["is_default"], true);
    auto registration = rows("email_templates", "template_key = ?", {"user_registration"});
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(registration[0]["content_text"], "Edited {{login_url}}");
    // The two rows made on first use are among the ten keys, so seeding adds the other eight and
    // duplicates none.
    EXPECT_EQ(templates().size(), 10u);

    // Once repaired, a further seeding keeps everything.
    ASSERT_TRUE(mail::init_default_email_templates());
    // An unchanged time shows that the row, now equal to the default, was not written again.
    EXPECT_EQ(rows("email_templates", "template_key = ?", {"password_reset"}).at(0)["updated_at"],
              reset[0]["updated_at"]);
}

TEST_F(MailTemplates, BuiltInTemplatesAreMadeOnFirstUse) {
    json first = in_session([] { return EmailTemplateService::get_template("notification"); });
    ASSERT_EQ(first["success"], true) << first;
    EXPECT_EQ(first["template"]["subject"], "{{notification_title}}");
    EXPECT_EQ(first["template"]["is_default"], true);
    json again = in_session([] { return EmailTemplateService::get_template("notification"); });
    // The second call finds the stored row instead of making another, hence the same id and still
    // one row.
    EXPECT_EQ(again["template"]["id"], first["template"]["id"]);
    EXPECT_EQ(templates().size(), 1u);

    json unknown = in_session([] { return EmailTemplateService::get_template("nope"); });
    EXPECT_EQ(unknown, json({{"success", false}, {"error", "模板不存在：nope"}}));
    // An unknown key must not leave an empty row behind.
    EXPECT_EQ(templates().size(), 1u);

    ASSERT_TRUE(mail::init_default_email_templates());
    json all = in_session([] { return EmailTemplateService::get_all_templates(); });
    ASSERT_EQ(all["success"], true);
    // The ten seeded, "notification" and the created "invitation".
    EXPECT_EQ(all["templates"].size(), 12u);
    // "invitation" would come before most keys in alphabetical order. It is last because the call
    // has just created it and put it after the rows it found.
    EXPECT_EQ(all["templates"].back()["template_key"], "invitation");
    EXPECT_EQ(templates().size(), 12u);
}

// Requests that all find a template missing at once each get it; one row is made.
TEST_F(MailTemplates, FirstUsesAtOnceAllSucceed) {
    // The table is not emptied between the rounds. The second one starts with the "notification"
    // row of the first, and its threads compete to make the remaining templates.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "get_all_templates" : "get_template");
        std::vector<std::thread> threads;
        std::atomic<int> succeeded{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                json r = in_session([&] {
                    return all ? EmailTemplateService::get_all_templates()
                               : EmailTemplateService::get_template("notification");
                });
                // Threads only count successes; the checks run in the main thread after the joins.
                // The joins are also needed because the lambdas refer to local variables of this
                // loop.
                if (r["success"] == true) ++succeeded;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(succeeded, 8);
        // An exact count, so threads that lose the race must take over the winner's row and not
        // add a second one.
        EXPECT_EQ(templates().size(), all ? mail::builtin_email_templates().size() : 1u);
    }
}

}  // namespace
