/*
 * Talks to a Redis server over a small pool of non-blocking sockets, with its own writer and
 * parser for the wire protocol. Single commands, scripts, pipelines and unanswered batches go
 * through with_connection, which takes an idle connection or opens one, runs the work and then
 * pools or drops the connection. Broken connections and error replies reach callers as RedisError.
 * After a failed connect or a late reply, a shared retry time makes new connection attempts fail
 * at once until an interval has passed, instead of each waiting out a time-out. Scripts travel as
 * SHA-1 digests once a connection has loaded them.
 */
#include "cache/redis.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace quorvel::cache {

RedisAddress parse_redis_url(const std::string& url) {
    RedisAddress a;
    std::string rest = url;
    auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    // The last @ ends the credentials, so a password may itself contain one.
    auto at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string auth = rest.substr(0, at);
        auto colon = auth.find(':');
        a.password = colon == std::string::npos ? auth : auth.substr(colon + 1);
        rest = rest.substr(at + 1);
    }
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    if (slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        auto q = db.find('?');
        if (q != std::string::npos) db = db.substr(0, q);
        if (!db.empty()) a.db = std::stoi(db);
    }
    auto colon = hostport.rfind(':');
    if (colon != std::string::npos) {
        a.host = hostport.substr(0, colon);
        a.port = std::stoi(hostport.substr(colon + 1));
    } else if (!hostport.empty()) {
        a.host = hostport;
    }
    return a;
}

namespace {

std::mutex g_client_mutex;
std::shared_ptr<RedisClient> g_client;

// Nanoseconds on the steady clock, which a change of the system time does not move, so retry times
// stored from it stay comparable.
std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t retry_interval_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(RedisClient::kRetryInterval)
        .count();
}

// A connection that broke or a server that spoke outside the protocol: the connection is dropped.
class ConnectionFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server let a reply (or the room to send a request) wait longer than kReplyTimeout.
class ReplyTimeout : public ConnectionFailure {
  public:
    using ConnectionFailure::ConnectionFailure;
};

std::string system_error_text(int err) {
    return std::system_category().message(err);
}

// Largest bulk reply accepted, the server's own default limit.
constexpr std::int64_t kMaxBulk = 512LL * 1024 * 1024;
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 64 * 1024;
// Scripts remembered per client and per connection; callers run a handful of fixed scripts.
constexpr std::size_t kMaxScripts = 256;

// Writes one protocol header, such as *3 and CRLF for three arguments. The largest 64-bit number
// has 20 digits, so the 24 characters suffice and to_chars cannot run out of room.
void append_number(std::string& out, char type, std::size_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out += type;
    out.append(digits, end);
    out += "\r\n";
}

// The length counts bytes, so the text may itself hold line breaks or null bytes. GET becomes $3,
// CRLF, GET, CRLF.
void append_bulk(std::string& out, std::string_view s) {
    append_number(out, '$', s.size());
    out.append(s);
    out += "\r\n";
}

// Appends `args` as a request; with `sha`, an EVAL goes as EVALSHA of that digest.
void append_command(std::string& out, const std::vector<std::string>& args,
                    const std::string* sha = nullptr) {
    // The count is the same with a digest, since only the first two arguments are swapped: EVAL,
    // script, 1, k goes out as EVALSHA, digest, 1, k.
    append_number(out, '*', args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (sha && i == 0)
            append_bulk(out, "EVALSHA");
        else if (sha && i == 1)
            append_bulk(out, *sha);
        else
            append_bulk(out, args[i]);
    }
}

// Compares the name without regard to case and wants exactly four letters, so an EVALSHA passed by
// a caller is left as it is. Three arguments are the least an EVAL has: the name, the script and
// the key count.
bool is_eval(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[0].size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::toupper(static_cast<unsigned char>(args[0][i])) != "EVAL"[i]) return false;
    return true;
}

bool is_noscript(const std::string& error) {
    return error.rfind("NOSCRIPT", 0) == 0;
}

}  // namespace

// A reply, with the first error reply found in it (also inside an array).
struct RedisClient::Reply {
    // A nil reply and an error reply both leave null here (an error inside an array leaves null in
    // its place), so the error field is what tells them apart.
    nlohmann::json value;
    std::optional<std::string> error;
};

