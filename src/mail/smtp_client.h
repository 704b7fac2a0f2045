// The least SMTP client: one connection (plain, STARTTLS or TLS from the first byte), a
// sign-in and one plain-text mail, each step's reply code kept so callers can tell a refused
// greeting, sign-in or recipient from a network failure.
//
//   SmtpSettings s{"smtp.example.com", 587, "user", "secret", /*use_tls=*/true};
//   SmtpOutcome o = SmtpClient::send(s, message);   // or SmtpClient::verify(s)
//   if (!o.ok()) switch (o.failure) { case SmtpFailure::Recipient: ... }
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorvel::mail {

struct SmtpSettings {
    std::string host;
    int port = 25;
    std::string username;
    std::string password;
    bool use_tls = true;   // STARTTLS after a plain greeting
    bool use_ssl = false;  // TLS from the first byte (takes precedence)
    int timeout_seconds = 10;
};

// A UTF-8 plain-text message: the subject and display name are written as RFC 2047 words,
// the body as Base64.
struct MailMessage {
    std::string from_name;  // empty: the bare address
    std::string from_email;
    std::vector<std::string> to;
    std::string to_name;  // with one recipient: the display name of the To header
    std::string subject;
    std::string body;  // lines end with "\n"
    // A multipart/alternative message: a text/plain part when `body` is non-empty, then a
    // text/html part when `html` is non-empty.
    bool alternative = false;
    std::string html;
    // The message as sent after DATA (CR LF line ends, before dot-stuffing).
    std::string to_wire() const;
};

enum class SmtpFailure {
    None,
    Greeting,   // the server answered the connection with an error code
    Auth,       // the sign-in was refused
    Recipient,  // a recipient was refused
    Sender,     // the envelope sender was refused
    Protocol,   // any other SMTP error reply, or the server closed the dialogue
    Network,    // unresolvable host, refused connection, time-out, TLS failure
};

struct SmtpOutcome {
    SmtpFailure failure = SmtpFailure::None;
    int code = 0;        // the refusing reply's code, when there was one
    std::string detail;  // the reply or the error text (never a password)
    // The whole message had been handed over when the failure came (the server may have
    // taken it), so sending it again could deliver it twice.
    bool after_data = false;
    bool ok() const { return failure == SmtpFailure::None; }
};

// One SMTP session kept open for several messages.
//
//   SmtpConnection c;
//   if (c.open(settings).ok()) { c.send(m1); c.send(m2); c.quit(); }
class SmtpConnection {
  public:
    SmtpConnection();
    ~SmtpConnection();
    SmtpConnection(const SmtpConnection&) = delete;
    SmtpConnection& operator=(const SmtpConnection&) = delete;
    // Connects (TLS as the settings say) and signs in.
    SmtpOutcome open(const SmtpSettings& settings);
    SmtpOutcome send(const MailMessage& message);
    // NOOP answered with 250.
    bool alive();
    // QUIT, then forgets the connection; a failure of QUIT is answered, never raised.
    SmtpOutcome quit();
    bool is_open() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

struct SmtpClient {
    // Connects, signs in and ends with QUIT.
    static SmtpOutcome verify(const SmtpSettings& settings);
    // Connects, signs in, sends the message to its recipients and ends with QUIT.
    static SmtpOutcome send(const SmtpSettings& settings, const MailMessage& message);
};

// "=?UTF-8?B?...?=" for a text holding anything but printable ASCII, else the text itself.
std::string rfc2047_word(const std::string& text);

}  // namespace quorvel::mail
