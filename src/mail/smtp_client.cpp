/*
 * Speaks SMTP over Poco sockets, from connecting to QUIT, and builds the MIME message sent after
 * DATA. A connection must pass open, which reads the greeting, switches to TLS if asked and signs
 * in, before send can use it; the session is stored only once all of that has succeeded. Inner
 * steps report a server's refusal by throwing Refusal, which open and send turn into an
 * SmtpOutcome, while library exceptions become Network failures. SmtpClient's two calls share run,
 * which opens, optionally sends and quits on one short-lived connection.
 */
#include "mail/smtp_client.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/DialogSocket.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

#include "util/fernet.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

using Poco::Net::Context;

// A session over a socket this client connected itself, so that every wait has its time-out
// and the TLS layer checks the host name the caller gave (not the peer's address).
class Session : public Poco::Net::SecureSMTPClientSession {
  public:
    // The using-declaration below makes the base's protected socket accessor public: open reads
    // the greeting through it and swaps in the TLS socket, and send writes the message on it
    // directly.
    explicit Session(const Poco::Net::StreamSocket& socket) : SecureSMTPClientSession(socket) {}
    using SMTPClientSession::socket;
};

// The platform's default certificate authorities, with certificate and host-name checks. The
// name is checked by OpenSSL during the handshake, exactly (an address only against the
// certificate's addresses), rather than by the library's own looser check afterwards.
Context::Ptr client_context(const std::string& host) {
    Context::Params params;
    params.verificationMode = Context::VERIFY_RELAXED;
    params.loadDefaultCAs = true;
    params.cipherList = "DEFAULT";
    Context::Ptr context = new Context(Context::TLS_CLIENT_USE, params);
    X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context->sslContext());
    // A host that parses as an IP address gives 1 here and is matched as an address; any other
    // text is set as a DNS name instead. If neither is accepted, the exception ends open before it
    // connects.
    const bool address = X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1;
    if (!address && X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size()) != 1)
        throw std::runtime_error("host name not usable for certificate checks");
    return context;
}

std::string ehlo_name() {
    try {
        std::string name = Poco::Net::DNS::hostName();
        if (!name.empty()) return name;
    } catch (const Poco::Exception&) {
    }
    return "localhost";
}

// Not derived from std::exception, so the handlers for library errors cannot mistake a server's
// reply for a network failure.
struct Refusal {
    SmtpOutcome outcome;
};

[[noreturn]] void refuse(SmtpFailure failure, int code, const std::string& reply) {
    // A closed dialogue (no reply code) is a protocol failure whatever the step.
    throw Refusal{{code == 0 ? SmtpFailure::Protocol : failure, code, reply}};
}

int command(Session& session, const std::string& text, std::string& reply) {
    return session.sendCommand(text, reply);
}

// Matches whole words only: for "250-AUTH LOGIN PLAIN" the line is cut to "AUTH LOGIN PLAIN" and
// padded with blanks, so " PLAIN " is found while a longer name that merely starts with PLAIN is
// not. The "\r" test covers a last word followed by a carriage return.
bool has_auth_method(const std::string& ehlo_reply, const std::string& method) {
    // Lines like "250-AUTH LOGIN PLAIN".
    std::size_t pos = 0;
    while ((pos = ehlo_reply.find("AUTH", pos)) != std::string::npos) {
        std::size_t end = ehlo_reply.find('\n', pos);
        std::string line = ehlo_reply.substr(pos, end == std::string::npos ? end : end - pos);
        if ((" " + line + " ").find(" " + method + " ") != std::string::npos ||
            line.find(" " + method + "\r") != std::string::npos)
            return true;
        pos += 4;
    }
    return false;
}

// Falls back to HELO when EHLO is refused. A HELO reply lists no extensions, so sign_in will then
// normally refuse for want of an AUTH line.
std::string hello(Session& session) {
    std::string reply;
    int status = command(session, "EHLO " + ehlo_name(), reply);
    if (status / 100 != 2) {
        status = command(session, "HELO " + ehlo_name(), reply);
        if (status / 100 != 2) refuse(SmtpFailure::Protocol, status, reply);
    }
    return reply;
}

