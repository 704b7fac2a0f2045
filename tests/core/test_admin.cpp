// The default administrator and the administrator sub-commands, in-process and through the
// program itself (QUORVEL_BINARY, set by CTest; those tests are skipped without it).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/admin.h"
#include "core/users.h"
#include "db_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using store::Value;

namespace {

// Checks how administrators are created, first by calling core::create_admin and
// core::ensure_default_admin_exists directly, then by starting the built program through a shell.
// The in-process tests run on the fresh database of CoreDb, collect what the calls print with
// capture(), and then look at the users table. The program tests pass their own database URL to
// every command in its environment and count rows over a separate connection. There init-db has to
// succeed in SetUp before another sub-command can run.
class AdminTest : public CoreDb {
  protected:
    std::string capture(const std::function<void()>& f) {
        std::stringstream out;
        auto* old = std::cout.rdbuf(out.rdbuf());
        try {
            f();
        } catch (...) {
            // The local stream is destroyed as the exception leaves, so std::cout must get its own
            // buffer back first or later output would go to a dead one.
            std::cout.rdbuf(old);
            throw;
        }
        std::cout.rdbuf(old);
        return out.str();
    }
    // Roles are stored by member name, hence 'ADMIN' in capitals. The count ignores the status.
    std::int64_t admins() {
        return s().execute("SELECT COUNT(*) FROM users WHERE role = 'ADMIN'").front()[0];
    }
};

TEST_F(AdminTest, CreateAdminLowerCasesAndRefusesAnExistingAddress) {
    std::string out =
        capture([] { EXPECT_TRUE(core::create_admin("Foo@Example.COM", "pw", "Ann")); });
    EXPECT_EQ(out, "Admin user created successfully!\nEmail: foo@example.com\nName: Ann\n");
    auto u = core::find_user_by_email(s(), "foo@example.com");
    ASSERT_TRUE(u);
    Value d = core::user_to_dict(*u, true);
    EXPECT_EQ(d["role"], "admin");
    EXPECT_EQ(d["status"], "active");
    EXPECT_EQ(d["email_verified"], true);
    EXPECT_TRUE(core::check_password(*u, "pw"));
    out = capture([] { EXPECT_FALSE(core::create_admin("FOO@example.com", "other", "Bob")); });
    EXPECT_EQ(out, "User with email foo@example.com already exists!\n");
    EXPECT_EQ(admins(), 1);
}

TEST_F(AdminTest, DefaultAdministratorIsCreatedOnceWithItsFrames) {
    std::string out =
        capture([] { core::ensure_default_admin_exists("Root@Example.com", "Start123"); });
    const std::string rule(60, '=');
    // The block character takes several bytes in UTF-8, so std::string(60, c) cannot repeat it. A
    // blank row is 1 + 58 + 1 = 60 columns wide, like the full rows.
    std::string blocks;
    for (int i = 0; i < 60; ++i) blocks += "█";
    const std::string blank = "█" + std::string(58, ' ') + "█";
    const std::string expected =
        "\n" + rule +
        "\n⚠️  未检测到管理员账号\n   正在自动创建默认管理员...\n" + rule +
        "\n" + "\n" + blocks + "\n" + blank + "\n" + "█" + std::string(18, ' ') +
        "  ✅ 默认管理员账号已自动创建" + std::string(18, ' ') + "█\n" + blank + "\n" + blocks +
        "\n" + std::string(18, ' ') + "█  ⚠️  请登录后立即修改默认密码！" +
        std::string(18, ' ') + "█\n" + blocks + "\n\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.find("Root@"), std::string::npos);
    EXPECT_EQ(out.find("Start123"), std::string::npos);
    auto u = core::find_user_by_email(s(), "root@example.com");
    ASSERT_TRUE(u);
    EXPECT_EQ((*u)["name"], "root");
    EXPECT_EQ((*u)["email_verified"], true);

    out = capture([] { core::ensure_default_admin_exists("other@example.com", "Start123"); });
    EXPECT_EQ(out, "\n" + rule + "\n✅ 管理员账号检查完成\n   数据库中已有 1 个管理员账号\n" + rule +
                       "\n\n");
    EXPECT_EQ(admins(), 1);
}

TEST_F(AdminTest, OnlyTheAdminRoleCountsWhateverItsStatus) {
    core::NewUser owner{"o@x.io", "pw", "O"};
    owner.role = "owner";
    core::create_user(s(), owner);
    core::NewUser gone{"g@x.io", "pw", "G"};
    gone.role = "admin";
    gone.status = "deleted";
    core::create_user(s(), gone);
    std::string out = capture([] { core::ensure_default_admin_exists("new@x.io", "pw"); });
    EXPECT_NE(out.find("数据库中已有 1 个管理员账号"), std::string::npos);
    EXPECT_FALSE(core::find_user_by_email(s(), "new@x.io"));
}

TEST_F(AdminTest, WithoutSettingsNoAdministratorIsCreated) {
    // One empty setting is enough to stop the creation. The output then points to the create-admin
    // sub-command.
    for (const auto& [email, password] :
         std::vector<std::pair<std::string, std::string>>{{"", "pw"}, {"a@b.c", ""}}) {
        std::string out = capture([&] { core::ensure_default_admin_exists(email, password); });
        EXPECT_NE(out.find("未检测到管理员账号"), std::string::npos);
        EXPECT_NE(out.find("create-admin"), std::string::npos);
        EXPECT_EQ(admins(), 0);
    }
}

// ------------------------------------------------------------------ the program

struct ProgramRun {
    int status;
    std::string output;
};

// The shell splits args at blanks, and standard error is merged into the output. QUORVEL_BINARY
// must be set, which SetUp checks before the first call.
ProgramRun run(const std::string& args, const std::string& env) {
    const char* binary = std::getenv("QUORVEL_BINARY");
    std::string cmd = env + " " + binary + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    // pclose returns a wait status, not the exit code, so it has to be unpacked. Anything but a
    // normal exit becomes -1.
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!std::getenv("QUORVEL_BINARY")) GTEST_SKIP() << "QUORVEL_BINARY not set";
        url_ = fresh_database_url(dir_.path());
        // The -u options drop administrator settings inherited from the caller. A test can still
        // append its own NAME=value pairs, which env applies after the removals.
        env_ = "env -u DEFAULT_ADMIN_EMAIL -u DEFAULT_ADMIN_PASSWORD FLASK_ENV=testing DATA_DIR='" +
               dir_.path() + "/data' TEST_DATABASE_URL='" + url_ + "'";
        ASSERT_EQ(run("init-db", env_).status, 0);
    }
    std::int64_t count(const std::string& where) {
        // A connection of its own sees only what the program has committed.
        store::Database db(url_, store::PoolOptions{});
        store::Session session(db);
        auto n = session.execute("SELECT COUNT(*) FROM users WHERE " + where)
                     .front()[0]
                     .get<std::int64_t>();
        session.close();
        return n;
    }
    TempDir dir_;
    std::string url_, env_;
};

