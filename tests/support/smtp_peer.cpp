/*
 * Makes a throw-away certificate with the openssl program, runs the Python mail peer as a child
 * process and reads back what it wrote. An SmtpPeerFiles object comes first, since the peer gets
 * its certificate, key and mail file paths on the command line. The SmtpPeer constructor then
 * forks, starts the script and polls the loopback port; its destructor terminates and reaps the
 * child.
 */
#include "support/smtp_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

namespace {

std::string source_dir() {
    if (const char* d = std::getenv("QUORVEL_SOURCE_DIR"); d && *d) return d;
    std::string here = __FILE__;
    // Cuts at the last "/tests/": "/src/tests/support/smtp_peer.cpp" gives "/src".
    return here.substr(0, here.rfind("/tests/"));
}

bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SmtpPeerFiles::SmtpPeerFiles() {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key() +
                            " -out " + cert() +
                            " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                            ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

std::vector<nlohmann::json> SmtpPeerFiles::mails() const {
    std::ifstream in(mail_file());
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

SmtpPeer::SmtpPeer(const std::string& mode, const SmtpPeerFiles& files) : port_(free_port()) {
    const std::string script = source_dir() + "/tests/support/smtp_peer.py";
    const std::string port = std::to_string(port_), cert = files.cert(), key = files.key(),
                      out = files.mail_file();
    pid_ = fork();
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The paths are built before the fork, so the child has little left to do but replace
        // itself.
        execl("/usr/bin/python3", "python3", script.c_str(), "--mode", mode.c_str(), "--port",
              port.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--out", out.c_str(),
              static_cast<char*>(nullptr));
        // Reached when the exec failed. _exit skips the exit handlers and buffered output the
        // child inherited from the test program.
        _exit(127);
    }
    // Python and its mail library start slowly on a loaded machine: a generous deadline.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !port_answers(port_) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SmtpPeer::~SmtpPeer() {
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace quorvel::testing
