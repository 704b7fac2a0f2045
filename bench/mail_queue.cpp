// The mail send queue against one mail at a time. The quorvel program runs as a child process in
// the production configuration, with a redis-server of its own and a fresh data folder (SQLite);
// its administrator stores the SMTP settings through the settings route (the password enciphered
// as users store it), pointing at a plain SMTP sink of this bench on loopback. The sink runs in a
// process of its own, forked before anything else starts, as a mail server would: its threads
// come and go with its connections, and the changes to its memory map that this brings never
// interrupt the threads sending the mails. On the program's database file, this process then
// sends N templated mails one after another with `send_email_quick` (the baseline), and N more
// through the send queue (five workers, each mail in its own SMTP session, callbacks counting the
// outcomes). Each mail writes its log row; the program's e-mail statistics route then reads them
// back. Prints mails/s of each and the ratio, and the CPU per mail of this process and the sink's.
// Target: the queue at least 3x the baseline, the sink counting exactly N distinct messages in
// each run.
//
//   bench/mail_queue [mails=2000]
//
// QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/schema.h"
#include "core/server_config.h"
#include "mail/queue.h"
#include "mail/sender.h"
#include "served.h"
#include "store/database.h"
#include "util/fernet.h"
#include "util/libraries.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace quorvel;
using namespace quorvel::bench;