TEST_F(ProgramTest, CreateAdminSubCommand) {
    ProgramRun r = run("create-admin Foo@Example.COM pw Ann", env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.output.find("Admin user created successfully!\nEmail: foo@example.com\nName: Ann\n"),
        std::string::npos);
    EXPECT_EQ(count("email = 'foo@example.com' AND role = 'ADMIN'"), 1);

    // An existing address is reported in the output only; the exit status is still 0.
    r = run("create-admin Foo@Example.COM pw Ann", env_);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("User with email foo@example.com already exists!"), std::string::npos);
    EXPECT_EQ(count("1 = 1"), 1);

    // The name is missing: the program exits with 2, mentions it in the output and stores nothing.
    r = run("create-admin a@b.c pw", env_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("create-admin"), std::string::npos);
    EXPECT_NE(r.output.find("name"), std::string::npos);
    EXPECT_EQ(count("1 = 1"), 1);
}

TEST_F(ProgramTest, EnsureAdminFromTheSettingsCreatesOnce) {
    const std::string with =
        env_ + " DEFAULT_ADMIN_EMAIL=Boss@Example.com DEFAULT_ADMIN_PASSWORD=Start123";
    ProgramRun r = run("ensure-admin", with);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("默认管理员账号已自动创建"), std::string::npos);
    r = run("ensure-admin", with);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("数据库中已有 1 个管理员账号"), std::string::npos);
    EXPECT_EQ(count("email = 'boss@example.com' AND role = 'ADMIN' AND name = 'root'"), 1);
}

}  // namespace
