// Send-email and notify nodes: recipients from fields and sources, mail through a loopback SMTP
// sink, outside addresses while e-mail is off, duplicates, unsafe addresses dropped, escaped
// values, the recipient cap, the title rules and the HTML of notices.
#include "core/settings.h"
#include "mail/services.h"
#include "nodes_fixture.h"
#include "support/smtp_peer.h"
#include "workflows/engine.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Runs small workflow graphs holding one send_email or notify node and checks what each leaves
// behind: the node's logged output, rows in the notifications table and, for mail, what a loopback
// SMTP peer received. The peer is shared by the whole suite through static pointers and must exist
// before SetUp runs, because mail_on reads its port to store the mail settings. SetUp switches
// mail on before each test, so a test that switches it off does not affect the next. The helper
// methods turn a finished instance or a column value into the logs and notices that the tests
// compare.
class Messages : public NodesTest {
  public:
    static void SetUpTestSuite() {
        // The base fixture comes up first. files_ must exist before smtp_, since the peer is built
        // on a reference to it; TearDownTestSuite undoes this in reverse.
        NodesTest::SetUpTestSuite();
        files_ = new SmtpPeerFiles();
        smtp_ = new SmtpPeer("plain", *files_);
    }
    static void TearDownTestSuite() {
        delete smtp_;
        delete files_;
        NodesTest::TearDownTestSuite();
    }

  protected:
    void SetUp() override {
        NodesTest::SetUp();
        // A failed assertion here returns from SetUp and the test body is skipped, so no test runs
        // without the default templates.
        ASSERT_TRUE(mail::init_default_email_templates());
        mail_on(true);
    }
    // Rewrites the whole set of mail settings, not just the switch, so mail_on(false) still leaves
    // the peer's host and port stored. The commit comes before the session ends, or the settings
    // would not be kept.
    static void mail_on(bool on) {
        auto& s = store::session();
        s.begin();
        const json values = {{"email_enabled", on},         {"smtp_host", "localhost"},
                             {"smtp_port", smtp_->port()},  {"smtp_username", "mailer"},
                             {"smtp_password", "Pa55word"}, {"sender_email", "robot@example.com"},
                             {"encryption_type", "none"}};
        for (auto it = values.begin(); it != values.end(); ++it)
            core::set_config(s, it.key(), it.value(), "email");
        s.commit();
        store::end_session();
    }
    // The column name is pasted into the SQL text, so pass only a literal from the test; the value
    // is bound. Rows come oldest first with id breaking ties, which lets a caller take back() as
    // the latest notice.
    std::vector<core::Value> notices_of(const std::string& column, const std::string& value) {
        return store::select_rows(store::session(), "notifications",
                                  column + " = ? AND source = 'workflow'", {value},
                                  "created_at, id");
    }
    // Gives the message of the first log entry in error, or an empty string when no node failed,
    // so it can also be streamed as the explanation of a failed status check.
    std::string failure(const core::Value& instance) {
        for (auto& l : logs_of(instance["id"]))
            if (l["status"] == "error") return l["error_message"];
        return "";
    }
    // Reads the node's first log entry; at(0) throws if the node never ran.
    json output(const core::Value& instance, const std::string& name) {
        return node_logs(instance, name).at(0)["output_result"];
    }
    static SmtpPeerFiles* files_;
    static SmtpPeer* smtp_;
};
SmtpPeerFiles* Messages::files_ = nullptr;
SmtpPeer* Messages::smtp_ = nullptr;

