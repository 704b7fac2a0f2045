// The SMTP sender of the system: one session per object, multipart mails from bodies or from a
// stored template, each send recorded in the e-mail log.
//
//   auto [ok, error] = EmailSenderService::send_email_quick("a@example.com", "Ann", "", "", "",
//                                                           "password_reset", data);
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "mail/smtp_client.h"

namespace quorvel::mail {

// A connection that could not be opened; what() is the text answered to callers.
struct SmtpConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using SendResult = std::pair<bool, std::optional<std::string>>;

class EmailSenderService {
  public:
    EmailSenderService();
    ~EmailSenderService();
    // Connects and signs in with the stored settings; throws SmtpConnectionError.
    bool connect();
    // QUIT, then forgets the connection.
    void close();
    // A connection that answers NOOP.
    bool is_connected();

    SendResult send_email(const std::string& to_email,
                          const std::optional<std::string>& to_name = std::nullopt,
                          const std::string& subject = "",
                          const std::optional<std::string>& html_content = std::nullopt,
                          const std::optional<std::string>& text_content = std::nullopt,
                          bool log = true,
                          const std::optional<std::string>& template_key = std::nullopt);
    SendResult send_email_with_template(
        const std::string& to_email, const std::optional<std::string>& to_name,
        const std::string& template_key,
        const nlohmann::json& template_data = nlohmann::json::object(), bool log = true);
    // One SMTP session for one mail; never raises.
    static SendResult send_email_quick(
        const std::string& to_email, const std::optional<std::string>& to_name,
        const std::string& subject, const std::string& html_content,
        const std::string& text_content,
        const std::optional<std::string>& template_key = std::nullopt,
        const nlohmann::json& template_data = nlohmann::json::object());

    // The last send's transport outcome (whether the message may have been taken).
    const SmtpOutcome& last_outcome() const { return last_; }

  private:
    SmtpConnection connection_;
    nlohmann::json smtp_config_;
    nlohmann::json sender_config_;
    bool connected_ = false;
    SmtpOutcome last_;
};

// An address that can go into an SMTP command and a header as it is: no CR, LF, NUL, angle
// brackets or blanks, and not empty.
bool is_safe_address(const std::string& address);

}  // namespace quorvel::mail
