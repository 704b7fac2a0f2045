// Shared set-up of the mail tests: the console fixture's application and users, with helpers
// that write the settings rows directly.
#pragma once

#include "admin/admin_fixture.h"
#include "core/settings.h"
#include "mail/email_config.h"

namespace quorvel::testing::mail_tests {

using namespace quorvel::testing::admin_tests;

class MailTest : public AdminTest {
  protected:
    void SetUp() override { clear_settings(); }

    // Both writers take the write lock first: a background writer's commit between their read
    // and their write would otherwise fail them at once on SQLite.
    static void clear_settings() {
        auto& s = store::session();
        s.begin_immediate();
        s.execute("DELETE FROM system_configs");
        s.commit();
        store::end_session();
    }
    // Writes each key under `group`.
    static void settings(const json& values, const std::string& group = "email") {
        auto& s = store::session();
        s.begin_immediate();
        for (auto it = values.begin(); it != values.end(); ++it)
            core::set_config(s, it.key(), it.value(), group);
        s.commit();
        store::end_session();
    }
    template <typename F>
    static auto in_session(F&& f) {
        struct End {
            ~End() { store::end_session(); }
        } end;
        return f();
    }
};

}  // namespace quorvel::testing::mail_tests
