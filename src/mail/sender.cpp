/*
 * Sends mails over one SMTP session that is opened on demand and reused. connect() loads the
 * stored settings and signs in; send_email() checks content and addresses, creates a log row,
 * sends, and marks the row as sent or failed. The template variant only renders and then goes
 * through send_email(), and the quick variant wraps a whole session around one mail. `connected_`
 * steers all of this: whatever clears it makes the next send connect again.
 */
#include "mail/sender.h"

#include "i18n/i18n.h"
#include "mail/email_config.h"
#include "mail/email_log.h"
#include "mail/templates.h"
#include "util/log.h"

namespace quorvel::mail {

namespace {

const char* const kConnectFailed = "SMTP 连接失败，请检查配置";

// Null, a missing entry or a number gives the fallback, but an empty string is a string and comes
// back empty.
std::string text_or(const nlohmann::json& v, const char* fallback = "") {
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

}  // namespace

bool is_safe_address(const std::string& address) {
    if (address.empty()) return false;
    for (char c : address)
        if (c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>' || c == ' ' || c == '\t')
            return false;
    return true;
}

EmailSenderService::EmailSenderService() = default;

EmailSenderService::~EmailSenderService() {
    if (connected_) close();
}

bool EmailSenderService::connect() {
    if (connected_) {
        // A live session is kept with the settings it was opened with; changed settings take
        // effect at the next real connect.
        if (connection_.alive()) return true;
        connection_.quit();
        connected_ = false;
    }
    const nlohmann::json config = EmailConfigService::get_email_config();
    smtp_config_ = EmailConfigService::smtp_config_of(config);
    sender_config_ = EmailConfigService::sender_config_of(config);
    SmtpSettings settings = smtp_settings_from(smtp_config_);
    // Stops before any network traffic when the host or the username is empty.
    if (settings.host.empty() || settings.username.empty())
        throw SmtpConnectionError("SMTP 配置不完整");
    const SmtpOutcome o = connection_.open(settings);
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    switch (o.failure) {
        case SmtpFailure::None:
            connected_ = true;
            QV_INFO("[EmailSender] Connected to SMTP server " + where);
            return true;
        case SmtpFailure::Auth:
            // The server's detail goes to the log only; the exception carries a translated text,
            // because callers hand what() on as the answer.
            QV_ERROR("[EmailSender] SMTP sign-in refused at " + where + ": " + o.detail);
            throw SmtpConnectionError(i18n::translate("smtp_auth_failed_check_credentials"));
        case SmtpFailure::Greeting:
            QV_ERROR("[EmailSender] SMTP server refused the connection at " + where + ": " +
                     o.detail);
            throw SmtpConnectionError(i18n::translate(
                "smtp_connection_failed", {settings.host, std::to_string(settings.port)}));
        default:
            QV_ERROR("[EmailSender] SMTP connection to " + where + " failed: " + o.detail);
            throw SmtpConnectionError(kConnectFailed);
    }
}

// A failed QUIT is only logged, and the flag is cleared in any case, so a mail already sent keeps
// its result.
void EmailSenderService::close() {
    if (connection_.is_open()) {
        const SmtpOutcome o = connection_.quit();
        if (!o.ok()) QV_WARNING("[EmailSender] SMTP QUIT failed: " + o.detail);
    }
    connected_ = false;
}

bool EmailSenderService::is_connected() {
    if (!connected_) return false;
    if (connection_.alive()) return true;
    // Clearing the flag here makes the next send_email() open a new session.
    connected_ = false;
    return false;
}

SendResult EmailSenderService::send_email(const std::string& to_email,
                                          const std::optional<std::string>& to_name,
                                          const std::string& subject,
                                          const std::optional<std::string>& html_content,
                                          const std::optional<std::string>& text_content, bool log,
                                          const std::optional<std::string>& template_key) {
    // Reset first, so that last_outcome() does not show an earlier send when this one returns
    // early.
    last_ = {};
    const bool has_html = html_content && !html_content->empty();
    const bool has_text = text_content && !text_content->empty();
    if (!has_html && !has_text) return {false, "email_content_empty"};
    // Only the flag is tested, without a NOOP. A session the server has dropped in the meantime
    // shows up as a failure of the send below.
    if (!connected_) {
        try {
            connect();
        } catch (const SmtpConnectionError& e) {
            // Every connect failure is recorded as Network, a refused sign-in included; only the
            // text tells them apart.
            last_ = {SmtpFailure::Network, 0, e.what()};
            return {false, e.what()};
        }
    }
    // Read after connecting, because connect() fills the sender settings. On a new object they are
    // still null, the address would be empty and the mail refused.
    const std::string from_email = text_or(sender_config_["email"]);
    // Addresses go into commands and headers as they are, so a text that could end a line or
    // close the brackets never reaches the server.
    if (!is_safe_address(to_email) || !is_safe_address(from_email)) {
        last_ = {SmtpFailure::Recipient, 0, "invalid address"};
        return {false, i18n::translate("email_send_failed", {"invalid email address"})};
    }

    // The row is created before sending, so a failed mail leaves a trace as well. Empty content, a
    // failed connect or a bad address return earlier and leave no row. If the row cannot be
    // created, the mail still goes out and nothing is marked.
    std::optional<std::string> log_id;
    if (log) {
        nlohmann::json r =
            EmailLogService::log_email(to_email, to_name, template_key.value_or("custom"), subject);
        if (r.value("success", false)) log_id = r["log_id"].get<std::string>();
    }

    MailMessage m;
    m.alternative = true;
    m.from_name = text_or(sender_config_["name"], "Quorvel");
    m.from_email = from_email;
    m.to = {to_email};
    m.to_name = to_name.value_or("");
    m.subject = subject;
    // One of the two bodies may be empty, but not both, as checked at the start.
    m.body = has_text ? *text_content : "";
    m.html = has_html ? *html_content : "";
    last_ = connection_.send(m);
    if (last_.ok()) {
        if (log_id) EmailLogService::mark_as_sent(*log_id);
        return {true, std::nullopt};
    }
    std::string error;
    switch (last_.failure) {
        case SmtpFailure::Recipient:
            error = i18n::translate("smtp_recipient_refused", {last_.detail});
            break;
        case SmtpFailure::Sender:
            error = i18n::translate("smtp_sender_refused", {last_.detail});
            break;
        case SmtpFailure::Protocol:
            error = i18n::translate("smtp_error", {last_.detail});
            break;
        default:
            error = i18n::translate("email_send_failed", {last_.detail});
    }
    // The dialogue may be out of step after a failure; the next send connects afresh.
    if (last_.failure == SmtpFailure::Network || last_.after_data) {
        // A recipient or sender turned down before the data leaves the session open for the next
        // mail.
        connection_.quit();
        connected_ = false;
    }
    QV_ERROR("[EmailSender] Sending to " + to_email + " failed: " + error);
    if (log_id) EmailLogService::mark_as_failed(*log_id, error);
    return {false, error};
}

SendResult EmailSenderService::send_email_with_template(const std::string& to_email,
                                                        const std::optional<std::string>& to_name,
                                                        const std::string& template_key,
                                                        const nlohmann::json& template_data,
                                                        bool log) {
    nlohmann::json found = EmailTemplateService::get_template(template_key);
    // The template service's error is a key: it is translated first and then placed inside the
    // translated outer message.
    if (!found.value("success", false))
        return {false, i18n::translate("email_template_fetch_failed",
                                       {i18n::translate(text_or(found["error"]))})};
    const nlohmann::json& t = found["template"];
    std::string subject, html;
    std::optional<std::string> text;
    try {
        subject = EmailTemplateService::render_template(text_or(t["subject"]), template_data);
        // User-chosen values are escaped in the HTML body; subject and text take them raw.
        html =
            EmailTemplateService::render_template(text_or(t["content_html"]), template_data, true);
        // Without a plain text in the template `text` stays unset, and the mail goes out with an
        // empty text body.
        if (t["content_text"].is_string() && !t["content_text"].get<std::string>().empty())
            text = EmailTemplateService::render_template(t["content_text"].get<std::string>(),
                                                         template_data);
    } catch (const std::invalid_argument&) {
        // Only invalid_argument is turned into a result; other exceptions pass to the caller, and
        // send_email_quick() catches them.
        return {false, "failed_render_template_check_template_format"};
    }
    return send_email(to_email, to_name, subject, html, text, log, template_key);
}

SendResult EmailSenderService::send_email_quick(
    const std::string& to_email, const std::optional<std::string>& to_name,
    const std::string& subject, const std::string& html_content, const std::string& text_content,
    const std::optional<std::string>& template_key, const nlohmann::json& template_data) {
    try {
        if (!EmailConfigService::is_email_enabled()) return {false, "邮件服务未启用"};
        EmailSenderService sender;
        // The inner try keeps the specific connection text; the outer catch would replace it with
        // the general one.
        try {
            sender.connect();
        } catch (const SmtpConnectionError& e) {
            return {false, e.what()};
        }
        // A non-empty template key wins, and the subject and bodies passed in are then ignored.
        // Otherwise the mail is logged under "custom".
        SendResult r =
            template_key && !template_key->empty()
                ? sender.send_email_with_template(to_email, to_name, *template_key, template_data)
                : sender.send_email(to_email, to_name, subject, html_content, text_content, true,
                                    std::nullopt);
        // If the send throws, this line is skipped and the destructor closes the session.
        sender.close();
        return r;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailSender] Quick send failed: ") + e.what());
        return {false, "sending_failed_try_again_later"};
    }
}

}  // namespace quorvel::mail
