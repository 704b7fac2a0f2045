// No secret handled by the console or the client-application routes reaches the log file.
#include <fstream>
#include <sstream>

#include "admin_fixture.h"
#include "util/log.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

class LogSecrets : public AdminTest {};

// Opens a log file, drives requests that handle five different secrets, closes the file and
// searches its text for each of them.
TEST_F(LogSecrets, SecretsNeverReachTheLog) {
    // The log file belongs to the whole process, so an already open one is left alone and the test
    // is skipped.
    if (!util::log_file_path().empty()) GTEST_SKIP() << "the process logs to a file already";
    TempDir dir;
    // Debug level lets the detailed messages through too, where a secret would most easily slip
    // in. The file is opened before the users are made, so their sign-in tokens are covered.
    util::open_log_file({dir.path() + "/quorvel.log"}, util::LogLevel::Debug);
    auto admin = make_user("admin");
    auto user = make_user();
    auto reset = call("POST", "/api/admin/users/" + user.id + "/reset-password", json::object(),
                      admin.token);
    ASSERT_EQ(reset.status, 200) << reset.body;
    const std::string temporary = reset.body_json()["data"]["temporary_password"];
    json app = create_app(admin, json::array(), "base:read");
    const std::string secret = app["client_secret"];
    const std::string token = app_token(app);
    // The token has to be used and not just issued, so that the handling of an incoming token is
    // logged as well.
    EXPECT_EQ(call("GET", "/api/open/v1/bases", nullptr, token).status, 200);
    const std::string smtp = "Smtp-Plain-Secret-42";
    ASSERT_EQ(call("PUT", "/api/admin/settings",
                   {{"configs", {{{"key", "smtp_password"}, {"value", smtp}, {"group", "email"}}}}},
                   admin.token)
                  .status,
              200);
    // A check that fails at the network, with the password in the body.
    auto check = call("POST", "/api/admin/email/verify-config",
                      {{"smtp_host", "no-such-host.invalid"},
                       {"smtp_port", 25},
                       {"smtp_username", "u"},
                       {"smtp_password", smtp},
                       {"from_email", "a@example.com"}},
                      admin.token);
    EXPECT_EQ(check.status, 400);
    // The path is taken before closing, and the file is closed before reading, so that buffered
    // lines are on disk.
    const std::string path = util::log_file_path();
    util::close_log_file();

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // In an empty log no secret would be found either, and the test would pass without having
    // checked anything.
    ASSERT_FALSE(log.empty());
    for (const std::string& s : {temporary, secret, token, admin.token, smtp}) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
    }
}

}  // namespace