TEST_F(Messages, SendEmailRecipientsMailAndSafety) {
    const User reader = make_user("mreader");
    const std::string to = text_field(owner_, table_, "To");
    // The peer's mail list is shared by the suite, so a random tag in the address lets this test
    // recognise its own mail.
    const std::string tag = "m" + util::uuid4().substr(0, 8);
    // A user id in a field mails that user; a text with two addresses gives both.
    core::Value i = run(graph("m", {node("m", "send_email", json::array(),
                                         {{"recipient_type", "field"},
                                          {"recipient_value", {to, title_}},
                                          {"subject", "Hi {{record." + title_ + "}}\r\nBcc: x@y.z"},
                                          {"body", "<b>{{record." + title_ + "}}</b>"}})}),
                        {{to, reader.id}, {title_, "a-" + tag + "@example.com, <i>b</i>"}});
    ASSERT_EQ(i["status"], "completed") << failure(i);
    EXPECT_EQ(output(i, "m")["to_email"],
              reader.email + ",a-" + tag + "@example.com");  // "<i>b</i>" is no address
    // Only the reader is looked up by user id; the tagged address belongs to no account made here
    // and is checked through the SMTP peer instead.
    const auto stored = notices_of("recipient_user_id", reader.id);
    ASSERT_EQ(stored.size(), 1u);
    // The line break from the subject is gone, so "Bcc:" stays plain title text and cannot start a
    // header of its own. The title keeps the raw <i>, unlike the content.
    EXPECT_EQ(stored[0]["title"], "Hi a-" + tag + "@example.com, <i>b</i>Bcc: x@y.z");
    // Only the inserted value is escaped: the template's own <b> survives while the record's <i>
    // becomes &lt;i&gt;.
    EXPECT_EQ(stored[0]["content"], "<b>a-" + tag + "@example.com, &lt;i&gt;b&lt;/i&gt;</b>");
    bool mailed = false;
    for (const auto& m : files_->mails())
        for (const auto& r : m["rcpt_tos"])
            if (r == "a-" + tag + "@example.com") mailed = true;
    EXPECT_TRUE(mailed);

    // The same address twice is served twice; unsafe addresses are dropped.
    i = run(
        graph("m", {node("m", "send_email", json::array(),
                         {{"recipient_value",
                           {reader.email, {{"email", reader.email}}, "bad<x@y.z>", "c\r\nd@y.z"}},
                          {"subject", "S"},
                          {"body", "B"}})}));
    ASSERT_EQ(i["status"], "completed") << failure(i);
    EXPECT_EQ(output(i, "m")["to_email"], reader.email + "," + reader.email);
    // One notice from the first run plus two from this one, as the repeated address is not merged.
    EXPECT_EQ(notices_of("recipient_user_id", reader.id).size(), 3u);

    // E-mail off: an outside address fails in custom mode, not in template mode.
    mail_on(false);
    const std::string outside = "out-" + tag + "@example.com";
    i = run(graph("m", {node("m", "send_email", {"after"},
                             {{"recipient_value", outside}, {"subject", "S"}, {"body", "B"}}),
                        node("after", "trigger")}));
    EXPECT_EQ(i["status"], "error");
    // rfind with position 0 tests for a prefix; only the first six bytes of the localised message
    // are compared.
    EXPECT_EQ(failure(i).rfind(zh("notification_send_failed", "").substr(0, 6), 0), 0u)
        << failure(i);
    i = run(graph("m",
                  {node("m", "send_email", {"after"},
                        {{"recipient_value", outside},
                         {"content_mode", "template"},
                         {"template_key", "notification"},
                         {"template_data", {{"notification_title", "{{record." + title_ + "}}"}}}}),
                   node("after", "trigger")}));
    EXPECT_EQ(i["status"], "completed") << failure(i);
    // Reaching "after" shows that the undeliverable address did not stop the run in template mode.
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "m", "after"}));
}