void sign_in(Session& session, const std::string& ehlo_reply, const SmtpSettings& s) {
    std::string reply;
    const bool plain = has_auth_method(ehlo_reply, "PLAIN");
    if (!plain && !has_auth_method(ehlo_reply, "LOGIN"))
        refuse(SmtpFailure::Protocol, 502, "SMTP AUTH extension not supported by server.");
    int status;
    if (plain) {
        // The layout is NUL, user, NUL, password, with nothing before the first NUL. The NULs are
        // added as characters because a "\0" literal would append nothing. "user" and "secret"
        // give 1+4+1+6 = 12 bytes, which is 16 Base64 characters.
        std::string credentials = std::string(1, '\0') + s.username + '\0' + s.password;
        status = command(session, "AUTH PLAIN " + util::base64_encode(credentials, false), reply);
    } else {
        status = command(session, "AUTH LOGIN", reply);
        // 334 is the server's prompt for the next value; any other code skips the remaining steps
        // and is judged by the 235 test below, so the password is not sent after a refused user
        // name.
        if (status == 334) status = command(session, util::base64_encode(s.username, false), reply);
        if (status == 334) status = command(session, util::base64_encode(s.password, false), reply);
    }
    if (status != 235) refuse(SmtpFailure::Auth, status, reply);
}

// These addresses are pasted into command lines and headers, where a CR or LF would start a new
// line and an angle bracket would end the path early. The explicit length keeps the NUL in the set
// instead of ending it there.
bool safe_address(const std::string& address) {
    return !address.empty() &&
           address.find_first_of(std::string("\r\n<> \t\0", 8)) == std::string::npos;
}