// One socket to the server with a read buffer. Requests go out whole; replies are parsed as
// their bytes arrive, however the server's writes were split.
class RedisClient::Connection {
  public:
    Connection(const std::string& host, int port, std::chrono::milliseconds connect_timeout,
               std::chrono::milliseconds reply_timeout)
        : reply_timeout_(reply_timeout) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
            throw ConnectionFailure(std::string("Host not found: ") + ::gai_strerror(rc));
        std::vector<const addrinfo*> candidates;
        for (const addrinfo* a = found; a; a = a->ai_next) candidates.push_back(a);
        // IPv4 first: a server bound to 127.0.0.1 is then reached at once as "localhost".
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const addrinfo* a) { return a->ai_family == AF_INET; });
        // One deadline covers all the addresses together. It is taken after the name look-up,
        // whose time does not count towards it.
        const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
        std::string failure = "no address";
        for (const addrinfo* a : candidates) {
            try {
                fd_ = open_socket(*a, deadline);
                break;
            } catch (const ConnectionFailure& e) {
                // If no address works, the caller sees the text of the last one tried.
                failure = e.what();
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) throw ConnectionFailure(failure);
    }

    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the whole request, however many writes the socket takes for it.
    void send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE, which would by default end the process.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                wait(POLLOUT);
            } else {
                throw ConnectionFailure(system_error_text(errno));
            }
        }
        awaiting_ = true;
    }

    // Parses one reply without recursion: the open vector holds the arrays still being filled,
    // innermost last. For the reply [1, [2]] the 1 leaves the outer array one short, the inner
    // array is opened, and the 2 completes the inner array, which in turn completes the outer one.
    // A failure thrown here leaves the stream at an unknown place, so the connection must not be
    // used again.
    Reply read_reply() {
        Reply reply;
        struct Open {
            nlohmann::json array;
            std::int64_t missing;
        };
        std::vector<Open> open;
        for (;;) {
            const std::string_view line = read_line();
            const char type = line[0];
            const std::string_view body = line.substr(1);
            nlohmann::json value;
            switch (type) {
                case '+':
                    value = std::string(body);
                    break;
                case '-':
                    // The first error is kept and parsing goes on, so that the rest of the reply
                    // is not left in the stream.
                    if (!reply.error) reply.error = std::string(body);
                    break;
                case ':':
                    value = parse_integer(body);
                    break;
                case '$': {
                    // A size of -1 is the protocol's nil and leaves the value null. The size is
                    // parsed before require runs, because require may move or reallocate the
                    // buffer that body points into.
                    const std::int64_t size = parse_integer(body);
                    if (size < -1 || size > kMaxBulk)
                        throw ConnectionFailure("Bad bulk length from the server");
                    if (size >= 0) {
                        const std::size_t n = static_cast<std::size_t>(size);
                        require(n + 2);
                        const char* data = buffer_.data() + begin_;
                        if (data[n] != '\r' || data[n + 1] != '\n')
                            throw ConnectionFailure("Bad bulk reply from the server");
                        value = std::string(data, n);
                        begin_ += n + 2;
                    }
                    break;
                }
                case '*': {
                    const std::int64_t count = parse_integer(body);
                    if (count < -1) throw ConnectionFailure("Bad array length from the server");
                    if (count > 0) {
                        nlohmann::json array = nlohmann::json::array();
                        // Reserves at most 4096 places however many the header announces; a longer
                        // array grows as its elements arrive.
                        array.get_ref<nlohmann::json::array_t&>().reserve(
                            static_cast<std::size_t>(std::min<std::int64_t>(count, 4096)));
                        open.push_back({std::move(array), count});
                        continue;
                    }
                    if (count == 0) value = nlohmann::json::array();
                    break;
                }
                default:
                    throw ConnectionFailure("Unknown reply type from the server");
            }
            // The element is complete: it fills the arrays it closes, or is the whole reply.
            while (!open.empty()) {
                Open& top = open.back();
                top.array.push_back(std::move(value));
                if (--top.missing > 0) break;
                value = std::move(top.array);
                open.pop_back();
            }
            if (open.empty()) {
                reply.value = std::move(value);
                return reply;
            }
        }
    }

    // True when every byte received was consumed, so no reply is left half-read.
    bool settled() const { return begin_ == end_; }

    bool knows(const std::string& sha) const { return scripts_.count(sha) > 0; }
    void learn(const std::string& sha) {
        // Dropping all the digests costs no more than loading each script once again on this
        // connection.
        if (scripts_.size() >= kMaxScripts) scripts_.clear();
        scripts_.insert(sha);
    }
    void forget(const std::string& sha) { scripts_.erase(sha); }

  private:
    static int open_socket(const addrinfo& a, std::chrono::steady_clock::time_point deadline) {
        const int fd =
            ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
        if (fd < 0) throw ConnectionFailure(system_error_text(errno));
        try {
            if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
                // A non-blocking connect that cannot finish at once answers EINPROGRESS. The
                // socket becoming writable marks the end of the attempt, and SO_ERROR then tells
                // whether it succeeded.
                if (errno != EINPROGRESS) throw ConnectionFailure(system_error_text(errno));
                pollfd p{fd, POLLOUT, 0};
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) throw ConnectionFailure("Timeout");
                    // The time left was cut to whole milliseconds, so one is added: with 2.7 ms
                    // left, poll waits up to 3 ms rather than waking early.
                    const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
                    if (rc > 0) break;
                    if (rc < 0 && errno != EINTR) throw ConnectionFailure(system_error_text(errno));
                }
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                if (err != 0) throw ConnectionFailure(system_error_text(err));
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        } catch (...) {
            ::close(fd);
            throw;
        }
        return fd;
    }

    // Waits up to the reply time-out until the socket is ready for `events`.
    void wait(short events) {
        // The deadline spans polls repeated after a signal but starts anew with each call, so a
        // long reply that keeps arriving is not cut off.
        const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
        pollfd p{fd_, events, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw ReplyTimeout("Timeout");
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            // An error or hang-up on the socket also ends the wait here; the send or recv that
            // follows reports it.
            if (rc > 0) return;
            if (rc < 0 && errno != EINTR) throw ConnectionFailure(system_error_text(errno));
        }
    }

    // Reads at least one more byte into the buffer, keeping room for `want` unread bytes.
    void fill(std::size_t want) {
        if (begin_ == end_) begin_ = end_ = 0;
        // Moves the unread bytes to the front when the room behind them is short, then grows the
        // buffer if that is not enough. With 10 unread bytes and a want of 100002, needed is the
        // larger of 100002 and 10 + 65536, so 100002. Free room also matters to recv, whose 0 for
        // an empty space would look like a closed connection.
        if (buffer_.size() - end_ < kReadChunk || buffer_.size() - begin_ < want) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            const std::size_t needed = std::max(want, end_ + kReadChunk);
            if (buffer_.size() < needed) buffer_.resize(needed);
        }
        // Right after a request the reply cannot be there yet: wait before reading.
        if (awaiting_) {
            wait(POLLIN);
            awaiting_ = false;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                return;
            }
            if (n == 0) throw ConnectionFailure("Connection closed by the server");
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                throw ConnectionFailure(system_error_text(errno));
            wait(POLLIN);
        }
    }

    // Makes `n` unread bytes available.
    void require(std::size_t n) {
        while (end_ - begin_ < n) fill(n);
    }

    // The next line without its CRLF, consumed; never empty.
    std::string_view read_line() {
        std::size_t scanned = 0;
        for (;;) {
            const char* start = buffer_.data() + begin_;
            const std::size_t size = end_ - begin_;
            // The scanned count skips bytes searched in earlier rounds, so a line arriving in
            // pieces is not searched from its start again. For +OK and CRLF the line feed is at
            // index 4: three characters are returned and five consumed.
            if (const void* nl = std::memchr(start + scanned, '\n', size - scanned)) {
                const std::size_t at = static_cast<const char*>(nl) - start;
                if (at < 2 || start[at - 1] != '\r')
                    throw ConnectionFailure("Malformed reply line from the server");
                begin_ += at + 1;
                // The view points into buffer_ and holds only until the next fill.
                return {start, at - 1};
            }
            if (size > kMaxBulk) throw ConnectionFailure("Reply line too long from the server");
            scanned = size;
            fill(size + 1);
        }
    }

    static std::int64_t parse_integer(std::string_view text) {
        std::int64_t n = 0;
        // Accepts the text only when the whole of it is a number that fits 64 bits: -1 passes,
        // while 12x and an empty text fail.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size())
            throw ConnectionFailure("Malformed number from the server");
        return n;
    }

    int fd_ = -1;
    std::chrono::milliseconds reply_timeout_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A request was sent and no byte of its replies read yet.
    bool awaiting_ = false;
    // SHA-1 digests of the scripts this connection has given the server.
    std::unordered_set<std::string> scripts_;
};