TEST_F(Messages, NotifyRecipientsCapAndContent) {
    const User member = make_user("nmember");
    ok(owner_, "POST", "/api/bases/" + base_ + "/members",
       {{"email", member.email}, {"role", "editor"}}, 201);
    // Fixed and base members: the fixed member once, then the others in membership order.
    core::Value i =
        run(graph("n",
                  {node("n", "notify", json::array(),
                        {{"recipient_sources", {"fixed", "base_members"}},
                         {"recipient_user_ids", {{{"id", member.id}}, "not-a-uuid", util::uuid4()}},
                         {"subject", "T {{record." + title_ + "}}"},
                         {"body", "line1\r\n<script>x</script>\n'q'"}})}),
            {{title_, "v"}});
    ASSERT_EQ(i["status"], "completed") << failure(i);
    json out = output(i, "n");
    // The member counts once although both sources name them, and base_members adds one more
    // person. The malformed id and the random id of no user add nobody.
    EXPECT_EQ(out["recipient_count"], 2);
    EXPECT_EQ(out["truncated"], false);
    const auto notes = notices_of("recipient_user_id", member.id);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["title"], "T v");
    // CRLF and a lone LF each become a single <br>, and quotes are escaped too; content_text below
    // keeps the body untouched.
    EXPECT_EQ(notes[0]["content"], "line1<br>&lt;script&gt;x&lt;/script&gt;<br>&#x27;q&#x27;");
    EXPECT_EQ(notes[0]["content_text"], "line1\r\n<script>x</script>\n'q'");
    EXPECT_EQ(notes[0]["source"], "workflow");
    // Notification ids follow recipient order, so the fixed member's comes first.
    EXPECT_EQ(out["notification_ids"][0], notes[0]["id"]);

    // Long titles are cut; blank ones fail; the trigger user of a run without actor is nobody.
    i = run(graph("n", {node("n", "notify", json::array(),
                             {{"recipient_type", "fixed"},
                              {"recipient_user_ids", {member.id}},
                              {"subject", std::string(600, 's')},
                              {"body", "B"}})}));
    // 600 characters go in and 500 are kept; back() is the notice just made.
    EXPECT_EQ(notices_of("recipient_user_id", member.id).back()["title"], std::string(500, 's'));
    i = run(graph("n", {node("n", "notify", json::array(),
                             {{"recipient_user_ids", {member.id}},
                              {"recipient_sources", "fixed"},
                              {"subject", "  {{record.nothing}} "}})}));
    // The unknown field renders to nothing, leaving only spaces, which count as no title.
    EXPECT_EQ(failure(i), zh("notify_title_required"));
    auto engine = workflows::workflow_execution_engine();
    const json w = store::find_row(store::session(), "workflows", workflow_);
    core::Value started = engine->start_instance(
        w, workflows::WorkflowEvent::make("manual", table_, record_, nullptr, std::nullopt));
    const std::string with_trigger_user =
        workflow(owner_, base_, table_, {{"trigger_type", "manual"}},
                 graph("n", {node("n", "notify", json::array(),
                                  {{"recipient_sources", "trigger_user"}, {"subject", "S"}})}));
    started =
        engine->start_instance(store::find_row(store::session(), "workflows", with_trigger_user),
                               workflows::WorkflowEvent::make("manual", table_, record_));
    engine->run_instance(started["id"]);
    store::end_session();
    out = node_logs(store::find_row(store::session(), "workflow_instances", started["id"]), "n")
              .at(0)["output_result"];
    // Having nobody to notify is a skip, not an error. The whole object is compared, so an extra
    // member such as truncated would fail here.
    EXPECT_EQ(out, json({{"status", "skipped"},
                         {"reason", "no_recipients"},
                         {"recipient_count", 0},
                         {"notification_ids", json::array()}}));

    // 250 recipients: the first 200 are served.
    json ids = json::array();
    // The accounts are inserted directly in one transaction and committed before the run that
    // looks them up. The uuid in each address keeps repeated runs from clashing.
    auto& s = store::session();
    s.begin();
    for (int k = 0; k < 250; ++k)
        ids.push_back(store::insert_row(
            s, "users",
            {{"email", "bulk" + std::to_string(k) + "-" + util::uuid4() + "@example.com"},
             {"password_hash", "x"},
             {"name", "b"}})["id"]);
    s.commit();
    i = run(graph("n", {node("n", "notify", json::array(),
                             {{"recipient_sources", "fixed"},
                              {"recipient_user_ids", ids},
                              {"subject", "Bulk"},
                              {"body", "B"}})}));
    out = output(i, "n");
    EXPECT_EQ(out["recipient_count"], 200);
    EXPECT_EQ(out["truncated"], true);
    // Indexes 199 and 200 are the two sides of the cap: the 200th id is the last served and the
    // 201st the first left out, so the list's order decides who is notified.
    EXPECT_EQ(notices_of("recipient_user_id", ids[199]).size(), 1u);
    EXPECT_TRUE(notices_of("recipient_user_id", ids[200]).empty());
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
