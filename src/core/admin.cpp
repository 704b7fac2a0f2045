/*
 * Makes sure an administrator account can exist, either by creating one automatically or on
 * explicit request. Both paths lower-case the e-mail address, fill a NewUser with an active,
 * verified admin and pass it to create_user inside store::write_unit, on the shared store session.
 * The automatic path decides by counting administrators and reports a failure on the console,
 * while the explicit path decides by e-mail address and lets exceptions reach its caller.
 */
#include "core/admin.h"

#include <iostream>
#include <string>

#include "core/model.h"
#include "core/users.h"
#include "store/database.h"
#include "store/unit_of_work.h"

namespace quorvel::core {

namespace {

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9, counts as
// 1. The result is characters, not screen columns: a wide glyph also counts as 1.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Centres a text within `width` characters the way the console frames are drawn (an odd
// margin puts the extra blank on the right unless the width is odd as well).
std::string centre(const std::string& text, std::size_t width) {
    const std::size_t length = code_points(text);
    if (length >= width) return text;
    const std::size_t margin = width - length;
    // With width 9 and 4 characters the margin is 5, so left is 2 + 1 = 3 and right is 2. With
    // width 10 and 5 characters the margin is again 5, but left stays 2 and right gets 3.
    const std::size_t left = margin / 2 + (margin & width & 1);
    return std::string(left, ' ') + text + std::string(margin - left, ' ');
}

// Takes a string as the unit because "█" is several bytes in UTF-8 and cannot be passed as a
// single char; a zero or negative n gives an empty string.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

}  // namespace

void ensure_default_admin_exists(const std::string& email, const std::string& password) {
    auto& s = store::session();
    auto r = s.execute("SELECT COUNT(*) FROM users WHERE role = ?", {"ADMIN"});
    const std::int64_t count = r.empty() ? 0 : r.front()[0].get<std::int64_t>();
    const std::string rule = repeat("=", 60);
    if (count > 0) {
        std::cout << "\n"
                  << rule << "\n"
                  << "✅ 管理员账号检查完成\n"
                  << "   数据库中已有 " << count << " 个管理员账号\n"
                  << rule << "\n"
                  << std::endl;
        return;
    }
    std::cout << "\n"
              << rule << "\n"
              << "⚠️  未检测到管理员账号\n";
    // Tested only after the count, so missing credentials do not matter once an administrator
    // exists.
    if (email.empty() || password.empty()) {
        std::cout
            << "   未设置 DEFAULT_ADMIN_EMAIL 或 DEFAULT_ADMIN_PASSWORD，不自动创建默认管理员\n"
            << "   请运行 create-admin 子命令手动创建：create-admin <email> <password> <name>\n"
            << rule << "\n"
            << std::endl;
        return;
    }
    std::cout << "   正在自动创建默认管理员...\n" << rule << std::endl;
    // A failed creation is printed and swallowed, so the caller continues without a default
    // administrator.
    try {
        store::write_unit([&] {
            NewUser admin;
            admin.email = lower(email);
            admin.password = password;
            admin.name = "root";
            admin.role = "admin";
            admin.status = "active";
            admin.email_verified = true;
            create_user(s, admin);
        });
    } catch (const std::exception& e) {
        std::cout << "\n❌ 自动创建管理员失败: " << e.what() << "\n"
                  << "   请手动运行 create-admin 子命令创建管理员：create-admin <email> <password> "
                     "<name>\n"
                  << std::endl;
        return;
    }
    const std::string blocks = repeat("█", 60);
    const std::string blank = "█" + std::string(58, ' ') + "█";
    std::cout << "\n"
              << blocks << "\n"
              << blank << "\n"
              << "█" << centre("  ✅ 默认管理员账号已自动创建", 52) << "█\n"
              << blank << "\n"
              << blocks << "\n"
              << centre("█  ⚠️  请登录后立即修改默认密码！", 56) << "█\n"
              << blocks << "\n"
              << std::endl;
}

bool create_admin(const std::string& email, const std::string& password, const std::string& name) {
    auto& s = store::session();
    // Lower-cased before the look-up so that the duplicate check and the stored account use the
    // same spelling.
    const std::string address = lower(email);
    if (find_user_by_email(s, address)) {
        std::cout << "User with email " << address << " already exists!" << std::endl;
        return false;
    }
    store::write_unit([&] {
        NewUser admin;
        admin.email = address;
        admin.password = password;
        admin.name = name;
        admin.role = "admin";
        admin.status = "active";
        admin.email_verified = true;
        create_user(s, admin);
    });
    std::cout << "Admin user created successfully!" << std::endl;
    std::cout << "Email: " << address << std::endl;
    std::cout << "Name: " << name << std::endl;
    return true;
}

}  // namespace quorvel::core