RedisClient::RedisClient(const std::string& url, std::size_t pool_size)
    : address_(parse_redis_url(url)), pool_size_(pool_size) {}

RedisClient::RedisClient(const std::string& url, std::size_t pool_size,
                         std::chrono::milliseconds connect_timeout, std::chrono::milliseconds reply_timeout)
    : address_(parse_redis_url(url)),
      pool_size_(pool_size),
      connect_timeout_(connect_timeout),
      reply_timeout_(reply_timeout) {}

RedisClient::~RedisClient() = default;

std::string RedisClient::where() const {
    return address_.host + ":" + std::to_string(address_.port);
}

// A retry_at_ of 0 means the server counts as reachable; otherwise it is the steady-clock time
// before which no new connection is tried.
bool RedisClient::unreachable() const {
    const std::int64_t until = retry_at_.load();
    return until != 0 && steady_now() < until;
}

void RedisClient::mark_unreachable() {
    retry_at_.store(steady_now() + retry_interval_ns());
    // The idle connections lead to the same server, so they are closed rather than handed to the
    // next callers.
    std::lock_guard lock(mutex_);
    idle_.clear();
}

std::unique_ptr<RedisClient::Connection> RedisClient::connect() {
    // Once the interval has passed, the exchange lets a single caller through: it moves retry_at_
    // one interval on, and others that read the older value fail the exchange and throw. If the
    // attempt succeeds, retry_at_ returns to 0 and everyone may connect.
    std::int64_t until = retry_at_.load();
    if (until != 0) {
        const std::int64_t now = steady_now();
        // Until the interval has passed, and while another caller tries, fail at once.
        if (now < until || !retry_at_.compare_exchange_strong(until, now + retry_interval_ns()))
            throw RedisError("Error connecting to " + where() +
                             ". Server unreachable, retrying shortly.");
    }
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(address_.host, address_.port, connect_timeout_,
                                                  reply_timeout_);
        std::vector<std::vector<std::string>> setup;
        if (!address_.password.empty()) setup.push_back({"AUTH", address_.password});
        if (address_.db != 0) setup.push_back({"SELECT", std::to_string(address_.db)});
        if (!setup.empty()) {
            std::string request;
            for (const auto& c : setup) append_command(request, c);
            // AUTH and SELECT go out in one write, so a reply is read for each even after an
            // error. The first error is the one reported, since a refused AUTH can make the SELECT
            // fail as well.
            connection->send(request);
            std::optional<std::string> error;
            for (std::size_t i = 0; i < setup.size(); ++i) {
                auto reply = connection->read_reply();
                if (reply.error && !error) error = reply.error;
            }
            if (error) throw RedisError(*error);
        }
    } catch (const RedisError&) {
        // An error reply shows that the server answers, so it is not marked unreachable and the
        // idle connections stay.
        throw;
    } catch (const std::exception& e) {
        mark_unreachable();
        throw RedisError("Error connecting to " + where() + ". " + e.what());
    }
    retry_at_.store(0);
    return connection;
}

