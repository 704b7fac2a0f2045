// The notification routes: paging, filters, ownership refusals, the administrators' log and
// statistics, and hostile ids and query values.
#include "mail/notifications.h"
#include "mail_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::NotificationRequest;

namespace {

class NotificationRoutes : public MailTest {
  protected:
    // Stores an in-app notification through the service, with mail switched off so that no SMTP
    // server is needed, and returns its id for use in paths. The source can be chosen because the
    // tests filter by it.
    static std::string notify(const TestUser& u, const std::string& source = "system") {
        NotificationRequest r;
        r.recipient_user_id = u.id;
        r.send_email = false;
        r.title = "T";
        r.content = "C";
        r.source = source;
        json out = in_session([&] { return mail::NotificationService::send_notification(r); });
        EXPECT_EQ(out["success"], true) << out;
        return out["notification_id"];
    }
};

// The steps build on each other: three unread notifications, one read singly, the other two by
// read-all, then one deleted. Moving a step changes the counts that follow.
TEST_F(NotificationRoutes, UserRoutes) {
    TestUser ann = make_user();
    TestUser bob = make_user();
    std::vector<std::string> ids;
    // Only i = 0 gives "system", so ids[0] is the system one and the other two are "admin"; the
    // source filter below therefore finds 2.
    for (int i = 0; i < 3; ++i) ids.push_back(notify(ann, i ? "admin" : "system"));

    // Both values are out of range. They are not refused but replaced, and the answer shows 20 per
    // page and page 1.
    auto r = call("GET", "/api/notifications?per_page=500&page=0", nullptr, ann.token);
    ASSERT_EQ(r.status, 200) << r.body;
    json b = r.body_json();
    EXPECT_EQ(b["message"], zh("fetched_notification_list_successfully"));
    EXPECT_EQ(b["data"].size(), 3u);
    EXPECT_EQ(b["meta"]["pagination"]["per_page"], 20);
    EXPECT_EQ(b["meta"]["pagination"]["page"], 1);
    EXPECT_EQ(call("GET", "/api/notifications?source=admin", nullptr, ann.token)
                  .body_json()["meta"]["pagination"]["total"],
              2);
    // "SENT" is no status value here and filters nothing.
    EXPECT_EQ(call("GET", "/api/notifications?status=SENT", nullptr, ann.token)
                  .body_json()["meta"]["pagination"]["total"],
              3);

    r = call("GET", "/api/notifications/unread-count", nullptr, ann.token);
    // The whole object is compared, so a further key in the answer would fail too.
    EXPECT_EQ(r.body_json()["data"], json({{"count", 3}}));
    const std::string one = "/api/notifications/" + ids[0];
    // Bob is signed in but is not the recipient, so each operation must answer 403 and change
    // nothing. Ann's own read and delete of the same notification succeed afterwards, which shows
    // that his DELETE had no effect.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", one}, {"POST", one + "/read"}, {"DELETE", one}}) {
        SCOPED_TRACE(method + " " + path);
        auto refused = call(method, path, nullptr, bob.token);
        EXPECT_EQ(refused.status, 403) << refused.body;
        EXPECT_EQ(refused.body_json()["error"], "forbidden");
    }
    // Leaves 2 of Ann's 3 unread, the number that the next two checks rely on.
    EXPECT_EQ(call("POST", one + "/read", nullptr, ann.token).status, 200);
    // "yes" is not "true": the unread ones.
    EXPECT_EQ(call("GET", "/api/notifications?is_read=yes", nullptr, ann.token)
                  .body_json()["meta"]["pagination"]["total"],
              2);
    r = call("POST", "/api/notifications/read-all", nullptr, ann.token);
    // Only rows that change are counted: the one read before is left out, so 2 and not 3.
    EXPECT_EQ(r.body_json()["data"], json({{"updated_count", 2}}));
    EXPECT_EQ(call("DELETE", one, nullptr, ann.token).status, 200);
    // Once deleted, the notification is 404 even for its owner, not the 403 a stranger got while
    // it existed.
    auto gone = call("GET", one, nullptr, ann.token);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body_json()["message"], zh("notification"));
}

TEST_F(NotificationRoutes, AdministratorLogAndStats) {
    TestUser admin = make_user("admin");
    TestUser ann = make_user();
    notify(ann, "workflow");
    // Ann is new in this test, so filtering by her id gives exactly one row. It counts as SENT
    // although no mail was asked for: storing it in-app is enough.
    auto r = call("GET", "/api/admin/notifications/logs?status=SENT&recipient_user_id=" + ann.id,
                  nullptr, admin.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["meta"]["pagination"]["total"], 1);
    r = call("GET", "/api/admin/notifications/stats", nullptr, admin.token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The statistics are not limited to Ann, and other tests may have left rows, so only a lower
    // bound can be checked.
    EXPECT_GE(r.body_json()["data"]["total"].get<int>(), 1);
    EXPECT_EQ(call("GET", "/api/admin/notifications/stats", nullptr, ann.token).status, 403);
}

TEST_F(NotificationRoutes, HostileInputGetsA4xx) {
    TestUser admin = make_user("admin");
    // The message is a catalogue key, turned into text by zh() when compared. That tells apart
    // refusals which share status 400, such as a bad start date and a bad end date.
    struct Case {
        std::string method, path;
        int status;
        std::string message;
    } cases[] = {
        {"GET", "/api/notifications/not-a-uuid", 400,
         "failed_fetch_notification_details_try_again_later"},
        {"POST", "/api/notifications/%00/read", 400, "failed_update_status_try_again_later"},
        {"DELETE", "/api/notifications/" + std::string(300, 'a'), 400,
         "failed_delete_notification_try_again_later"},
        {"GET", "/api/admin/notifications/logs?status=done", 400, "invalid_status_value"},
        {"GET", "/api/admin/notifications/logs?recipient_user_id=x", 400,
         "invalid_recipient_user_id"},
        {"GET", "/api/admin/notifications/logs?start_date=yesterday", 400,
         "invalid_start_time_format"},
        {"GET", "/api/admin/notifications/logs?end_date=2024-13-01", 400,
         "invalid_end_time_format"},
        {"GET", "/api/admin/notifications/logs?source=%00&page=99999999999999999999", 200,
         "fetched_notification_logs_successfully"},
        {"GET", "/api/notifications?source=%00&status=%00&is_read=%00&page=-5", 200,
         "fetched_notification_list_successfully"},
    };
    // The last two rows expect 200: NUL bytes in the free filters, a negative page and a page
    // beyond 64 bits are tolerated. An unknown status is refused by the administrators' log but
    // not by the user's list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The administrator's token is used for the user routes as well, so that no row fails for
        // want of rights before its input is looked at.
        auto r = call(c.method, c.path, nullptr, admin.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.message)) << r.body;
    }
    // Without a token the answer is 401, as distinct from the 403 for a known user without the
    // right.
    EXPECT_EQ(call("GET", "/api/notifications", nullptr, "").status, 401);
}

}  // namespace
