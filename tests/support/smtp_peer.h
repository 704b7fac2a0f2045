// A real SMTP peer for tests: tests/support/smtp_peer.py run by Debian's python3 (aiosmtpd) on a
// free loopback port, ended with the object.
//
//   SmtpPeerFiles files;                         // a throw-away certificate for "localhost"
//   SmtpPeer peer("starttls", files);            // also "plain", "ssl", "greeting", "silent",
//                                                // "nostarttls", "dropdata"
//   ScopedEnv trust({{"SSL_CERT_FILE", files.cert()}});   // trusted by this run alone
//   ... connect to localhost:peer.port() as user "mailer", password "Pa55word" ...
//   files.mails();                               // every mail received, decoded
//
// The peer refuses recipients beginning with "refuse" (550); "greeting" answers every
// connection with 554 and "silent" never speaks. "nostarttls" offers sign-in without STARTTLS;
// "dropdata" hangs up instead of answering the end of a mail. Both record each command line they
// read as {"command": ...} in the mail file, and "dropdata" the mail as {"dropped": true, "raw"}.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/harness.h"

namespace quorvel::testing {

// A folder with the peer's certificate and key (made with `openssl req`) and its mail file.
class SmtpPeerFiles {
  public:
    SmtpPeerFiles();
    std::string cert() const { return dir_.path() + "/cert.pem"; }
    std::string key() const { return dir_.path() + "/key.pem"; }
    std::string mail_file() const { return dir_.path() + "/mail.jsonl"; }
    // The mails received so far: mail_from, rcpt_tos, from, raw_from, subject, body.
    std::vector<nlohmann::json> mails() const;

  private:
    TempDir dir_;
};

class SmtpPeer {
  public:
    SmtpPeer(const std::string& mode, const SmtpPeerFiles& files);
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;
    int port() const { return port_; }

  private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace quorvel::testing
