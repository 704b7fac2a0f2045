// The built-in template contents: the default set seeded at every start, the set created on
// first use and the administrator's reset contents.
#include <string>

#include "mail/templates.h"

namespace quorvel::mail {

namespace {

// Used by page and text only; simple_page and simple_text spell out their own footer, so a change
// of wording has to be made there too. Like the string below, it is built during this file's
// static initialisation, so the default set must not be requested from another file's static
// initialiser.
const std::string kFooter = "此邮件由 Quorvel 系统自动发送，请勿回复。";
// The year is fixed text here, whereas the simple pages take theirs from the {{year}} placeholder.
const std::string kProductLine = "© 2025 Quorvel. All rights reserved.";

// A full page: a centred card of at most 600 pixels, a coloured header with the title, the
// content area and the footer.
std::string page(const std::string& title, const std::string& colour, const std::string& body,
                 bool product_line) {
    // The title is used twice, in the head and in the coloured header. Nothing is escaped on the
    // way in, so title and body must be finished HTML, and colour must be a valid CSS value.
    // Placeholders in them pass through untouched for the later rendering.
    std::string html =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "<title>" +
        title +
        "</title>\n</head>\n"
        "<body style=\"margin:0;padding:0;background-color:#f4f5f7;font-family:Arial,'Microsoft "
        "YaHei',sans-serif;\">\n"
        "<div style=\"max-width:600px;margin:0 auto;padding:20px;\">\n"
        "<div style=\"background-color:#ffffff;border-radius:8px;overflow:hidden;\">\n"
        "<div style=\"background-color:" +
        colour +
        ";color:#ffffff;padding:24px;text-align:center;\"><h1 style=\"margin:0;font-size:22px;\">" +
        title + "</h1></div>\n<div style=\"padding:24px;color:#333333;line-height:1.6;\">\n" +
        body +
        "</div>\n<div style=\"padding:16px 24px;color:#999999;font-size:12px;text-align:center;"
        "border-top:1px solid #eeeeee;\">\n<p>" +
        kFooter + "</p>\n";
    // Callers give page and text the same flag, so the two versions of one mail agree. In the
    // default set only the registration and password reset mails carry this line.
    if (product_line) html.append("<p>").append(kProductLine).append("</p>\n");
    html += "</div>\n</div>\n</div>\n</body>\n</html>\n";
    return html;
}

// The link lands inside a double-quoted href, so it must not contain a double quote itself. The
// callers pass a placeholder such as {{reset_link}}, which stays in the markup until the mail is
// rendered. The styles are inline because many mail readers drop style sheets.
std::string button(const std::string& link, const std::string& label, const std::string& colour) {
    return "<p style=\"text-align:center;margin:24px 0;\"><a href=\"" + link +
           "\" style=\"display:inline-block;padding:12px 28px;background-color:" + colour +
           ";color:#ffffff;text-decoration:none;border-radius:4px;\">" + label + "</a></p>\n";
}

// Repeats the button's address as readable text for readers that cannot click it. Callers pass the
// same placeholder to both, so one variable fills the two places. The word-break rule lets a long
// address wrap inside the card.
std::string link_box(const std::string& link) {
    return "<p>如果按钮无法点击，请复制以下链接到浏览器中打开：</p>\n"
           "<p "
           "style=\"word-break:break-all;background-color:#f4f5f7;padding:12px;border-radius:4px;"
           "font-size:13px;\">" +
           link + "</p>\n";
}

// The bodies end with a line break, so the one before the dashes makes a blank line: "Hi\n"
// becomes "Hi\n\n---\n" followed by the footer.
std::string text(const std::string& body, bool product_line) {
    std::string t = body;
    t.append("\n---\n").append(kFooter).append("\n");
    if (product_line) t.append(kProductLine).append("\n");
    return t;
}

// Each entry is filled by position: key, name, subject, HTML page, text version and description,
// so the order must follow the struct's fields. The HTML and text versions are written separately;
// a changed sentence or placeholder has to be changed in both. Keys must stay unique, because
// find_contents returns the first match.
std::vector<TemplateContents> make_defaults() {
    std::vector<TemplateContents> set;
    // The 24 hours are fixed wording, not a placeholder, so they must agree with the lifetime
    // given to the verification link. The link appears three times: button, link box and text
    // version.
    set.push_back(
        {"user_registration", "用户注册验证", "欢迎注册 Quorvel - 请验证您的邮箱",
         page("欢迎注册 Quorvel", "#4a6cf7",
              "<p>您好，{{user_name}}！</p>\n<p>感谢您注册 "
              "Quorvel。请点击下面的按钮验证您的邮箱地址：</p>\n" +
                  button("{{verification_link}}", "验证邮箱", "#4a6cf7") +
                  link_box("{{verification_link}}") +
                  "<p>此链接将在 24 小时后过期。</p>\n<p>如果您没有注册 Quorvel "
                  "账号，请忽略此邮件。</p>\n",
              true),
         text("您好，{{user_name}}！\n\n感谢您注册 Quorvel。请打开以下链接验证您的邮箱地址：\n"
              "{{verification_link}}\n\n此链接将在 24 小时后过期。\n如果您没有注册 Quorvel "
              "账号，请忽略此邮件。\n",
              true),
         "新用户注册后发送的邮箱验证邮件"});
    // The one hour is fixed wording as well, whereas the built-in and reset versions of this mail
    // take the number of hours from a placeholder.
    set.push_back(
        {"password_reset", "密码重置", "Quorvel - 密码重置请求",
         page("密码重置请求", "#f5a623",
              "<p>您好，{{user_name}}！</p>\n<p>我们收到了重置您的 Quorvel "
              "账号密码的请求。请点击下面的按钮重置密码：</p>\n" +
                  button("{{reset_link}}", "重置密码", "#f5a623") + link_box("{{reset_link}}") +
                  "<p>此链接将在 1 "
                  "小时后过期。</"
                  "p>\n<p>如果这不是您本人的请求，请忽略此邮件，您的密码不会被更改。</p>\n",
              true),
         text("您好，{{user_name}}！\n\n我们收到了重置您的 Quorvel "
              "账号密码的请求。请打开以下链接重置密码：\n"
              "{{reset_link}}\n\n此链接将在 1 "
              "小时后过期。\n如果这不是您本人的请求，请忽略此邮件，您的密码不会被更改。\n",
              true),
         "用户请求密码重置时发送的邮件"});
    // Needs user_name, operation_time, reason and admin_name. There is no button, as the reader
    // can only turn to the administrator.
    set.push_back({"account_suspended", "账号停用通知", "Quorvel - 您的账号已被停用",
                   page("账号停用通知", "#e74c3c",
                        "<p>您好，{{user_name}}！</p>\n<p>您的 Quorvel 账号已被管理员停用。</p>\n"
                        "<p>停用时间：{{operation_time}}</p>\n<p>停用原因：{{reason}}</p>\n"
                        "<p>如有疑问，请联系管理员 {{admin_name}}。</p>\n",
                        false),
                   text("您好，{{user_name}}！\n\n您的 Quorvel "
                        "账号已被管理员停用。\n停用时间：{{operation_time}}\n"
                        "停用原因：{{reason}}\n\n如有疑问，请联系管理员 {{admin_name}}。\n",
                        false),
                   "管理员停用用户账号时发送的通知"});
    // The counterpart of the suspension mail: it takes a login_link in place of the reason and the
    // administrator's name.
    set.push_back(
        {"account_activated", "账号启用通知", "Quorvel - 您的账号已恢复使用",
         page("账号启用通知", "#27ae60",
              "<p>您好，{{user_name}}！</p>\n<p>欢迎回来！您的 Quorvel 账号已恢复使用。</p>\n"
              "<p>启用时间：{{operation_time}}</p>\n" +
                  button("{{login_link}}", "立即登录", "#27ae60"),
              false),
         text("您好，{{user_name}}！\n\n欢迎回来！您的 Quorvel "
              "账号已恢复使用。\n启用时间：{{operation_time}}\n\n"
              "登录地址：{{login_link}}\n",
              false),
         "管理员启用用户账号时发送的通知"});
    // Tells of a reset that has already happened, so it takes a time and no link.
    set.push_back(
        {"password_changed", "密码重置通知", "Quorvel - 您的密码已重置",
         page("密码重置通知", "#f5a623",
              "<p>您好，{{user_name}}！</p>\n<p>您的 Quorvel 账号密码已于 {{operation_time}} "
              "被重置。</p>\n"
              "<p>如果这不是您本人的操作，请立即联系管理员或修改您的密码。</p>\n",
              false),
         text("您好，{{user_name}}！\n\n您的 Quorvel 账号密码已于 {{operation_time}} 被重置。\n"
              "如果这不是您本人的操作，请立即联系管理员或修改您的密码。\n",
              false),
         "密码被重置后发送的通知"});
    // {{changes_list}} stands directly inside the ul element, so in the HTML version its value has
    // to bring its own li elements; in the text version it stands on a line of its own.
    set.push_back(
        {"account_updated", "账号信息变更通知", "Quorvel - 您的账号信息已更新",
         page("账号信息变更通知", "#4a6cf7",
              "<p>您好，{{user_name}}！</p>\n<p>您的 Quorvel 账号信息已于 {{operation_time}} "
              "被修改，变更内容如下：</p>\n"
              "<ul>\n{{changes_list}}\n</ul>\n<p>如果这不是您本人的操作，请联系管理员。</p>\n",
              false),
         text("您好，{{user_name}}！\n\n您的 Quorvel 账号信息已于 {{operation_time}} "
              "被修改，变更内容如下：\n"
              "{{changes_list}}\n\n如果这不是您本人的操作，请联系管理员。\n",
              false),
         "账号信息被修改后发送的通知"});
    // The wording covers both choices for the user's tables, kept or deleted, so no variable says
    // which one was made.
    set.push_back(
        {"account_deleted", "账号删除通知", "Quorvel - 您的账号将被删除",
         page("账号删除通知", "#e74c3c",
              "<p>您好，{{user_name}}！</p>\n<p>您的 Quorvel 账号已于 {{operation_time}} "
              "被管理员删除。</p>\n"
              "<p>"
              "您的个人数据将被永久删除；您创建的多维表将按管理员的选择保留或删除。删除后您将无法再"
              "登录。</p>\n"
              "<p>如有疑问，请联系管理员 {{admin_name}}。</p>\n",
              false),
         text("您好，{{user_name}}！\n\n您的 Quorvel 账号已于 {{operation_time}} 被管理员删除。\n"
              "您的个人数据将被永久删除；您创建的多维表将按管理员的选择保留或删除。删除后您将无法再"
              "登录。\n\n"
              "如有疑问，请联系管理员 {{admin_name}}。\n",
              false),
         "管理员删除用户账号前发送的通知"});
    // The subject holds placeholders too, so it has to be rendered like the bodies. The greeting
    // names nobody, and the closing line tells readers without an account to register first, so no
    // user_name is needed.
    set.push_back(
        {"share_invitation", "多维表分享邀请",
         "{{sharer_name}} 邀请您协作编辑多维表 - {{base_name}}",
         page("多维表分享邀请", "#4a6cf7",
              "<p>您好！</p>\n<p>{{sharer_name}} 邀请您协作编辑多维表。</p>\n"
              "<p>多维表名称：{{base_name}}</p>\n<p>描述：{{base_description}}</p>\n"
              "<p>您的权限：{{permission}}</p>\n" +
                  button("{{base_link}}", "打开多维表", "#4a6cf7") +
                  "<p>如果您还没有账号，请先注册。</p>\n",
              false),
         text("您好！\n\n{{sharer_name}} 邀请您协作编辑多维表。\n多维表名称：{{base_name}}\n"
              "描述：{{base_description}}\n您的权限：{{permission}}\n\n打开多维表：{{base_link}}\n"
              "如果您还没有账号，请先注册。\n",
              false),
         "添加分享成员时发送的邀请邮件"});
    // Has no link to the table, because the reader can no longer open it. The subject needs
    // base_name as well as the bodies.
    set.push_back({"share_removed", "分享移除通知",
                   "Quorvel - 您对多维表 {{base_name}} 的访问权限已被移除",
                   page("分享移除通知", "#e74c3c",
                        "<p>您好，{{user_name}}！</p>\n<p>您对多维表 {{base_name}} 的访问权限已于 "
                        "{{operation_time}} 被 "
                        "{{operator_name}} 移除。</p>\n<p>如有疑问，请联系该多维表的所有者。</p>\n",
                        false),
                   text("您好，{{user_name}}！\n\n您对多维表 {{base_name}} 的访问权限已于 "
                        "{{operation_time}} 被 "
                        "{{operator_name}} 移除。\n如有疑问，请联系该多维表的所有者。\n",
                        false),
                   "移除分享成员时发送的通知"});
    // Takes both the old and the new permission, so the old value must be kept by the caller
    // before it is overwritten. The button opens the same base_link as in the invitation.
    set.push_back(
        {"permission_changed", "权限变更通知", "Quorvel - 您对多维表 {{base_name}} 的权限已变更",
         page("权限变更通知", "#4a6cf7",
              "<p>您好，{{user_name}}！</p>\n<p>您对多维表 {{base_name}} 的权限已于 "
              "{{operation_time}} 被 "
              "{{operator_name}} 从 {{old_permission}} 变更为 {{new_permission}}。</p>\n" +
                  button("{{base_link}}", "打开多维表", "#4a6cf7"),
              false),
         text("您好，{{user_name}}！\n\n您对多维表 {{base_name}} 的权限已于 {{operation_time}} 被 "
              "{{operator_name}} 从 {{old_permission}} 变更为 "
              "{{new_permission}}。\n\n打开多维表：{{base_link}}\n",
              false),
         "修改分享成员权限时发送的通知"});
    return set;
}

// The simpler pages of the built-in set: a grey content area and the product with the current
// year.
std::string simple_page(const std::string& title, const std::string& colour,
                        const std::string& body) {
    // Unlike page, this puts the title only in the visible header, with no title element in the
    // head. The footer's {{year}} means that each mail built here needs a year variable on top of
    // those in its own body.
    return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"UTF-8\"></head>\n"
           "<body style=\"font-family:Arial,sans-serif;\">\n"
           "<div style=\"max-width:600px;margin:0 auto;\">\n"
           "<div style=\"background-color:" +
           colour + ";color:#ffffff;padding:20px;text-align:center;\"><h1>" + title +
           "</h1></div>\n"
           "<div style=\"background-color:#f9f9f9;padding:20px;\">\n" +
           body +
           "</div>\n<div style=\"text-align:center;color:#999999;font-size:12px;padding:20px;\">\n"
           "<p>此邮件由系统自动发送，请勿回复。</p>\n<p>© {{year}} Quorvel. All rights "
           "reserved.</p>\n"
           "</div>\n</div>\n</body>\n</html>\n";
}

// Adds the same {{year}} variable to the text version, so both versions of a mail need it.
std::string simple_text(const std::string& body) {
    return body +
           "\n---\n此邮件由系统自动发送，请勿回复。\n© {{year}} Quorvel. All rights reserved.\n";
}

std::vector<TemplateContents> make_builtin() {
    // Shares the keys user_registration and password_reset with the default set, but not their
    // variables. The reset mail takes reset_url and expiry_hours here and reset_link there, and
    // the registration mail is a welcome with login_url instead of a verification. Code that moves
    // from one set to the other must supply other names. The notification's subject is nothing but
    // a placeholder, so it has no fixed words of its own.
    return {
        {"user_registration", "用户注册欢迎邮件", "欢迎加入 Quorvel",
         simple_page(
             "欢迎加入 Quorvel", "#4a6cf7",
             "<p>您好，{{user_name}}！</p>\n<p>感谢您注册 Quorvel。</p>\n"
             "<p>注册邮箱：{{user_email}}</p>\n<p>注册时间：{{registration_time}}</p>\n"
             "<p><a href=\"{{login_url}}\" style=\"display:inline-block;padding:10px 20px;"
             "background-color:#4a6cf7;color:#ffffff;text-decoration:none;\">立即登录</a></p>\n"),
         simple_text("您好，{{user_name}}！\n\n感谢您注册 Quorvel。\n注册邮箱：{{user_email}}\n"
                     "注册时间：{{registration_time}}\n\n登录地址：{{login_url}}\n"),
         "welcome_email_sent_after_successful_registration"},
        {"password_reset", "密码重置邮件", "重置您的 Quorvel 密码",
         simple_page(
             "重置密码", "#f5a623",
             "<p>您好，{{user_name}}！</"
             "p>\n<p>我们收到了重置您密码的请求，请点击下面的按钮重置密码：</p>\n"
             "<p><a href=\"{{reset_url}}\" style=\"display:inline-block;padding:10px 20px;"
             "background-color:#f5a623;color:#ffffff;text-decoration:none;\">重置密码</a></p>\n"
             "<p>此链接将在 {{expiry_hours}} 小时后过期。</p>\n"
             "<p>如果您没有请求重置密码，请忽略此邮件。</p>\n"),
         simple_text(
             "您好，{{user_name}}！\n\n我们收到了重置您密码的请求，请打开以下链接重置密码：\n"
             "{{reset_url}}\n\n此链接将在 {{expiry_hours}} "
             "小时后过期。\n如果您没有请求重置密码，请忽略此邮件。\n"),
         "用户请求重置密码时发送的邮件"},
        {"invitation", "成员邀请邮件", "您被邀请加入 Quorvel 工作区",
         simple_page(
             "工作区邀请", "#4a6cf7",
             "<p>您好！</p>\n<p>{{inviter_name}} 邀请您以 {{role}} 的身份加入工作区 "
             "{{base_name}}。</p>\n"
             "<p><a href=\"{{invitation_url}}\" style=\"display:inline-block;padding:10px 20px;"
             "background-color:#4a6cf7;color:#ffffff;text-decoration:none;\">接受邀请</a></p>\n"
             "<p>如果您还没有账号，请先注册。</p>\n"),
         simple_text(
             "您好！\n\n{{inviter_name}} 邀请您以 {{role}} 的身份加入工作区 {{base_name}}。\n"
             "接受邀请：{{invitation_url}}\n如果您还没有账号，请先注册。\n"),
         "邀请用户加入工作区时发送的邮件"},
        {"notification", "系统通知邮件", "{{notification_title}}",
         simple_page("{{notification_title}}", "#4a6cf7",
                     "<p>您好，{{user_name}}！</p>\n<p>{{notification_content}}</p>\n"),
         simple_text(
             "{{notification_title}}\n\n您好，{{user_name}}！\n\n{{notification_content}}\n"),
         "通用系统通知邮件模板"},
    };
}

// Closes the page with the sign-off. The text versions below do not pass through a helper and
// repeat that sign-off by hand, so a change to it has to be made in each of them.
std::string reset_page(const std::string& title, const std::string& body) {
    return "<html>\n<body style=\"font-family:Arial,sans-serif;\">\n<h2>" + title + "</h2>\n" +
           body + "<p>此致<br>Quorvel 团队</p>\n</body>\n</html>\n";
}

std::vector<TemplateContents> make_reset() {
    // Placeholders are written with blanks inside the braces here, as in {{ user_name }}, unlike
    // in the other two sets, so whatever fills them must accept both spellings. The key
    // email_verification exists in this set alone, while invitation and notification are found
    // only in the built-in one.
    return {
        {"user_registration", "用户注册欢迎邮件", "欢迎注册 Quorvel",
         reset_page(
             "欢迎注册 Quorvel",
             "<p>您好，{{ user_name }}！</p>\n<p>您的账号已创建成功，现在可以开始使用了。</p>\n"
             "<p>如有任何问题，请联系我们的支持团队。</p>\n"),
         "欢迎注册 Quorvel\n\n您好，{{ user_name }}！\n\n您的账号已创建成功，现在可以开始使用了。\n"
         "如有任何问题，请联系我们的支持团队。\n\n此致\nQuorvel 团队\n",
         "welcome_email_sent_after_successful_registration"},
        {"password_reset", "密码重置邮件", "Quorvel 密码重置请求",
         reset_page("密码重置请求",
                    "<p>我们收到了重置您密码的请求。</p>\n"
                    "<p><a href=\"{{ reset_link }}\">点击此处重置密码</a></p>\n"
                    "<p>此链接将在 {{ expires_in }} 小时后过期。</p>\n"
                    "<p>如果您没有请求重置密码，请忽略此邮件。</p>\n"),
         "密码重置请求\n\n我们收到了重置您密码的请求。\n重置链接：{{ reset_link }}\n"
         "此链接将在 {{ expires_in }} "
         "小时后过期。\n如果您没有请求重置密码，请忽略此邮件。\n\n此致\nQuorvel 团队\n",
         "email_sent_when_user_requests_password_reset"},
        {"email_verification", "邮箱验证邮件", "请验证您的邮箱地址",
         reset_page("验证您的邮箱",
                    "<p>您好，{{ user_name }}！</p>\n<p>请点击以下链接验证您的邮箱地址：</p>\n"
                    "<p><a href=\"{{ verification_link }}\">验证邮箱</a></p>\n"
                    "<p>此链接将在 {{ expires_in }} 小时后过期。</p>\n"
                    "<p>如果您没有注册账号，请忽略此邮件。</p>\n"),
         "验证您的邮箱\n\n您好，{{ user_name }}！\n\n请打开以下链接验证您的邮箱地址：\n{{ "
         "verification_link }}\n"
         "此链接将在 {{ expires_in }} "
         "小时后过期。\n如果您没有注册账号，请忽略此邮件。\n\n此致\nQuorvel 团队\n",
         "email_verification_email_sent_after_registration"},
    };
}

}  // namespace

const std::vector<TemplateContents>& default_email_templates() {
    // Built on the first call and kept until the program ends; C++ guarantees that concurrent
    // first calls build it once. Since the vector is const, references and pointers to its entries
    // stay valid after the call.
    static const std::vector<TemplateContents> set = make_defaults();
    return set;
}

const std::vector<TemplateContents>& builtin_email_templates() {
    // The same build-once scheme; the braced list in make_builtin copies its entries into the
    // vector, a cost paid a single time.
    static const std::vector<TemplateContents> set = make_builtin();
    return set;
}

const std::vector<TemplateContents>& reset_email_templates() {
    // Kept apart from the other sets, so looking up a shared key such as password_reset gives the
    // contents of whichever set the caller passes.
    static const std::vector<TemplateContents> set = make_reset();
    return set;
}

// Compares keys exactly, including case, and returns null when none matches: looking up
// "invitation" in the reset set gives null. The pointer refers into the caller's vector, so that
// vector must outlive it; passing a temporary would leave it dangling.
const TemplateContents* find_contents(const std::vector<TemplateContents>& set,
                                      const std::string& key) {
    for (const auto& t : set)
        if (t.template_key == key) return &t;
    return nullptr;
}

}  // namespace quorvel::mail