std::unique_ptr<RedisClient::Connection> RedisClient::take_idle() {
    // Ownership passes to the caller, so a connection is used by one thread at a time and needs no
    // lock of its own. The one returned last is taken first.
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
}

void RedisClient::give_back(std::unique_ptr<Connection> connection) {
    // A connection with unread bytes is closed instead of pooled: the next caller would take them
    // for its own answer.
    if (!connection->settled()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < pool_size_) idle_.push_back(std::move(connection));
}

// Lends fn a connection for one piece of work. The call to connect() stands outside the try, so
// its errors go straight to the caller without a second attempt. The handler for ReplyTimeout must
// stay ahead of the general one, which would otherwise catch it and might repeat the request.
template <typename Fn>
auto RedisClient::with_connection(Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> connection = take_idle();
        const bool pooled = connection != nullptr;
        if (!connection) connection = connect();
        const std::int64_t started = steady_now();
        try {
            auto result = fn(*connection);
            give_back(std::move(connection));
            return result;
        } catch (const RedisError&) {
            // An error reply leaves the connection usable.
            give_back(std::move(connection));
            throw;
        } catch (const ReplyTimeout& e) {
            mark_unreachable();
            throw RedisError("Redis at " + where() + " did not answer in time: " + e.what());
        } catch (const std::exception& e) {
            // A restarted server breaks every pooled connection: drop them and try once more on
            // a fresh one before counting the server as unreachable. A server that let the reply
            // time out is not waited for twice.
            {
                std::lock_guard lock(mutex_);
                idle_.clear();
            }
            const bool waited = steady_now() - started >= retry_interval_ns() / 2;
            // Only a failure on a pooled connection is tried again, and only once: that connection
            // may merely have gone stale while idle, whereas a break on a freshly opened one
            // speaks against the server.
            if (pooled && attempt == 0 && !waited) continue;
            mark_unreachable();
            throw RedisError(std::string("Redis connection error: ") + e.what());
        }
    }
}