namespace {

// These two are stored through the settings route and checked by the sink, so the sends succeed
// only if the password survives being enciphered and deciphered.
constexpr const char* kUser = "bench-mailer";
constexpr const char* kPassword = "Sink-Passw0rd";

void progress(const std::string& text) {
    std::fprintf(stderr, "[mail_queue] %s\n", text.c_str());
}

// CPU time of this process (all threads), in milliseconds.
double cpu_ms() {
    // Covers the process that calls it: the bench calls it for itself, and the sink's child calls
    // it to answer "cpu".
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time together, with seconds and microseconds both brought to milliseconds: 1
    // s and 250000 µs give 1250.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// A plain SMTP server on loopback: one thread per connection, AUTH PLAIN or LOGIN checked
// against the bench's credentials, every message taken with 250 and counted by its recipient
// and its Message-ID.
class SmtpSink {
  public:
    // Once this returns, connections are accepted: the socket is listening and the port known
    // before the accept thread starts.
    SmtpSink() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the kernel picks a free one; `getsockname` reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 128) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            fail("the SMTP sink cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SmtpSink() {
        // Set before the socket is shut down: the accept call that this wakes fails, and the loop
        // must then find the flag up, or it would go round again.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // Joined first, so that no session can be added while the list is taken below.
        acceptor_.join();
        std::vector<std::thread> sessions;
        {
            // The list is moved out under the lock and joined without it, because a session still
            // running may need the same mutex to record its message.
            std::lock_guard lock(mutex_);
            sessions.swap(sessions_);
        }
        for (auto& t : sessions) t.join();
    }
    int port() const { return port_; }

    // `messages` counts arrivals, while `recipients` and `message_ids` count distinct values. A
    // mail delivered twice raises the first and leaves the other two as they were.
    struct Count {
        long messages = 0;
        std::size_t recipients = 0, message_ids = 0;
        long refused_logins = 0;
    };
    // What arrived for recipients that begin with `prefix`.
    Count count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        Count c;
        // The refused sign-ins are those of the whole life of the sink, whatever the prefix.
        c.refused_logins = refused_logins_;
        for (const auto& [rcpt, id] : received_) {
            if (rcpt.rfind(prefix, 0) != 0) continue;
            ++c.messages;
        }
        // The sets drop repeats, which is what makes duplicates visible beside the plain count
        // above.
        std::set<std::string> rcpts, ids;
        for (const auto& [rcpt, id] : received_)
            if (rcpt.rfind(prefix, 0) == 0) {
                rcpts.insert(rcpt);
                ids.insert(id);
            }
        c.recipients = rcpts.size();
        c.message_ids = ids.size();
        return c;
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                // An accept that fails while the sink is running is simply tried again.
                continue;
            }
            // The destructor reads the same list. Threads of ended sessions stay in it until then,
            // since a thread object must be joined before it is destroyed.
            std::lock_guard lock(mutex_);
            sessions_.emplace_back([this, fd] {
                session(fd);
                ::close(fd);
            });
        }
    }

    // One line without its CR LF; false when the peer closed.
    static bool read_line(int fd, std::string& buffer, std::string& line) {
        // `buffer` belongs to the session and outlives the call: bytes received beyond the line
        // wait there for the next one. From "NOOP\r\nQU" the line is "NOOP" and "QU" remains.
        while (true) {
            const auto end = buffer.find("\r\n");
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // 0 is an orderly close and a negative value an error; either ends the session.
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool credentials_ok(const std::string& plain) {
        // The form AUTH PLAIN sends: an empty authorization name, the user and the password, with
        // NUL bytes between. The first NUL is built with a length because a string literal would
        // stop at it.
        const std::string expected = std::string(1, '\0') + kUser + '\0' + kPassword;
        if (plain == expected) return true;
        std::lock_guard lock(mutex_);
        ++refused_logins_;
        return false;
    }

    // Answers one client until it quits or closes. Commands without a branch of their own, such as
    // MAIL, get the default 250.
    void session(int fd) {
        std::string buffer, line, rcpt;
        if (!send_all(fd, "220 sink ESMTP\r\n")) return;
        while (read_line(fd, buffer, line)) {
            // Without a space `find` gives npos and the verb is the whole line, as with "DATA".
            // The verb is upper-cased because SMTP commands ignore case.
            std::string verb = line.substr(0, line.find(' '));
            for (auto& ch : verb)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            std::string reply = "250 OK\r\n";
            if (verb == "EHLO" || verb == "HELO") {
                // The hyphen after the first 250 says that another line follows. The last line
                // offers the sign-in methods, without which a client would not try to
                // authenticate.
                reply = "250-sink\r\n250 AUTH PLAIN LOGIN\r\n";
            } else if (verb == "AUTH") {
                std::string user, password;
                // The prefix is 11 characters long, so this branch needs credentials on the same
                // line. Text that is not valid base64 becomes empty and is refused.
                if (line.size() > 11 && line.compare(0, 11, "AUTH PLAIN ") == 0) {
                    reply = credentials_ok(util::base64_decode(line.substr(11)).value_or(""))
                                ? "235 accepted\r\n"
                                : "535 refused\r\n";
                } else {
                    // The sign-in in steps: user and password are each asked for and read in turn,
                    // and a peer that leaves in between ends the session.
                    if (!send_all(fd, "334 VXNlcm5hbWU6\r\n") || !read_line(fd, buffer, line))
                        return;
                    user = util::base64_decode(line).value_or("");
                    if (!send_all(fd, "334 UGFzc3dvcmQ6\r\n") || !read_line(fd, buffer, line))
                        return;
                    password = util::base64_decode(line).value_or("");
                    // The two answers are joined into the PLAIN form, so one check serves both
                    // methods.
                    reply = credentials_ok(std::string(1, '\0') + user + '\0' + password)
                                ? "235 accepted\r\n"
                                : "535 refused\r\n";
                }
            } else if (verb == "RCPT") {
                // Takes what stands between the angle brackets. Only the last recipient before
                // DATA is kept, which suits mails that have one recipient each.
                const auto open = line.find('<'), close = line.find('>');
                rcpt = open == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
            } else if (verb == "DATA") {
                if (!send_all(fd, "354 go ahead\r\n")) return;
                std::string id;
                bool headers = true;
                while (true) {
                    if (!read_line(fd, buffer, line)) return;
                    if (line == ".") break;
                    // The first blank line ends the headers. After it a body line that looks like
                    // a Message-ID can no longer replace the real one.
                    if (line.empty()) headers = false;
                    if (headers && line.rfind("Message-ID: ", 0) == 0) id = line.substr(12);
                }
                std::lock_guard lock(mutex_);
                // Recorded before the 250 goes out, so a mail whose sender has been told of
                // success is already in the counts.
                received_.emplace_back(rcpt, id);
            } else if (verb == "QUIT") {
                send_all(fd, "221 bye\r\n");
                return;
            }
            if (!send_all(fd, reply)) return;
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the accept thread reads it without the mutex.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Guards `sessions_`, `received_` and `refused_logins_`, which the session threads, the accept
    // thread and callers of `count` share.
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
    // Recipient and Message-ID of each message, in order of arrival, repeats included.
    std::vector<std::pair<std::string, std::string>> received_;
    long refused_logins_ = 0;
};

// The sink in a child process, forked while this process has no other thread. The two talk
// over a socket pair, one line each way: "port", "count <prefix>" and "cpu" are answered; the
// end of the pair ends the child.
class SinkProcess {
  public:
    SinkProcess() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            fail("no socket pair for the SMTP sink");
        // Whatever stdio has buffered is written now, so the child does not start with a copy of
        // it.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) fail("the SMTP sink cannot be forked");
        // In the child. It closes its copy of the parent's end, or it would hold the pair open
        // itself and never see the end of it. The death signal covers a parent that is killed, and
        // `_exit` skips the exit handlers copied from the parent.
        if (pid_ == 0) {
            ::close(pair[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(pair[1]);
            ::_exit(0);
        }
        ::close(pair[1]);
        fd_ = pair[0];
        // Waits for the child's answer, so the sink is listening by the time the constructor is
        // done.
        port_ = std::stoi(ask("port"));
    }
    // Closing comes first: the end of the stream is what makes `serve` return. Waiting before that
    // would block for good.
    ~SinkProcess() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    SmtpSink::Count count(const std::string& prefix) {
        SmtpSink::Count c;
        // The numbers are read in the order in which `serve` writes them; the two must change
        // together.
        std::istringstream in(ask("count " + prefix));
        in >> c.messages >> c.recipients >> c.message_ids >> c.refused_logins;
        return c;
    }
    // CPU time of the sink process so far, in milliseconds.
    double cpu() { return std::stod(ask("cpu")); }

  private:
    // Reads byte by byte, so nothing beyond the newline is taken and no buffer has to be kept
    // between calls. The lines are a few bytes long.
    static bool read_line(int fd, std::string& line) {
        line.clear();
        char c;
        while (::read(fd, &c, 1) == 1) {
            if (c == '\n') return true;
            line.push_back(c);
        }
        return false;
    }
    static void write_line(int fd, const std::string& line) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
    }
    static void serve(int fd) {
        // Lives as long as the loop below. When the parent closes its end, the loop ends and the
        // sink's destructor joins its threads.
        SmtpSink sink;
        std::string line;
        // An unknown request gets no answer, and `ask` would wait for one forever, so a new kind
        // of request needs its branch here first.
        while (read_line(fd, line)) {
            if (line == "port") {
                write_line(fd, std::to_string(sink.port()));
            } else if (line == "cpu") {
                write_line(fd, std::to_string(cpu_ms()));
            } else if (line.rfind("count ", 0) == 0) {
                // "count " is six characters long: "count seq-" asks for the prefix "seq-".
                const SmtpSink::Count c = sink.count(line.substr(6));
                write_line(fd, std::to_string(c.messages) + " " + std::to_string(c.recipients) +
                                   " " + std::to_string(c.message_ids) + " " +
                                   std::to_string(c.refused_logins));
            }
        }
    }
    // One request and its one reply, in step and without a lock. Only the main thread may call it;
    // two callers at once could take each other's answers.
    std::string ask(const std::string& request) {
        write_line(fd_, request);
        std::string reply;
        if (!read_line(fd_, reply)) fail("the SMTP sink ended");
        return reply;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

// The values for the placeholders of the template. The number differs from mail to mail, and both
// runs use the same series.
json template_data(int i) {
    return {{"user_name", "读者 " + std::to_string(i)},
            {"notification_title", "每日摘要 #" + std::to_string(i)},
            {"notification_content", "您关注的多维表有 3 条新记录。"}};
}

// "seq" and 7 give a recipient that begins with "seq-7". The run's name lets the sink count each
// run apart, and the number makes a mail sent twice show up.
std::string address(const std::string& run, int i) {
    return run + "-" + std::to_string(i) + "@example.com";
}

// The first two numbers of the kernel's load line: the averages over one and five minutes.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the fork, so the sink's child inherits it and a client that leaves early costs a
    // session and not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (n < 1) {
        std::fprintf(stderr, "usage: %s [mails>=1]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<SinkProcess> sink_process;
    try {
        // A fork copies only the calling thread. A lock held by another one at that moment would
        // stay locked in the child.
        sink_process = std::make_unique<SinkProcess>();  // before any thread starts
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    SinkProcess& sink = *sink_process;
    util::Libraries libraries;  // before any thread starts
    app::register_all_tables();
    Settings s;
    s.binary = program();
    if (!fs::exists(s.binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", s.binary.c_str());
        return 2;
    }
    s.dir = fs::temp_directory_path() / ("quorvel-bench-mail-" + std::to_string(::getpid()));
    fs::create_directories(s.dir);
    // Taken before the servers start, so it shows how busy the machine was without the bench.
    const std::string load_before = load_average();

    // Both are declared outside the try block so that the handler can stop them.
    RedisServer redis;
    Quorvel q;
    int status = 0;
    try {
        redis = start_redis(s.dir / "redis");
        progress("quorvel in production with redis-server on port " + std::to_string(redis.port));
        const std::string admin_email = "mail-bench-admin@example.com",
                          admin_password = "Bench-Passw0rd";
        q = start_quorvel(
            s, "production", "redis://127.0.0.1:" + std::to_string(redis.port) + "/0",
            {{"DEFAULT_ADMIN_EMAIL", admin_email}, {"DEFAULT_ADMIN_PASSWORD", admin_password}});
        Http http(q.port);
        const Reply login = http.send(
            "POST", "/api/auth/login", "",
            json{{"email", admin_email}, {"password", admin_password}, {"captcha", kCaptcha}}
                .dump());
        if (login.status != 200)
            fail("admin sign-in -> " + std::to_string(login.status) + " " +
                 login.body.substr(0, 300));
        const std::string auth =
            "Authorization: Bearer " +
            login.parsed()["data"]["tokens"]["access_token"].get<std::string>() + "\r\n";
        // Each setting is a record with its key, value and group. The port is the one the kernel
        // gave the sink, and encryption is "none" because the sink speaks plain SMTP.
        json configs = json::array();
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, json>>{{"email_enabled", true},
                                                       {"smtp_host", "127.0.0.1"},
                                                       {"smtp_port", sink.port()},
                                                       {"smtp_username", kUser},
                                                       {"smtp_password", kPassword},
                                                       {"sender_email", "robot@example.com"},
                                                       {"sender_name", "Quorvel 通知"},
                                                       {"encryption_type", "none"}})
            configs.push_back({{"key", key}, {"value", value}, {"group", "email"}});
        const Reply saved =
            http.send("PUT", "/api/admin/settings", auth, json{{"configs", configs}}.dump());
        if (saved.status != 200)
            fail("saving the SMTP settings -> " + std::to_string(saved.status) + " " +
                 saved.body.substr(0, 300));
        // The built-in "notification" template is created on first use.
        const Reply listed = http.send("GET", "/api/admin/email/templates/list", auth);
        if (listed.status != 200) fail("template list -> " + std::to_string(listed.status));

        // This process on the program's database file, deciphering with the program's key.
        core::ServerConfig config;
        // The SMTP password was enciphered by the other process with this key; with a different
        // one it could not be read here.
        config.secret_key = s.secret_key;
        core::set_server_config(config);
        store::set_database(std::make_shared<store::Database>(
            "sqlite:///" + (s.dir / "data" / "quorvel.db").string(), store::PoolOptions{}));

        progress("baseline: " + std::to_string(n) + " mails one after another");
        long baseline_failed = 0;
        // The sink is asked before the other two readings, so this exchange falls outside the time
        // and CPU of the run. At the end the order is reversed for the same reason.
        const double sink_cpu0 = sink.cpu();
        const double cpu0 = cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            auto [ok, error] = mail::EmailSenderService::send_email_quick(
                address("seq", i), "读者 " + std::to_string(i), "", "", "", "notification",
                template_data(i));
            if (!ok) {
                // Every failure is counted but only the first is printed, so a wrong setting does
                // not fill the screen with one line per mail.
                if (++baseline_failed == 1) progress("baseline failure: " + error.value_or(""));
            }
        }
        const double baseline_ms = ms_since(t0);
        const double baseline_cpu = cpu_ms() - cpu0;
        const double baseline_sink_cpu = sink.cpu() - sink_cpu0;
        store::end_session();

        progress("queue: " + std::to_string(n) + " mails through the send queue");
        mail::EmailQueueService queue;
        std::mutex m;
        std::condition_variable cv;
        // The callbacks change `done` and `queue_failed` on worker threads, so those two need `m`.
        // `full` belongs to the main thread alone.
        long done = 0, queue_failed = 0, full = 0;
        // Started before the clock, so bringing up the workers is not part of the measured time.
        queue.start();
        const double sink_cpu1 = sink.cpu();
        const double cpu1 = cpu_ms();
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            // Stays on mail `i` until the queue takes it, so a full queue delays mails but loses
            // none and the sink can expect exactly `n`.
            while (true) {
                try {
                    queue.enqueue_quick(address("queue", i), "读者 " + std::to_string(i),
                                        "notification", template_data(i),
                                        mail::EmailPriority::NORMAL,
                                        [&](bool ok, const std::optional<std::string>& error) {
                                            std::lock_guard lock(m);
                                            // Failed mails count as done too; otherwise one
                                            // failure would keep the wait below from ending.
                                            ++done;
                                            // The increment happens only when the mail failed, and
                                            // only the first failure is printed.
                                            if (!ok && ++queue_failed == 1)
                                                progress("queue failure: " + error.value_or(""));
                                            cv.notify_all();
                                        });
                    break;
                } catch (const std::runtime_error&) {
                    // At most 1000 tasks wait: hand the rest over as the workers take them.
                    ++full;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        {
            std::unique_lock lock(m);
            // The predicate is tested under the lock, so callbacks that came before the wait are
            // not missed. The limit turns a callback that never comes into an error instead of a
            // hang.
            if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return done == n; }))
                fail("the queue finished " + std::to_string(done) + " of " + std::to_string(n));
        }
        // The time ends with the last callback seen, before the queue is stopped, so the shutdown
        // is not charged to it.
        const double queue_ms = ms_since(t1);
        const double queue_cpu = cpu_ms() - cpu1;
        const double queue_sink_cpu = sink.cpu() - sink_cpu1;
        const json stats = queue.get_stats();
        queue.stop();
        store::end_session();
        // Comes after `queue.stop()`, because the workers write their log rows through this
        // database. It is released here, before the program is asked for its statistics.
        store::database()->dispose();
        store::set_database(nullptr);

        const Reply logged = http.send("GET", "/api/admin/email/stats", auth);
        if (logged.status != 200) fail("e-mail statistics -> " + std::to_string(logged.status));
        const json log_stats = logged.parsed()["data"];

        const SmtpSink::Count seq = sink.count("seq-"), queued = sink.count("queue-");
        // 2000 mails in 40000 ms are 2000 / 40 = 50 mails per second.
        const double baseline_rate = n / (baseline_ms / 1000.0);
        const double queue_rate = n / (queue_ms / 1000.0);
        const double ratio = queue_rate / baseline_rate;
        std::printf(
            "\n%s in production with its own redis-server, SQLite in a fresh data folder; mails "
            "to a plain SMTP sink on loopback in a process of the bench\n",
            s.binary.c_str());
        std::printf("mails per run: %d, template \"notification\", one SMTP session per mail\n", n);
        std::printf(
            "baseline (send_email_quick, one at a time): %8.1f mails/s  (%.0f ms, %ld failed)\n",
            baseline_rate, baseline_ms, baseline_failed);
        std::printf(
            "send queue (%d workers):                   %8.1f mails/s  (%.0f ms, %ld failed, "
            "%ld waits on a full queue)\n",
            mail::EmailQueueService::MAX_WORKERS, queue_rate, queue_ms, queue_failed, full);
        // CPU time over elapsed time gives the cores in use: 8000 ms of CPU within 2000 ms are 4.0
        // cores.
        std::printf(
            "CPU of this process per mail: baseline %.2f ms, queue %.2f ms (the queue used "
            "%.1f cores on average)\n",
            baseline_cpu / n, queue_cpu / n, queue_cpu / queue_ms);
        std::printf("CPU of the sink process per mail: baseline %.2f ms, queue %.2f ms\n",
                    baseline_sink_cpu / n, queue_sink_cpu / n);
        std::printf("queue counters: %s\n", stats.dump().c_str());
        std::printf(
            "sink: baseline %ld messages (%zu recipients, %zu Message-IDs), queue %ld "
            "messages (%zu recipients, %zu Message-IDs), %ld refused sign-ins\n",
            seq.messages, seq.recipients, seq.message_ids, queued.messages, queued.recipients,
            queued.message_ids, queued.refused_logins);
        std::printf("e-mail log through GET /api/admin/email/stats: total %s, sent %s\n",
                    log_stats["total"].dump().c_str(), log_stats["sent"].dump().c_str());
        // All three have to equal `n`. A lost mail lowers `messages`, a repeated one raises it,
        // and mixed-up recipients or reused ids lower the distinct counts.
        const auto exact = [n](const SmtpSink::Count& c) {
            return c.messages == n && c.recipients == static_cast<std::size_t>(n) &&
                   c.message_ids == static_cast<std::size_t>(n);
        };
        // The log holds both runs, hence 2 * n; the data folder is fresh, so no earlier mail is in
        // it.
        const bool counted = exact(seq) && exact(queued) && log_stats["sent"] == 2 * n;
        std::printf("ratio: %.2fx (target: at least 3x) %s; sink counts %s\n", ratio,
                    ratio >= 3 ? "met" : "NOT MET", counted ? "exact" : "WRONG");
        std::printf("machine: %u cores, load average (1 / 5 min) %s at the start, %s at the end\n",
                    std::thread::hardware_concurrency(), load_before.c_str(),
                    load_average().c_str());
        // The exit status follows correctness only. A ratio below 3 is printed as not met and
        // still ends with 0.
        if (!counted || baseline_failed || queue_failed) status = 1;
    } catch (const std::exception& e) {
        store::end_session();
        // The children are stopped but the folder is left in place, so the program's files can be
        // looked at. The sink ends when its owner goes out of scope at the return.
        stop(q.child);
        stop(redis.child);
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), s.dir.c_str());
        return 1;
    }
    stop(q.child);
    stop(redis.child);
    // Clean-up errors are dropped, so they cannot change the result of a finished run.
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return status;
}