// The message with every line that begins with "." doubled, ended by the lone dot.
std::string dot_stuffed(const std::string& wire) {
    // For example "a\r\n.b" becomes "a\r\n..b\r\n.\r\n". An empty message becomes "\r\n.\r\n",
    // since the final dot must stand on its own line.
    std::string out;
    out.reserve(wire.size() + 8);
    bool line_start = true;
    for (char c : wire) {
        if (line_start && c == '.') out.push_back('.');
        out.push_back(c);
        line_start = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out + ".\r\n";
}

SmtpOutcome failed(const std::exception& e) {
    return {SmtpFailure::Network, 0, e.what()};
}

SmtpOutcome failed(const Poco::Exception& e) {
    return {SmtpFailure::Network, 0, e.displayText()};
}

// Header text on one line: CR and LF become blanks.
std::string one_line(std::string text) {
    for (auto& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

struct SmtpConnection::State {
    // Null for a connection without TLS.
    Context::Ptr context;
    std::unique_ptr<Session> session;
};

SmtpConnection::SmtpConnection() : state_(std::make_unique<State>()) {}

SmtpConnection::~SmtpConnection() {
    if (is_open()) quit();
}

bool SmtpConnection::is_open() const {
    return state_->session != nullptr;
}

// Any earlier session is dropped first, without a QUIT, so a failed open leaves the object closed.
SmtpOutcome SmtpConnection::open(const SmtpSettings& s) {
    state_->session.reset();
    const Poco::Timespan timeout(s.timeout_seconds, 0);
    try {
        // Resolves the host name; inside the try block, an unknown host comes back as a Network
        // failure.
        Poco::Net::SocketAddress address(s.host, static_cast<Poco::UInt16>(s.port));
        // Loading the certificate authorities costs tens of milliseconds: only TLS pays it.
        Context::Ptr context = s.use_ssl || s.use_tls ? client_context(s.host) : nullptr;
        Poco::Net::StreamSocket socket;
        if (s.use_ssl) {
            Poco::Net::SecureStreamSocket secure(context);
            secure.setPeerHostName(s.host);
            secure.connect(address, timeout);
            // Poco sockets are handles to a shared implementation, so the TLS connection outlives
            // the local variable.
            socket = secure;
        } else {
            socket.connect(address, timeout);
        }
        socket.setReceiveTimeout(timeout);
        socket.setSendTimeout(timeout);
        auto session = std::make_unique<Session>(socket);
        session->setTimeout(timeout);
        std::string reply;
        int status = session->socket().receiveStatusMessage(reply);
        if (status != 220) refuse(SmtpFailure::Greeting, status, reply);
        std::string capabilities = hello(*session);
        // What the server announced before encryption is discarded, and a second EHLO asks again
        // over TLS, because the AUTH methods offered may differ. The time-outs are set again
        // because attach yields a new socket object.
        if (!s.use_ssl && s.use_tls) {
            status = command(*session, "STARTTLS", reply);
            if (status != 220) refuse(SmtpFailure::Protocol, status, reply);
            Poco::Net::SecureStreamSocket secure =
                Poco::Net::SecureStreamSocket::attach(session->socket(), s.host, context);
            secure.setReceiveTimeout(timeout);
            secure.setSendTimeout(timeout);
            session->socket() = secure;
            capabilities = hello(*session);
        }
        sign_in(*session, capabilities, s);
        state_->context = context;
        state_->session = std::move(session);
        return {};
    } catch (const Refusal& r) {
        return r.outcome;
    } catch (const Poco::Exception& e) {
        return failed(e);
    } catch (const std::exception& e) {
        return failed(e);
    }
}

SmtpOutcome SmtpConnection::send(const MailMessage& message) {
    if (!state_->session) return {SmtpFailure::Protocol, 0, "not connected"};
    Session& session = *state_->session;
    // Set only once the whole text and its closing dot have been written. Failures after that
    // point are marked after_data, as the server may already have accepted the message.
    bool data_sent = false;
    try {
        std::string reply;
        // All addresses are checked before the first command, so a bad one costs no exchange
        // except the RSET in the handler below. The 501 here is this client's own code, not a
        // server reply.
        if (!safe_address(message.from_email)) refuse(SmtpFailure::Sender, 501, "bad sender");
        for (const auto& to : message.to)
            if (!safe_address(to)) refuse(SmtpFailure::Recipient, 501, "bad recipient");
        int status = command(session, "MAIL FROM:<" + message.from_email + ">", reply);
        if (status / 100 != 2) refuse(SmtpFailure::Sender, status, reply);
        // One refused recipient abandons the message for all of them, as DATA has not been sent
        // yet.
        for (const auto& to : message.to) {
            status = command(session, "RCPT TO:<" + to + ">", reply);
            if (status / 100 != 2) refuse(SmtpFailure::Recipient, status, reply);
        }
        status = command(session, "DATA", reply);
        if (status != 354) refuse(SmtpFailure::Protocol, status, reply);
        session.socket().sendString(dot_stuffed(message.to_wire()));
        data_sent = true;
        status = session.socket().receiveStatusMessage(reply);
        if (status / 100 != 2) {
            SmtpOutcome o{status == 0 ? SmtpFailure::Protocol : SmtpFailure::Protocol, status,
                          reply};
            // A refusal with a code is final: the server did not take the message.
            o.after_data = status == 0;
            return o;
        }
        return {};
    } catch (const Refusal& r) {
        SmtpOutcome o = r.outcome;
        if (data_sent) {
            o.after_data = true;
        } else {
            // Back to a clean state for the next message of this session.
            try {
                std::string reply;
                command(session, "RSET", reply);
            } catch (...) {
            }
        }
        return o;
    } catch (const Poco::Exception& e) {
        SmtpOutcome o = failed(e);
        o.after_data = data_sent;
        return o;
    } catch (const std::exception& e) {
        SmtpOutcome o = failed(e);
        o.after_data = data_sent;
        return o;
    }
}

// Asks the server, whereas is_open only tells whether a session object exists; a network error in
// send leaves that object in place.
bool SmtpConnection::alive() {
    if (!state_->session) return false;
    try {
        std::string reply;
        return command(*state_->session, "NOOP", reply) == 250;
    } catch (...) {
        return false;
    }
}

// The code of the QUIT reply is not examined; only an exception makes the outcome a failure.
// Without a session it answers success.
SmtpOutcome SmtpConnection::quit() {
    SmtpOutcome outcome;
    if (state_->session) {
        try {
            std::string reply;
            command(*state_->session, "QUIT", reply);
        } catch (const Poco::Exception& e) {
            outcome = failed(e);
        } catch (const std::exception& e) {
            outcome = failed(e);
        }
    }
    state_->session.reset();
    return outcome;
}

namespace {

// A null message means only the sign-in is tested. QUIT is also tried after a failed send, and its
// outcome is dropped so that the send's own result is returned.
SmtpOutcome run(const SmtpSettings& s, const MailMessage* message) {
    SmtpConnection connection;
    SmtpOutcome outcome = connection.open(s);
    if (!outcome.ok()) return outcome;
    if (message) outcome = connection.send(*message);
    // The work is done; a server that drops the line at QUIT changes nothing.
    connection.quit();
    return outcome;
}

std::string rfc2822_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // UTC, which is why the offset in the format can be the fixed "+0000".
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Drops each CR and writes each LF as CR LF, so "a\r\nb\n" becomes "a\r\nb\r\n" without doubled
// CRs, while a lone CR disappears.
std::string crlf_lines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n')
            out += "\r\n";
        else
            out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string rfc2047_word(const std::string& text) {
    bool plain = true;
    for (unsigned char c : text)
        plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '=' && c != '?';
    // Punctuation with a meaning in address headers also forces encoding: the comma in "Doe, Jane"
    // would otherwise split the address list. An empty text is returned unchanged.
    if (plain && text.find_first_of(",;:<>()[]\\@") == std::string::npos) return text;
    // Pieces of at most 45 bytes, cut at character boundaries, each one encoded word.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // 45 bytes give 60 Base64 characters, and the 12 of "=?UTF-8?B?" and "?=" make 72, within
        // the 75 allowed for an encoded word. With one ASCII letter followed by three-byte
        // characters, byte 45 lies inside a character, so the cut moves back to 43.
        std::size_t end = std::min(text.size(), i + 45);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + util::base64_encode(text.substr(i, end - i), false) + "?=";
        i = end;
    }
    return out;
}

namespace {

// Line ends are normalised before encoding, because a Base64 body hides them from the transport.
// The result is wrapped at 76 characters, the MIME limit.
std::string base64_lines(const std::string& text) {
    const std::string encoded = util::base64_encode(crlf_lines(text), false, true);
    std::string lines;
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return lines;
}

}  // namespace

// Names and subject pass through one_line, but the addresses are written as they are; send has
// checked them before it calls this.
std::string MailMessage::to_wire() const {
    std::string head;
    const std::string sender_name = one_line(from_name);
    head += "From: ";
    head += sender_name.empty() ? from_email : rfc2047_word(sender_name) + " <" + from_email + ">";
    head += "\r\nTo: ";
    const std::string recipient_name = one_line(to_name);
    // The single display name cannot be matched to several recipients, so with more than one the
    // header lists bare addresses.
    if (to.size() == 1 && !recipient_name.empty()) {
        head += rfc2047_word(recipient_name) + " <" + to[0] + ">";
    } else {
        for (std::size_t i = 0; i < to.size(); ++i) head += (i ? ", " : "") + to[i];
    }
    head += "\r\nSubject: " + rfc2047_word(one_line(subject));
    head += "\r\nDate: " + rfc2822_now();
    head += "\r\nMessage-ID: <" + util::uuid4() + "@" + ehlo_name() + ">";
    head += "\r\nMIME-Version: 1.0";
    if (!alternative) {
        head += "\r\nContent-Type: text/plain; charset=\"utf-8\"";
        head += "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        return head + base64_lines(body);
    }
    const std::string boundary = "=_qv_" + util::uuid4();
    // The boundary is quoted because it contains "=", which MIME does not allow in an unquoted
    // parameter.
    head += "\r\nContent-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    auto part = [&](const char* type, const std::string& text) {
        return "--" + boundary + "\r\nContent-Type: " + type +
               "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               base64_lines(text);
    };
    std::string out = head;
    // Plain text comes first because mail readers prefer the last alternative they can show. Each
    // part ends with CR LF, so the next delimiter starts a line. With both texts empty only the
    // closing delimiter is written.
    if (!body.empty()) out += part("text/plain", body);
    if (!html.empty()) out += part("text/html", html);
    return out + "--" + boundary + "--\r\n";
}

SmtpOutcome SmtpClient::verify(const SmtpSettings& settings) {
    return run(settings, nullptr);
}

SmtpOutcome SmtpClient::send(const SmtpSettings& settings, const MailMessage& message) {
    return run(settings, &message);
}

}  // namespace quorvel::mail