// The digest is computed outside the lock, so two threads may work out the same one; emplace then
// keeps the first. The 20 bytes of a SHA-1 become 40 lower-case hex digits, a byte 0x2f giving 2
// and f.
std::string RedisClient::script_sha(const std::string& script) {
    {
        std::lock_guard lock(scripts_mutex_);
        if (auto it = script_shas_.find(script); it != script_shas_.end()) return it->second;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw RedisError("SHA-1 of a script could not be computed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string sha;
    for (unsigned int i = 0; i < size; ++i) {
        sha += kHex[digest[i] >> 4];
        sha += kHex[digest[i] & 15];
    }
    std::lock_guard lock(scripts_mutex_);
    // Clearing loses only saved work, as a digest is computed again when it is next needed.
    if (script_shas_.size() >= kMaxScripts) script_shas_.clear();
    script_shas_.emplace(script, sha);
    return sha;
}

// Sends all the commands in one write and returns one reply for each, in order. For two EVALs of
// the same new script a single SCRIPT LOAD goes first, so three replies are read: the load's, then
// the two commands'. Error replies are returned rather than thrown, so that every reply is off the
// stream before a caller acts on one.
std::vector<RedisClient::Reply> RedisClient::exchange(
    Connection& connection, std::span<const std::vector<std::string>> commands, bool by_sha) {
    // Scripts go by digest; one this connection has not sent yet is loaded ahead of the
    // request's commands (ahead of any MULTI among them), in the same write.
    std::vector<std::string> shas(commands.size());
    std::vector<std::size_t> loads;
    if (by_sha) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // A command that is skipped here keeps an empty digest, which later means that it is
            // sent as it stands. With by_sha false that holds for all of them.
            if (!is_eval(commands[i])) continue;
            shas[i] = script_sha(commands[i][1]);
            if (connection.knows(shas[i])) continue;
            if (std::none_of(loads.begin(), loads.end(),
                             [&](std::size_t j) { return shas[j] == shas[i]; }))
                loads.push_back(i);
        }
    }
    // An estimate for reserve, with 16 bytes an argument for its length header and line ends. A
    // wrong guess costs at most a reallocation.
    std::size_t size = 16;
    for (const auto& c : commands)
        for (const auto& a : c) size += a.size() + 16;
    for (std::size_t i : loads) size += commands[i][1].size() + 48;
    std::string request;
    request.reserve(size);
    for (std::size_t i : loads) append_command(request, {"SCRIPT", "LOAD", commands[i][1]});
    for (std::size_t i = 0; i < commands.size(); ++i)
        append_command(request, commands[i], shas[i].empty() ? nullptr : &shas[i]);
    connection.send(request);

    // A script that failed to load answers with the load's error (its compile error), as EVAL
    // would have.
    std::vector<std::pair<std::string, std::string>> load_errors;
    for (std::size_t i : loads) {
        auto reply = connection.read_reply();
        if (reply.error)
            load_errors.emplace_back(shas[i], *reply.error);
        else
            connection.learn(shas[i]);
    }
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto reply = connection.read_reply();
        if (!shas[i].empty() && reply.error && is_noscript(*reply.error)) {
            // Forgetting the digest makes the next exchange on this connection load the script
            // again. A pipeline relies on that, since it does not resend by itself.
            connection.forget(shas[i]);
            for (const auto& [sha, error] : load_errors)
                if (sha == shas[i]) reply.error = error;
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

nlohmann::json RedisClient::command(const std::vector<std::string>& args) {
    return with_connection([&](Connection& connection) {
        // A script that does not compile is not sent a second time below, because exchange has
        // already put the compile error in place of NOSCRIPT.
        auto reply = std::move(exchange(connection, {&args, 1}, true).front());
        // The server lost the script since this connection sent it: send its text.
        if (reply.error && is_noscript(*reply.error) && is_eval(args)) {
            reply = std::move(exchange(connection, {&args, 1}, false).front());
            // EVAL also stores the script on the server, so the digest can be used on this
            // connection from now on.
            if (!reply.error) connection.learn(script_sha(args[1]));
        }
        if (reply.error) throw RedisError(*reply.error);
        return std::move(reply.value);
    });
}

// The commands are sent together, so an error in one does not keep the later ones from being
// carried out. The first error found is thrown, and the answers to the other commands are then not
// returned.
std::vector<nlohmann::json> RedisClient::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
    if (commands.empty()) return {};
    return with_connection([&](Connection& connection) {
        auto replies = exchange(connection, commands, true);
        std::vector<nlohmann::json> out;
        out.reserve(replies.size());
        for (auto& reply : replies) {
            if (reply.error) throw RedisError(*reply.error);
            out.push_back(std::move(reply.value));
        }
        return out;
    });
}

// CLIENT REPLY SKIP silences its own reply and that of the command after it, so nothing is left to
// read and the connection can be pooled at once. Error replies are therefore never seen, though a
// failed write still throws. Scripts go out in full rather than by digest, since a NOSCRIPT answer
// would go unnoticed.
void RedisClient::send_unanswered(const std::vector<std::vector<std::string>>& commands) {
    if (commands.empty()) return;
    static const std::vector<std::string> skip{"CLIENT", "REPLY", "SKIP"};
    std::size_t size = 0;
    for (const auto& c : commands)
        for (const auto& a : c) size += a.size() + 16;
    std::string request;
    request.reserve(size + commands.size() * 48);
    for (const auto& c : commands) {
        append_command(request, skip);
        append_command(request, c);
    }
    with_connection([&](Connection& connection) {
        connection.send(request);
        // A value is returned only because with_connection stores the result in a variable, which
        // a void call could not fill.
        return true;
    });
}

// The key count tells the server where the keys end and the other arguments begin: keys a and b
// with the argument 5 go out as EVAL, script, 2, a, b, 5.
nlohmann::json RedisClient::eval(const std::string& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> request;
    request.reserve(3 + keys.size() + args.size());
    request.push_back("EVAL");
    request.push_back(script);
    request.push_back(std::to_string(keys.size()));
    request.insert(request.end(), keys.begin(), keys.end());
    request.insert(request.end(), args.begin(), args.end());
    return command(request);
}

// An error reply counts as no answer too, just like a connection that cannot be made.
bool RedisClient::ping() {
    try {
        return command({"PING"}) == "PONG";
    } catch (...) {
        return false;
    }
}

// Hands out a shared reference taken under the lock, so a client still in use outlives its
// replacement by set_redis_client. It is null until a client has been set.
std::shared_ptr<RedisClient> redis_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

void set_redis_client(std::shared_ptr<RedisClient> client) {
    std::lock_guard lock(g_client_mutex);
    g_client = std::move(client);
}

}  // namespace quorvel::cache
