#include "web/server.h"

#include <Poco/URI.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "i18n/i18n.h"
#include "util/log.h"
#include "util/owner_queue.h"
#include "util/storage_full.h"
#include "util/text.h"
#include "util/thread.h"
#include "util/work_gate.h"
#include "web/envelope.h"
#include "web/guards.h"
#include "web/reply_files.h"

namespace quorvel::web {

std::string_view reason_phrase(int status) {
    // The registered codes and their phrases, in order of code.
    static constexpr std::pair<int, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = std::lower_bound(std::begin(phrases), std::end(phrases), status,
                               [](const auto& entry, int code) { return entry.first < code; });
    return it != std::end(phrases) && it->first == status ? it->second : std::string_view();
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t npos = std::string::npos;
constexpr int kMaxHeaderFields = 100;
constexpr std::size_t kMaxChunkLine = 4096;  // a chunk-size line with its extensions
constexpr std::size_t kMaxTrailers = 16384;  // the trailer section of a chunked body
constexpr milliseconds kLinger{2000};        // reading and dropping input before a close
constexpr int kFileReserve = 256;            // descriptors kept for everything but clients
constexpr milliseconds kStickyWait{2};       // a worker's wait for its client's next request
// Bodies larger than this count in their client's bound while they are gathered and handled;
// smaller ones cost too little to matter, and many of them come at once from one address (a
// client's parallel requests, or those a proxy forwards).
constexpr std::int64_t kCountedBody = 1 << 20;
// Bytes of one body held in memory while it is gathered; past this it goes on in a spill file,
// so the event loop never grows (copies, and has the system map) a buffer of many megabytes.
constexpr std::int64_t kBodyInMemory = 1 << 20;
// The most bytes of a refused body read and dropped so that its client reads the answer.
constexpr std::int64_t kMaxDrained = 64 << 20;

// ---------------------------------------------------------------- request heads

bool is_tchar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Calls `fn` with each trimmed, non-empty element of a comma-separated header value.
template <typename Fn>
void for_each_token(std::string_view value, Fn fn) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = util::trim_view(value.substr(0, comma), " \t");
        if (!item.empty()) fn(item);
        if (comma == npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Index just past the blank line that ends a head, searching from `from`; npos when none yet.
std::size_t find_head_end(const std::string& s, std::size_t from) {
    for (auto i = s.find('\n', from); i != npos; i = s.find('\n', i + 1)) {
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return npos;
}

// Empty lines before a request line are ignored (some clients send one after a body).
void drop_leading_blank_lines(std::string& s) {
    std::size_t i = 0;
    while (true) {
        if (i < s.size() && s[i] == '\n')
            ++i;
        else if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n')
            i += 2;
        else
            break;
    }
    if (i) s.erase(0, i);
}

// The size a chunk-size line gives (its extensions after ';' dropped): at most 15 hexadecimal
// digits; nothing for a malformed line.
std::optional<std::int64_t> chunk_size_of(std::string_view line) {
    line = util::trim_view(line.substr(0, line.find(';')), " \t");
    if (line.empty() || line.size() > 15) return std::nullopt;
    std::int64_t size = 0;
    for (char ch : line) {
        int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                    : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
                    : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                                 : -1;
        if (digit < 0) return std::nullopt;
        size = size * 16 + digit;
    }
    return size;
}

struct Head {
    std::string method;
    std::string target;
    int minor = 1;  // HTTP/1.minor
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_alive = true;
    bool chunked = false;
    std::int64_t content_length = -1;
    bool expect_continue = false;
};

// Parses a request head (up to and with its blank line). Answers 0, or the status that refuses it.
int parse_head(std::string_view text, Head& h) {
    std::size_t pos = 0;
    auto next_line = [&] {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    std::string_view line = next_line();
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == npos || sp1 == sp2 || sp1 == 0) return 400;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), [](unsigned char c) { return is_tchar(c); }))
        return 400;
    if (target.empty() || std::any_of(target.begin(), target.end(),
                                      [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return 400;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[5])) ||
        !std::isdigit(static_cast<unsigned char>(version[7])))
        return 400;
    if (version[5] != '1') return 505;
    h.method = method;
    h.target = target;
    h.minor = version[7] - '0';

    while (true) {
        line = next_line();
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines
        auto colon = line.find(':');
        if (colon == npos || colon == 0) return 400;
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_tchar(c); }))
            return 400;
        std::string_view value = util::trim_view(line.substr(colon + 1), " \t");
        if (value.find('\0') != npos || value.find('\r') != npos) return 400;
        if (static_cast<int>(h.headers.size()) == kMaxHeaderFields) return 431;
        h.headers.emplace_back(name, value);
    }

    bool close = false, keep = false, has_te = false, te_ok = true;
    for (const auto& [name, value] : h.headers) {
        if (iequals(name, "Connection")) {
            for_each_token(value, [&](std::string_view t) {
                if (iequals(t, "close")) close = true;
                if (iequals(t, "keep-alive")) keep = true;
            });
        } else if (iequals(name, "Transfer-Encoding")) {
            for_each_token(value, [&](std::string_view t) {
                te_ok = te_ok && !has_te && iequals(t, "chunked");
                has_te = true;
            });
        } else if (iequals(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(),
                             [](unsigned char c) { return std::isdigit(c); }))
                return 400;
            std::int64_t n = std::stoll(std::string(value));
            if (h.content_length >= 0 && h.content_length != n) return 400;
            h.content_length = n;
        } else if (iequals(name, "Expect")) {
            h.expect_continue = iequals(value, "100-continue");
        }
    }
    if (has_te) {
        // A length and a transfer coding together (or a coding in HTTP/1.0) leave the body's
        // end in doubt: such a request is refused rather than guessed at.
        if (h.content_length >= 0 || h.minor == 0) return 400;
        if (!te_ok) return 501;
        h.chunked = true;
    }
    h.keep_alive = h.minor >= 1 ? !close : keep && !close;
    h.expect_continue = h.expect_continue && h.minor >= 1;
    return 0;
}

// ---------------------------------------------------------------- socket helpers

// Waits until `fd` is ready for `events` or `timeout` passes; false on time-out.
bool wait_fd(int fd, short events, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return true;  // the next call on the socket reports the error
    }
}

// Sends the buffers whole, waiting at most `timeout` each time the peer takes nothing.
bool send_all(int fd, iovec* iov, int count, milliseconds timeout) {
    while (count > 0) {
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_fd(fd, POLLOUT, timeout)) return false;
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool send_all(int fd, std::string_view data, milliseconds timeout) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    return send_all(fd, &iov, 1, timeout);
}

// "Date: <IMF-fixdate>\r\n" for now, formatted once a second per thread.
const std::string& date_line() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t last = 0;
    thread_local std::string line;
    std::time_t now = std::time(nullptr);
    if (now != last || line.empty()) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        char buf[64];
        std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                      days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        line = buf;
        last = now;
    }
    return line;
}

void append_status_line(std::string& out, int status) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
    out += date_line();
}

// The whole reply the server itself gives when it refuses a connection or a request head.
std::string refusal(int status) {
    std::string body = std::to_string(status) + " " + std::string(reason_phrase(status)) + "\n";
    std::string out;
    append_status_line(out, status);
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::string peer_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf,
                    sizeof buf);
    return buf;
}

// ---------------------------------------------------------------- connections

enum class Wait {
    Head,    // for (the rest of) a request head
    Body,    // for the rest of a request body, the head being complete
    Idle,    // kept alive between requests
    Linger,  // closing: input is read and dropped so the reply is not cut off by a reset
};

// How far the framing of a chunked body being gathered has been scanned.
struct ChunkScan {
    std::size_t pos = 0;         // offset in the buffer of the next byte to scan
    std::int64_t total = 0;      // data bytes of the chunks begun so far
    std::int64_t data_left = 0;  // data bytes of the current chunk not yet scanned
    bool in_chunk = false;       // within a chunk: its data, then its line end
};

// A connection is owned by one thread at a time: the worker that took its event (or accepted
// it) until it is parked again in the epoll set. While parked, the sweeper only reads `wait`
// and `deadline` and may shut its input to have a worker close it.
struct Conn {
    int fd = -1;
    std::string peer;
    std::string in;            // bytes read and not yet used
    std::size_t scanned = 0;   // bytes of `in` searched for the end of the head
    std::size_t head_len = 0;  // length of the complete head at the start of `in`
    std::atomic<Wait> wait{Wait::Head};
    std::atomic<Clock::rep> deadline{0};  // steady clock ticks
    std::atomic<bool> parked{false};
    bool kicked = false;  // input shut by the sweeper (guarded by the connection registry lock)
    // The body of the request whose head ends at `head_len`, while it is gathered.
    std::int64_t body_length = -1;  // its Content-Length; -1 for a chunked body
    ChunkScan chunks;               // chunked: how far its framing has been scanned
    Clock::time_point body_start{};
    bool expect_continue = false;
    bool continue_sent = false;                       // 100 Continue went out for this request
    // The body's bytes in memory counted against the gathering budget (those of `in` past
    // the head), and those moved to the spill file: the first `spilled` bytes of the body as
    // they came (a chunked body with its framing), read back by the body reader.
    std::int64_t held = 0;
    int spill_fd = -1;
    std::int64_t spilled = 0;
    std::string client;  // the address the body counts under in the per-client bound; "": none
    // The address whose spilled bytes the spill file counts in, and the bytes it counts there;
    // whether the body was refused for passing that address's total.
    std::string spill_client;
    std::int64_t spill_counted = 0;
    bool over_spill_share = false;
    // The rate floor's current window: from when, and the body bytes received by then.
    Clock::time_point window_start{};
    std::int64_t window_bytes = 0;
    bool body_whole = false;  // the body is at hand whole (gathered, or there is none)
    std::int64_t body_limit = 0;  // the largest body the request's route takes
    int spill_error = 0;          // errno of a spill file that could not be written
    // Lingering after a refused body: its bytes still to be read and dropped.
    std::int64_t drain_left = 0;
    std::function<void(int, std::string)> take_over;  // set when the handler takes the socket
    // The request waiting in (or served in) the runs lane: the owner of its place there, which
    // is given back once its handler has returned (ServerOptions::run_admission).
    std::optional<std::string> run_place;
    // The request was refused its turn in the runs lane: its handler answers the refusal.
    bool turn_refused = false;

    void set_deadline(Clock::time_point t) { deadline.store(t.time_since_epoch().count()); }
    bool past_deadline(Clock::time_point now) const {
        return now.time_since_epoch().count() >= deadline.load();
    }
};

// Reads up to `size` bytes at `offset` of a file into `out`; false on a failure.
bool read_at(int fd, std::int64_t offset, std::size_t size, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + start + got, size - got,
                            static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(start + got);
    return got == size;
}

// A request body (a fixed length or chunked) that the event loop has gathered, read on demand.
// Bytes are handed out straight from the connection's buffer, after those of its spill file
// when it has one; what follows the body stays in the buffer for the next request. The reader
// never waits on the client: a body that ends early in what was gathered fails with 400.
class BodyReader final : public std::streambuf {
  public:
    BodyReader(Conn& c, const Head& h, std::int64_t limit)
        : c_(c), chunked_(h.chunked), left_(h.chunked ? 0 : h.content_length), limit_(limit) {
        if (c.spilled > 0) {
            // The file holds the start of the body: the buffer's bytes come after it.
            tail_ = std::move(c.in);
            c.in.clear();
            file_left_ = c.spilled;
        }
    }
    // What followed the spill file goes back to the buffer, after what is left there.
    ~BodyReader() override {
        settle();
        if (!tail_.empty()) c_.in.append(tail_);
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    bool finished() {
        settle();
        return done_;
    }
    bool failed() const { return failed_; }
    int failure() const { return failure_; }  // the status a failed read answers

    // Reads and drops the rest of the body; false when it fails. The part of a fixed-length
    // body still in its spill file is skipped rather than read.
    bool drain() {
        if (failed_) return false;
        settle();
        if (!chunked_ && file_left_ > 0) {
            // While the file is read, the buffer holds only bytes that came from it.
            const auto held =
                std::min<std::int64_t>(left_, static_cast<std::int64_t>(c_.in.size()));
            c_.in.erase(0, static_cast<std::size_t>(held));
            left_ -= held;
            const auto skipped = std::min(left_, file_left_);
            left_ -= skipped;
            file_at_ += skipped;
            file_left_ -= skipped;
        }
        try {
            while (underflow() != traits_type::eof()) setg(eback(), egptr(), egptr());
        } catch (...) {
            return false;
        }
        return true;
    }

  protected:
    int_type underflow() override {
        settle();
        if (done_) return traits_type::eof();
        try {
            std::size_t n = chunked_ ? next_chunk_bytes() : next_bytes();
            if (n == 0) return traits_type::eof();
            setg(c_.in.data(), c_.in.data(), c_.in.data() + n);
            return traits_type::to_int_type(c_.in[0]);
        } catch (const HttpError& e) {
            failed_ = done_ = true;
            failure_ = e.status();
            throw;
        }
    }

  private:
    // Takes the bytes handed out and used from the buffer.
    void settle() {
        if (!eback()) return;
        auto used = static_cast<std::size_t>(gptr() - eback());
        c_.in.erase(0, used);
        left_ -= static_cast<std::int64_t>(used);
        received_ += static_cast<std::int64_t>(used);
        setg(nullptr, nullptr, nullptr);
    }

    std::size_t next_bytes() {
        if (left_ == 0) {
            done_ = true;
            return 0;
        }
        if (c_.in.empty()) refill();
        return static_cast<std::size_t>(
            std::min<std::int64_t>(left_, static_cast<std::int64_t>(c_.in.size())));
    }

    std::size_t next_chunk_bytes() {
        while (left_ == 0) {
            if (chunk_open_) {
                if (!take_line(2).empty()) throw HttpError(400, "400 Bad Request: malformed chunk");
                chunk_open_ = false;
            }
            const auto chunk = chunk_size_of(take_line(kMaxChunkLine));
            if (!chunk) throw HttpError(400, "400 Bad Request: malformed chunk");
            const std::int64_t size = *chunk;
            if (size == 0) {
                std::size_t trailers = 0;
                while (true) {
                    auto trailer = take_line(kMaxTrailers);
                    if (trailer.empty()) break;
                    trailers += trailer.size();
                    if (trailers > kMaxTrailers)
                        throw HttpError(400, "400 Bad Request: trailers too large");
                }
                done_ = true;
                return 0;
            }
            if (received_ + size > limit_) throw body_too_large(limit_);
            left_ = size;
            chunk_open_ = true;
        }
        if (c_.in.empty()) refill();
        return static_cast<std::size_t>(
            std::min<std::int64_t>(left_, static_cast<std::int64_t>(c_.in.size())));
    }

    // Takes one line (without its end) from the buffer; the view lives until the next read.
    std::string_view take_line(std::size_t max) {
        std::size_t from = 0;
        while (true) {
            auto nl = c_.in.find('\n', from);
            if (nl != npos) {
                line_.assign(c_.in, 0, nl);
                c_.in.erase(0, nl + 1);
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                return line_;
            }
            if (c_.in.size() > max) throw HttpError(400, "400 Bad Request: malformed chunk");
            from = c_.in.size();
            refill();
        }
    }

    // Appends the next piece of the gathered body to the buffer: from the spill file, then
    // what followed it in memory.
    void refill() {
        static constexpr std::int64_t kPiece = 1 << 20;
        if (file_left_ > 0) {
            const auto size = static_cast<std::size_t>(std::min(file_left_, kPiece));
            if (!read_at(c_.spill_fd, file_at_, size, c_.in))
                throw HttpError(500, "500 Internal Server Error: the body could not be read back");
            file_at_ += static_cast<std::int64_t>(size);
            file_left_ -= static_cast<std::int64_t>(size);
        } else if (!tail_.empty()) {
            c_.in.append(tail_);
            tail_.clear();
        } else {
            throw HttpError(400, "400 Bad Request: the body ended early");
        }
    }

    Conn& c_;
    bool chunked_;
    std::int64_t left_;  // of the body, or of the current chunk
    std::int64_t limit_;  // data bytes of a chunked body
    std::int64_t file_at_ = 0, file_left_ = 0;  // the spill file's bytes read and still to read
    std::string tail_;  // the buffer's bytes, which follow the spill file's
    bool chunk_open_ = false;  // a chunk's data was read, its line end not yet
    bool done_ = false;
    bool failed_ = false;
    int failure_ = 0;
    std::int64_t received_ = 0;
    std::string line_;
};

enum class BodyScan { Complete, Incomplete, Refused };

// Scans a chunked body in `in` on from where `s` stands, moving past each chunk's size line and
// data as they come (a chunk's data may come in many pieces). Refused: malformed, or more than
// `limit` data bytes; the body reader then answers it as it reads. The last chunk and trailers
// are scanned only once complete.
BodyScan scan_chunked(const std::string& in, ChunkScan& s, std::int64_t limit) {
    while (true) {
        if (s.in_chunk) {
            const auto avail = static_cast<std::int64_t>(in.size() - s.pos);
            if (avail < s.data_left) {
                s.pos = in.size();
                s.data_left -= avail;
                return BodyScan::Incomplete;
            }
            const auto end = s.pos + static_cast<std::size_t>(s.data_left);
            s.pos = end;
            s.data_left = 0;
            if (in.size() <= end) return BodyScan::Incomplete;
            if (in[end] == '\n') {
                s.pos = end + 1;
            } else if (in[end] == '\r') {
                if (in.size() <= end + 1) return BodyScan::Incomplete;
                if (in[end + 1] != '\n') return BodyScan::Refused;
                s.pos = end + 2;
            } else {
                return BodyScan::Refused;
            }
            s.in_chunk = false;
        }
        const auto nl = in.find('\n', s.pos);
        if (nl == npos)
            return in.size() - s.pos > kMaxChunkLine ? BodyScan::Refused : BodyScan::Incomplete;
        std::string_view line(in.data() + s.pos, nl - s.pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto chunk = chunk_size_of(line);
        if (!chunk) return BodyScan::Refused;
        const std::int64_t size = *chunk;
        if (size == 0) {
            std::size_t at = nl + 1, trailers = 0;
            while (true) {
                const auto end = in.find('\n', at);
                if (end == npos)
                    return in.size() - at > kMaxTrailers ? BodyScan::Refused : BodyScan::Incomplete;
                std::string_view trailer(in.data() + at, end - at);
                if (!trailer.empty() && trailer.back() == '\r') trailer.remove_suffix(1);
                at = end + 1;
                if (trailer.empty()) return BodyScan::Complete;
                trailers += trailer.size();
                if (trailers > kMaxTrailers) return BodyScan::Refused;
            }
        }
        if (s.total + size > limit) return BodyScan::Refused;
        s.total += size;
        s.data_left = size;
        s.in_chunk = true;
        s.pos = nl + 1;
    }
}

bool skipped_reply_header(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
           iequals(name, "Connection") || iequals(name, "Date") || iequals(name, "Keep-Alive");
}

// Header text cannot end a line early: line breaks inside a name or value become spaces.
void append_header_text(std::string& out, std::string_view text) {
    for (char ch : text) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
}

}  // namespace

// ---------------------------------------------------------------- the server

struct Server::Impl {
    std::function<Response(Request&)> handler;
    ServerOptions opt;
    int port = 0;
    int listen_fd = -1;
    int epoll_fd = -1;
    int spill_epoll_fd = -1;  // the connections whose bodies go to spill files, or are drained
    int wake_fd = -1;
    int max_conns = 0;
    milliseconds tick{250};
    bool started = false;
    bool stopped = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> open{0};
    std::atomic<std::int64_t> gathered{0};  // bytes of bodies held in memory (`Conn::held`)
    // Bodies being gathered or handled, by client address (only those that were gathered).
    std::mutex clients_mu;
    std::unordered_map<std::string, int> bodies_by_client;
    std::unordered_map<std::string, std::int64_t> spilled_by_client;  // bytes in spill files
    std::string spill_dir;
    std::atomic<bool> accept_paused{false};
    std::atomic<int> sticky{0};  // workers waiting on their connection's next request
    int max_sticky = 0;
    Clock::time_point accept_resume;  // written by the accepting worker while paused

    // Every open connection: the sweeper walks it, stop() shuts them all.
    std::mutex all_mu;
    std::unordered_set<Conn*> all;

    std::vector<std::thread> io;       // the event loop: accepting, heads and bodies
    std::vector<std::thread> spillers;  // the event loop of `spill_epoll_fd`
    std::vector<std::thread> workers;  // handlers, fed by `lanes`
    std::thread sweeper;

    // Complete requests waiting for a worker, with the time they became complete, in four
    // lanes: those that only read (GET, HEAD, OPTIONS), those that may write, reads that
    // `opt.paced` picks, and the long runs that `opt.runs` picks. All but the first take at most
    // `max` workers at once each (`busy` counts them); past that their requests wait here,
    // costing no worker. Reads are served oldest first; writes and runs in their owners' turns
    // (`turns`), and no one owner holds more than its share of the lane's workers at once, so
    // that others' requests find a free worker however many one owner sends.
    struct Queued {
        Conn* c;
        Clock::time_point since;
    };
    enum Lane : std::size_t { Reads = 0, Writes = 1, Paced = 2, Runs = 3 };
    struct LaneQueue {
        std::deque<Queued> waiting;      // lanes served oldest first
        util::OwnerQueue<Queued> turns;  // lanes served in owner turns
        bool by_owner = false;
        int busy = 0;  // workers serving the lane (counted for bounded lanes only)
        int max = 0;   // 0: unbounded

        bool empty() const { return by_owner ? turns.empty() : waiting.empty(); }
        const Queued* oldest() const {
            if (by_owner) return turns.oldest();
            return waiting.empty() ? nullptr : &waiting.front();
        }
        // The oldest request a worker may take now for service (not that of an owner at its
        // share); nothing when none.
        const Queued* oldest_servable() const {
            return by_owner ? turns.oldest_servable() : oldest();
        }
        // Takes the next request (the one whose turn it is, or with `oldest` the one that has
        // waited longest), naming its owner.
        Queued pop(bool oldest, std::string& owner) {
            if (by_owner) return *(oldest ? turns.pop_oldest(&owner) : turns.pop_next(&owner));
            Queued q = waiting.front();
            waiting.pop_front();
            owner.clear();
            return q;
        }
    };
    std::mutex queue_mu;
    std::condition_variable queue_cv;
    std::array<LaneQueue, 4> lanes;
    std::mutex sweep_mu;
    std::condition_variable sweep_cv;

    char listen_tag = 0;
    char wake_tag = 0;

    enum class Outcome { KeepAlive, Close, Linger, HandOver };

    // Gives back what a connection's body held: its share of the gathering budget, its spill
    // file (which has no name, so closing it removes it) and its place in its client's bound.
    void release_body(Conn& c) {
        if (c.held > 0) gathered.fetch_sub(c.held);
        c.held = 0;
        if (c.spill_fd >= 0) ::close(c.spill_fd);
        c.spill_fd = -1;
        c.spilled = 0;
        if (!c.client.empty()) {
            std::lock_guard lock(clients_mu);
            auto it = bodies_by_client.find(c.client);
            if (it != bodies_by_client.end() && --it->second <= 0) bodies_by_client.erase(it);
            c.client.clear();
        }
        if (c.spill_counted > 0) {
            std::lock_guard lock(clients_mu);
            auto it = spilled_by_client.find(c.spill_client);
            if (it != spilled_by_client.end() && (it->second -= c.spill_counted) <= 0)
                spilled_by_client.erase(it);
        }
        c.spill_counted = 0;
        c.spill_client.clear();
    }

    // Counts the bytes of the body being gathered that are in memory against the budget; once
    // the budget or the share of one body is passed the body goes on in a spill file (all of it
    // that has come; of a chunked body, as far as its framing has been scanned). False when the
    // file cannot be written.
    bool hold_or_spill(Conn& c) {
        const auto in_memory = static_cast<std::int64_t>(c.in.size() - c.head_len);
        count_held(c);
        if (c.spill_fd < 0 && in_memory <= kBodyInMemory &&
            gathered.load() <= opt.max_gathered_bytes)
            return true;
        std::size_t end;
        if (c.body_length >= 0) {
            end = c.head_len + static_cast<std::size_t>(std::min<std::int64_t>(
                                   in_memory, c.body_length - c.spilled));
        } else {
            scan_chunked(c.in, c.chunks, c.body_limit);
            end = c.chunks.pos;
        }
        if (end == c.head_len) return true;
        if (c.spill_fd < 0) {
            c.spill_fd = open_spill_file(c);
            if (c.spill_fd < 0) return false;
        }
        const std::size_t size = end - c.head_len;
        if (!write_spill(c, c.in.data() + c.head_len, size)) return false;
        c.in.erase(c.head_len, size);
        if (c.body_length < 0) c.chunks.pos = c.head_len;
        // What was moved out is given back to the system, not kept by the buffer.
        if (c.in.capacity() > c.in.size() * 2 + 65536) c.in.shrink_to_fit();
        count_held(c);
        return true;
    }

    // Counts what the buffer of a body being gathered holds past its head against the budget:
    // its capacity, which is what the body costs in memory as the buffer grows.
    void count_held(Conn& c) {
        const auto now = static_cast<std::int64_t>(c.in.capacity() - c.head_len);
        gathered.fetch_add(now - c.held);
        c.held = now;
    }

    // Counts `size` more bytes of the spill file of the body being gathered in its client's
    // total; false, the body to be refused, when they would pass the bound.
    bool count_spilled(Conn& c, std::size_t size) {
        if (opt.max_spilled_per_client <= 0) return true;
        if (c.spill_client.empty()) {
            if (!c.client.empty()) {
                c.spill_client = c.client;
            } else {
                Head h;
                parse_head(std::string_view(c.in).substr(0, c.head_len), h);
                c.spill_client = client_of(c, h);
            }
        }
        const auto bytes = static_cast<std::int64_t>(size);
        std::lock_guard lock(clients_mu);
        std::int64_t& total = spilled_by_client[c.spill_client];
        if (total + bytes > opt.max_spilled_per_client) {
            if (total == 0) spilled_by_client.erase(c.spill_client);
            c.over_spill_share = true;
            return false;
        }
        total += bytes;
        c.spill_counted += bytes;
        return true;
    }

    // Appends body bytes to the spill file; false when they cannot be written, or would pass
    // the client's total.
    bool write_spill(Conn& c, const char* data, std::size_t size) {
        if (!count_spilled(c, size)) return false;
        std::size_t put = 0;
        while (put < size) {
            ssize_t n = ::pwrite(c.spill_fd, data + put, size - put,
                                 static_cast<off_t>(c.spilled + static_cast<std::int64_t>(put)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                c.spill_error = n < 0 ? errno : ENOSPC;
                if (util::is_storage_full_errno(c.spill_error))
                    util::note_storage_full(spill_dir);  // logged once a minute
                else
                    QV_ERROR(std::string("HTTP server cannot spill a request body: ") +
                             std::strerror(c.spill_error));
                util::reset_storage_full();
                return false;
            }
            put += static_cast<std::size_t>(n);
        }
        c.spilled += static_cast<std::int64_t>(size);
        return true;
    }

    // A fixed-length body that went to a spill file goes there whole once it has come, so that
    // it can be read (and parsed) from the file alone, as often as its handler needs; what
    // follows it stays in the buffer. False when the file cannot be written.
    bool settle_spill(Conn& c) {
        if (c.spill_fd < 0 || c.body_length < 0 || c.spilled >= c.body_length) return true;
        const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
            c.body_length - c.spilled, static_cast<std::int64_t>(c.in.size() - c.head_len)));
        if (!write_spill(c, c.in.data() + c.head_len, size)) return false;
        c.in.erase(c.head_len, size);
        count_held(c);
        return true;
    }

    // A temporary file without a name (removed when it is closed, or when the process ends).
    int open_spill_file(Conn& c) const {
        int fd = ::open(spill_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        std::string path = spill_dir + "/quorvel-body-XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(path.c_str());
        } else {
            c.spill_error = errno;
            QV_ERROR("HTTP server cannot open a file in " + spill_dir + ": " +
                     std::strerror(c.spill_error));
        }
        return fd;
    }

    void close_conn(Conn* c) {
        release_body(*c);
        leave_runs_lane(*c);
        {
            std::lock_guard lock(all_mu);
            all.erase(c);
        }
        ::close(c->fd);
        open.fetch_sub(1, std::memory_order_relaxed);
        delete c;
    }

    // Gives the connection back to the epoll set until its next input (or its deadline). A
    // connection is taken out of the set while a worker has it and added again here (rather
    // than re-armed in place), which also lets thread sanitizers see the hand-over.
    // A connection gathering a body that goes to a spill file, or dropping what is left of a
    // refused body, waits in the spill threads' set, off the threads that accept and read
    // everyone else's requests.
    void park(Conn* c) {
        const Wait wait = c->wait.load();
        const bool bulk =
            (wait == Wait::Body && (c->spill_fd >= 0 || c->body_length > kBodyInMemory)) ||
            (wait == Wait::Linger && c->drain_left > 0);
        c->parked.store(true);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.ptr = c;
        ::epoll_ctl(bulk ? spill_epoll_fd : epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
    }

    void park(Conn* c, Wait wait, Clock::time_point deadline) {
        c->wait.store(wait);
        c->set_deadline(deadline);
        c->scanned = 0;
        park(c);
    }

    void arm_listener() {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = &listen_tag;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    }

    // Shuts a parked connection's input: the worker that takes the event closes it.
    // Called with `all_mu` held.
    static void kick(Conn* c) {
        c->kicked = true;
        ::shutdown(c->fd, SHUT_RD);
    }

    // ------------------------------------------------ the sweeper

    void sweep_loop() {
        std::unique_lock lock(sweep_mu);
        while (!stopping.load()) {
            sweep_cv.wait_for(lock, tick);
            auto now = Clock::now();
            {
                std::lock_guard all_lock(all_mu);
                for (Conn* c : all)
                    if (!c->kicked && c->parked.load() && c->past_deadline(now)) kick(c);
            }
            if (accept_paused.load() && now >= accept_resume) {
                accept_paused = false;
                arm_listener();
            }
        }
    }

    // ------------------------------------------------ the event loop and the workers

    void io_loop(int ep) {
        while (true) {
            epoll_event ev{};
            int n = ::epoll_wait(ep, &ev, 1, -1);
            if (n <= 0) continue;
            void* p = ev.data.ptr;
            if (p == &wake_tag) return;  // the wake-up stays readable, so every worker sees it
            if (p == &listen_tag) {
                accept_all();
                continue;
            }
            auto* c = static_cast<Conn*>(p);
            c->parked.store(false);
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
            if (stopping.load()) {
                close_conn(c);
                continue;
            }
            try {
                on_input(c);
            } catch (const std::exception& e) {
                QV_ERROR(std::string("HTTP connection failed: ") + e.what());
                close_conn(c);
            }
        }
    }

    // Whether the request at the start of `in` only reads.
    static bool reads_only(const std::string& in) {
        return in.starts_with("GET ") || in.starts_with("HEAD ") || in.starts_with("OPTIONS ");
    }

    // The lane of the request at the start of `in`.
    Lane lane_of(const std::string& in) const {
        const auto line = [&] { return std::string_view(in).substr(0, in.find("\r\n")); };
        if (!reads_only(in)) return opt.runs && opt.runs(line()) ? Runs : Writes;
        if (opt.paced && opt.paced(line())) return Paced;
        return Reads;
    }

    // The owner whose turns the complete request at the start of `c.in` takes.
    std::string owner_of(const Conn& c) const {
        if (!opt.owner_of) return c.peer;
        Head h;
        parse_head(std::string_view(c.in).substr(0, c.head_len), h);
        Headers headers;
        headers.items = std::move(h.headers);
        try {
            return opt.owner_of(c.peer, headers);
        } catch (const std::exception&) {
            return c.peer;
        }
    }

    // Whether the request of `c`, of the runs lane, may wait for its turn there: when the
    // admission check lets it in, it holds a place until its handler has returned; otherwise it
    // is marked to be answered as refused (a failing check lets it in, holding no place).
    bool enter_runs_lane(Conn& c, const std::string& owner) {
        if (!opt.run_admission.enter) return true;
        bool in = true;
        try {
            in = opt.run_admission.enter(owner);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("HTTP server cannot check a run's admission: ") + e.what());
            return true;
        }
        if (in)
            c.run_place = owner;
        else
            c.turn_refused = true;
        return in;
    }

    // Gives back the place in the runs lane that the request of `c` holds, if any.
    void leave_runs_lane(Conn& c) {
        if (!c.run_place) return;
        const std::string owner = std::move(*c.run_place);
        c.run_place.reset();
        try {
            if (opt.run_admission.leave) opt.run_admission.leave(owner);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("HTTP server cannot end a run's admission: ") + e.what());
        }
    }

    // Hands a connection whose request is complete to the workers. A request of the runs lane
    // that its admission check refuses goes to the lane of reads, served oldest first by any
    // free worker, and is answered there at once.
    // `known_owner`: the request's owner when the caller has already read it.
    void dispatch(Conn* c, std::optional<std::string> known_owner = std::nullopt) {
        Lane lane = lane_of(c->in);
        std::string owner;
        if (lanes[lane].by_owner) owner = known_owner ? std::move(*known_owner) : owner_of(*c);
        if (lane == Runs && !enter_runs_lane(*c, owner)) lane = Reads;
        {
            std::lock_guard lock(queue_mu);
            if (lanes[lane].by_owner)
                lanes[lane].turns.push(owner, {c, Clock::now()});
            else
                lanes[lane].waiting.push_back({c, Clock::now()});
        }
        queue_cv.notify_one();
    }

    bool overdue_at(const Queued& q, Clock::time_point now) const {
        return now - q.since > opt.queue_timeout;
    }

    // Whether requests of a bounded lane wait for their turn (under queue_mu).
    bool bounded_waiting() const {
        return !lanes[Writes].empty() || !lanes[Paced].empty() || !lanes[Runs].empty();
    }

    // Whether a worker serving `owner`'s connection in `lane` is to give its turn back rather
    // than serve the connection's next request: when requests of the lane wait for a worker, or
    // when the owner holds more than its share (the turn was taken to answer a request past its
    // wait, whatever the owner held).
    bool turn_wanted(Lane lane, const std::string& owner) {
        std::lock_guard lock(queue_mu);
        const LaneQueue& q = lanes[lane];
        return !q.empty() || (q.by_owner && q.turns.held(owner) > q.turns.share());
    }

    // The next request a free worker takes (under queue_mu), and its owner: of the lanes that
    // have a worker to spare, the one whose oldest request a worker may take has waited longest,
    // and of it the request whose turn it is (an owner at its share has none). A request past its
    // wait is taken by any worker, whatever the bounds and its owner holds, and answered 503 at
    // once. False when none may be taken now.
    bool take_next(Queued& out, Lane& lane, std::string& owner, Clock::time_point now) {
        std::optional<Lane> best;
        const Queued* best_first = nullptr;
        bool best_overdue = false;
        for (Lane l : {Reads, Writes, Paced, Runs}) {
            const LaneQueue& q = lanes[l];
            const Queued* oldest = q.oldest();
            if (!oldest) continue;
            const bool overdue = overdue_at(*oldest, now);
            const Queued* first = overdue                        ? oldest
                                  : q.max > 0 && q.busy >= q.max ? nullptr
                                                                 : q.oldest_servable();
            if (!first) continue;
            if (!best || first->since < best_first->since)
                best = l, best_first = first, best_overdue = overdue;
        }
        if (!best) return false;
        lane = *best;
        LaneQueue& q = lanes[lane];
        out = q.pop(best_overdue, owner);
        if (lane != Reads) ++q.busy;
        return true;
    }

    // Ends a worker's turn in a bounded lane (under queue_mu).
    void end_turn(Lane lane, const std::string& owner) {
        LaneQueue& q = lanes[lane];
        --q.busy;
        if (q.by_owner) q.turns.release(owner);
    }

    void worker_loop() {
        while (true) {
            Queued q;
            Lane lane = Reads;
            std::string owner;
            {
                std::unique_lock lock(queue_mu);
                while (!take_next(q, lane, owner, Clock::now())) {
                    if (stopping.load()) {
                        // Stopping: what is left is closed, whatever the bounds.
                        auto left = std::find_if(lanes.begin(), lanes.end(),
                                                 [](const LaneQueue& l) { return !l.empty(); });
                        if (left == lanes.end()) return;
                        lane = static_cast<Lane>(left - lanes.begin());
                        q = left->pop(true, owner);
                        if (lane != Reads) ++left->busy;
                        break;
                    }
                    // Requests held back by a bound become due for their 503 with time.
                    if (!bounded_waiting()) queue_cv.wait(lock);
                    else queue_cv.wait_for(lock, milliseconds(50));
                }
            }
            if (stopping.load()) {
                close_conn(q.c);
            } else {
                // A request that waited too long for a worker is told to come back later.
                const bool overdue = overdue_at(q, Clock::now());
                try {
                    serve(q.c, overdue, lane, owner);
                } catch (const std::exception& e) {
                    QV_ERROR(std::string("HTTP connection failed: ") + e.what());
                    close_conn(q.c);
                }
            }
            if (lane != Reads) {
                {
                    std::lock_guard lock(queue_mu);
                    end_turn(lane, owner);
                }
                queue_cv.notify_one();
            }
        }
    }

    // Body bytes received so far of the request being gathered (some of them maybe spilled).
    static std::int64_t body_received(const Conn& c) {
        return c.spilled + static_cast<std::int64_t>(c.in.size() - c.head_len);
    }

    // The moment by which the body being gathered must have come further: a grace period from
    // the end of its head, then the minimum rate over the whole body, and the end of the current
    // window. The window moves on each time half the rate's share of a window has come (a body
    // at the minimum rate keeps half a window to spare), so a body that stops is dropped at most
    // a window after it last kept up, however much of it came before.
    Clock::time_point body_deadline(Conn& c, Clock::time_point now) const {
        const std::int64_t rate = std::max<std::int64_t>(1, opt.min_body_rate);
        const std::int64_t received = body_received(c);
        const auto whole = c.body_start + opt.body_timeout + milliseconds(received * 1000 / rate);
        if (opt.body_rate_window.count() <= 0) return whole;
        if (received - c.window_bytes >= rate * opt.body_rate_window.count() / 2000) {
            c.window_start = now;
            c.window_bytes = received;
        }
        return std::min(whole, c.window_start + opt.body_rate_window);
    }

    // Whether the body of the request being gathered is complete, or will be refused by the
    // body reader without waiting for more of it (then it is not whole).
    bool body_complete(Conn& c) const {
        if (c.body_length >= 0) return c.body_whole = body_received(c) >= c.body_length;
        const auto scan = scan_chunked(c.in, c.chunks, c.body_limit);
        c.body_whole = scan == BodyScan::Complete;
        return scan != BodyScan::Incomplete;
    }

    // The client address a body counts under.
    std::string client_of(const Conn& c, const Head& h) const {
        if (!opt.client_address) return c.peer;
        Headers headers;
        headers.items = h.headers;
        try {
            return opt.client_address(c.peer, headers);
        } catch (const std::exception&) {
            return c.peer;
        }
    }

    // Takes a place for a body of `client` in the per-client bound; false when it has none left.
    bool take_client_place(Conn& c, const std::string& client) {
        if (opt.max_bodies_per_client <= 0) return true;
        std::lock_guard lock(clients_mu);
        int& n = bodies_by_client[client];
        if (n >= opt.max_bodies_per_client) {
            if (n == 0) bodies_by_client.erase(client);
            return false;
        }
        ++n;
        c.client = client;
        return true;
    }

    // Counts a large body being gathered in its client's bound; when the client has no place
    // left, refuses it and closes the connection, and answers false.
    bool count_for_client(Conn& c, const Head& h) {
        if (take_client_place(c, client_of(c, h))) return true;
        const std::string reply = too_many_bodies(h);
        ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        release_body(c);
        linger(&c);
        return false;
    }

    // A whole reply in the error envelope that closes the connection, in the language the
    // head asks for; with Retry-After when `retry_after` is set.
    static std::string envelope_reply(const Head& h, int status, const std::string& message,
                                      const json& values, const std::string& word,
                                      std::optional<int> retry_after) {
        Headers headers;
        headers.items = h.headers;
        i18n::RequestLanguageScope language(headers.value("Accept-Language"));
        const Response r = error_response(i18n::translate(message, values), status, word);
        std::string out;
        append_status_line(out, status);
        out += "Content-Type: ";
        out += r.content_type;
        if (retry_after) out += "\r\nRetry-After: " + std::to_string(*retry_after);
        out += "\r\nContent-Length: " + std::to_string(r.body.size());
        out += "\r\nConnection: close\r\n\r\n";
        out += r.body;
        return out;
    }

    // The reply to a body past its client's bound: 429 with Retry-After in the error envelope.
    // The body is not read, so the connection closes after it.
    std::string too_many_bodies(const Head& h) const {
        return envelope_reply(h, 429, "request_too_frequent",
                              json::array({wait_text(opt.retry_after_seconds)}),
                              "too_many_requests", opt.retry_after_seconds);
    }

    // The reply that the server is busy: 503 with Retry-After.
    std::string busy_envelope(const Head& h) const {
        return envelope_reply(h, 503, "server_busy_try_again_later",
                              json::array({opt.retry_after_seconds}), "service_unavailable",
                              opt.retry_after_seconds);
    }

    // The reply to a body larger than `limit` bytes: 413, naming the limit.
    static std::string too_large_envelope(const Head& h, std::int64_t limit) {
        return envelope_reply(h, 413, "request_body_too_large", size_limit_values(limit),
                              "http_error", std::nullopt);
    }

    // The reply to a head or body still coming at its deadline: 408, saying which of them was
    // late. No Retry-After: the client's own link was too slow, and waiting does not mend it.
    static std::string timeout_envelope(const Conn& c, Wait wait) {
        Head h;
        if (wait == Wait::Body) parse_head(std::string_view(c.in).substr(0, c.head_len), h);
        return envelope_reply(h, 408,
                              wait == Wait::Body ? "request_body_timeout" : "request_head_timeout",
                              nullptr, "request_timeout", std::nullopt);
    }

    // Refuses the body being gathered, which could not be written to its spill file: 507 when
    // the file system is full (as a full disk answers elsewhere), else 503 with Retry-After. What
    // the client still sends of the body is read and dropped, within bounds, so that it reads
    // the answer instead of a reset. A body that would pass its client's total of spilled bytes
    // is refused alike: 413 when it alone passes it, else 503 with Retry-After (the client's
    // other bodies hold the room).
    void refuse_spill(Conn* c) {
        Head h;
        parse_head(std::string_view(c->in).substr(0, c->head_len), h);
        const std::int64_t size = c->body_length >= 0 ? c->body_length : body_received(*c);
        const std::string reply =
            c->over_spill_share && size > opt.max_spilled_per_client
                ? too_large_envelope(h, opt.max_spilled_per_client)
            : c->over_spill_share || !util::is_storage_full_errno(c->spill_error)
                ? busy_envelope(h)
                : envelope_reply(h, 507, "storage_full", json::array(), "insufficient_storage",
                                 std::nullopt);
        const std::int64_t left =
            c->body_length >= 0 ? c->body_length - body_received(*c) : kMaxDrained;
        ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        release_body(*c);
        c->drain_left = std::clamp<std::int64_t>(left, 1, kMaxDrained);
        linger(c);
    }

    // The largest body that the route of the head takes: its own bound for a route whose
    // payload is small by nature; asked of the router only for a body that may pass one.
    std::int64_t body_limit_of(Conn& c, const Head& h) const {
        if (!opt.route_body_max || opt.small_body_max >= opt.max_content_length ||
            (!h.chunked && h.content_length <= opt.small_body_max))
            return opt.max_content_length;
        std::int64_t limit = opt.max_content_length;
        try {
            limit = opt.route_body_max(h.method, h.target);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("HTTP server cannot tell a route's body size: ") + e.what());
        }
        (void)c;
        return std::clamp<std::int64_t>(limit, opt.small_body_max, opt.max_content_length);
    }

    // For the request whose head ends at `c.head_len`: true when it can go to a worker now (no
    // body, its body complete, or a request the handler refuses without its body); otherwise
    // the connection is parked until its body has come, or refused and closed when its client
    // has too many bodies coming.
    bool ready_or_gather(Conn* c) {
        Conn& k = *c;
        k.continue_sent = false;
        k.body_whole = true;
        k.body_limit = opt.max_content_length;
        Head h;
        if (parse_head(std::string_view(k.in).substr(0, k.head_len), h) != 0) return true;
        if (!h.chunked && h.content_length <= 0) return true;
        k.body_whole = false;
        k.body_limit = body_limit_of(k, h);
        // A body over the route's bound goes to a worker at once, unread: the route answers 413.
        if (!h.chunked && h.content_length > k.body_limit) return true;
        k.body_length = h.chunked ? -1 : h.content_length;
        k.chunks = ChunkScan{};
        k.chunks.pos = k.head_len;
        k.spilled = 0;
        k.over_spill_share = false;
        k.body_start = Clock::now();
        // The first window starts once the grace period has no more than a window left.
        k.window_start =
            k.body_start + std::max(milliseconds(0), opt.body_timeout - opt.body_rate_window);
        k.window_bytes = 0;
        k.expect_continue = h.expect_continue;
        if (body_complete(k)) return true;
        if (k.body_length > kCountedBody && !count_for_client(k, h)) return false;
        if (!hold_or_spill(k)) {
            refuse_spill(c);
            return false;
        }
        if (k.expect_continue && k.in.size() == k.head_len && k.spilled == 0) {
            // The client waits for this before it sends the body.
            static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(k.fd, go.data(), go.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            k.continue_sent = true;
        }
        park(c, Wait::Body, body_deadline(k, k.body_start));
        return false;
    }

    // At the cap, the kept-alive connection idle the longest makes room for a newcomer.
    bool evict_idle() {
        std::lock_guard lock(all_mu);
        Conn* oldest = nullptr;
        for (Conn* c : all)
            if (!c->kicked && c->parked.load() && c->wait.load() == Wait::Idle &&
                (!oldest || c->deadline.load() < oldest->deadline.load()))
                oldest = c;
        if (!oldest) return false;
        kick(oldest);
        return true;
    }

    void accept_all() {
        auto now = Clock::now();
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the listener rests a moment (the sweeper wakes it)
                    // rather than spin; queued clients wait in the backlog.
                    QV_WARNING(std::string("HTTP server cannot accept: ") + std::strerror(errno));
                    accept_resume = now + milliseconds(100);
                    accept_paused = true;
                    return;
                }
                break;
            }
            if (open.load(std::memory_order_relaxed) >= max_conns && !evict_idle()) {
                const std::string reply = busy_envelope(Head{});
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto* c = new Conn;
            c->fd = fd;
            c->peer = peer_text(ss);
            c->set_deadline(now + opt.head_timeout);
            c->parked.store(true);
            {
                std::lock_guard lock(all_mu);
                all.insert(c);
            }
            open.fetch_add(1, std::memory_order_relaxed);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.ptr = c;
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        }
        arm_listener();
    }

    // Input (or its end) on a connection waiting for a head, idle, or lingering.
    void on_input(Conn* c) {
        const Wait wait = c->wait.load();
        char buf[65536];
        bool ended = false;
        // How much input is taken: a head up to its limit, a body up to its end (a chunked one
        // up to the body limit and a little framing).
        std::size_t room = opt.max_head_size;
        if (wait == Wait::Body)
            room = c->head_len +
                   static_cast<std::size_t>(
                       (c->body_length >= 0 ? c->body_length : c->body_limit + 65536) - c->spilled);
        // A fixed-length body that spilled goes on straight to its file, without the buffer.
        bool to_file = wait == Wait::Body && c->spill_fd >= 0 && c->body_length >= 0 &&
                       c->in.size() == c->head_len;
        // A bounded number of reads per turn, so one busy peer cannot hold the event loop.
        for (int reads = 0; reads < 16 && (wait == Wait::Linger || c->in.size() <= room); ++reads) {
            ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
            if (n > 0) {
                std::size_t kept = 0;
                if (to_file) {
                    kept = static_cast<std::size_t>(
                        std::min<std::int64_t>(n, c->body_length - c->spilled));
                    if (!write_spill(*c, buf, kept)) {
                        refuse_spill(c);
                        return;
                    }
                    to_file = c->spilled < c->body_length;
                }
                if (wait != Wait::Linger)
                    c->in.append(buf + kept, static_cast<std::size_t>(n) - kept);
                else if (c->drain_left > 0 && (c->drain_left -= n) <= 0)
                    c->set_deadline(
                        std::min(Clock::now() + kLinger,
                                 Clock::time_point(Clock::duration(c->deadline.load()))));
                // A short read took all there was; more input re-arms the event when parked.
                if (static_cast<std::size_t>(n) < sizeof buf) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            ended = true;  // the peer closed, the connection failed, or the sweeper shut it
            break;
        }
        auto now = Clock::now();
        if (wait == Wait::Body) {
            if (!hold_or_spill(*c)) {
                refuse_spill(c);
                return;
            }
            if (body_complete(*c)) {
                if (!settle_spill(*c)) {
                    refuse_spill(c);
                    return;
                }
                dispatch(c);
                return;
            }
            // A chunked body counts in its client's bound once it has grown large.
            if (c->body_length < 0 && c->client.empty() && body_received(*c) > kCountedBody) {
                Head h;
                parse_head(std::string_view(c->in).substr(0, c->head_len), h);
                if (!count_for_client(*c, h)) return;
            }
            c->set_deadline(body_deadline(*c, now));
        }
        if (ended || c->past_deadline(now)) {
            // A head or body still coming at its deadline is told why it is dropped.
            if (((wait == Wait::Head && !c->in.empty()) || wait == Wait::Body) &&
                c->past_deadline(now)) {
                const std::string reply = timeout_envelope(*c, wait);
                ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close_conn(c);
            return;
        }
        if (wait == Wait::Linger || wait == Wait::Body) {
            park(c);
            return;
        }
        drop_leading_blank_lines(c->in);
        if (wait == Wait::Idle) {
            if (c->in.empty()) {
                park(c);
                return;
            }
            c->wait.store(Wait::Head);
            c->set_deadline(now + opt.head_timeout);
            c->scanned = 0;
        }
        auto end = find_head_end(c->in, c->scanned);
        if (end != npos && end <= opt.max_head_size) {
            c->head_len = end;
            if (ready_or_gather(c)) dispatch(c);
            return;
        }
        c->scanned = c->in.size() >= 2 ? c->in.size() - 2 : 0;
        if (end != npos || c->in.size() > opt.max_head_size) {
            // Without a line end the request line alone is too long.
            std::string reply = refusal(c->in.find('\n') == npos ? 414 : 431);
            ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            linger(c);
            return;
        }
        park(c);
    }

    // The handler took the socket: the server forgets the connection without closing it.
    void hand_over(Conn* c) {
        release_body(*c);
        auto take = std::move(c->take_over);
        const int fd = c->fd;
        std::string rest = std::move(c->in);
        {
            std::lock_guard lock(all_mu);
            all.erase(c);
        }
        open.fetch_sub(1, std::memory_order_relaxed);
        delete c;
        take(fd, std::move(rest));
    }

    // Closes the connection after its reply, reading and dropping its input meanwhile so that
    // the reply is not cut off by a reset: for a moment, or while the rest of a refused body
    // (`drain_left` bytes) comes, for as long as a body's grace period.
    void linger(Conn* c) {
        ::shutdown(c->fd, SHUT_WR);
        c->in.clear();
        park(c, Wait::Linger,
             Clock::now() + (c->drain_left > 0 ? std::max(kLinger, opt.body_timeout) : kLinger));
    }

    // Answers the requests of a connection while complete requests are at hand; `overdue`:
    // the first one waited too long for a worker; `lane`: the lane whose bound this worker
    // counts in, and `owner` whose turn in it the worker serves (the owner whose turn it holds
    // when it returns).
    void serve(Conn* c, bool overdue, Lane lane, std::string& owner) {
        // Work the handler hands on (the database's turn to write) is taken in the same turns.
        util::set_current_owner(owner);
        while (true) {
            Outcome outcome;
            try {
                outcome = serve_one(*c, overdue);
                overdue = false;
                release_body(*c);
            } catch (const std::exception& e) {
                QV_ERROR(std::string("HTTP request failed: ") + e.what());
                outcome = Outcome::Close;
            }
            leave_runs_lane(*c);
            c->turn_refused = false;
            if (outcome == Outcome::Close || (outcome == Outcome::KeepAlive && stopping.load())) {
                close_conn(c);
                return;
            }
            if (outcome == Outcome::Linger) {
                linger(c);
                return;
            }
            if (outcome == Outcome::HandOver) {
                hand_over(c);
                return;
            }
            drop_leading_blank_lines(c->in);
            // A connection of a bounded lane whose next requests others wait for, or whose owner
            // holds more than its share, goes back to the end of the line rather than keep its
            // turn.
            const bool yield_turn = lane != Reads && turn_wanted(lane, owner);
            if (c->in.empty() && !yield_turn && !await_next_request(*c)) {
                close_conn(c);
                return;
            }
            auto end = find_head_end(c->in, 0);
            if (end != npos && end > opt.max_head_size) {
                send_all(c->fd, refusal(431), opt.send_timeout);
                linger(c);
                return;
            }
            if (end == npos) {
                if (c->in.empty())
                    park(c, Wait::Idle, Clock::now() + opt.idle_timeout);
                else
                    park(c, Wait::Head, Clock::now() + opt.head_timeout);
                return;
            }
            c->head_len = end;
            if (!ready_or_gather(c)) return;
            // A request of another lane (a write after reads, or a read after writes), or of
            // another owner, takes its turn in its own lane, so the bounds and turns hold.
            // The owner is read once (its token checked once) and handed on.
            // A request of another owner when no one waits for the lane takes its turn here, as
            // it would at once through the line.
            const bool same_lane = lane_of(c->in) == lane;
            std::optional<std::string> next_owner;
            if (!yield_turn && same_lane && lanes[lane].by_owner) next_owner = owner_of(*c);
            // A next run is checked for admission as it joins the lane again.
            const bool admitted_first = lane == Runs && opt.run_admission.enter;
            if (next_owner && *next_owner != owner && !yield_turn && !admitted_first &&
                pass_turn(lane, owner, *next_owner)) {
                owner = std::move(*next_owner);
                util::set_current_owner(owner);
                continue;
            }
            if (yield_turn || !same_lane || admitted_first ||
                (next_owner && *next_owner != owner)) {
                dispatch(c, std::move(next_owner));
                return;
            }
        }
    }

    // Hands the turn a worker holds in `lane` from `owner` to `next`, whose request on the same
    // connection follows: only when no request waits for the lane and `next` holds fewer than
    // its share, so that it is the turn `next` would be given through the line at once.
    bool pass_turn(Lane lane, const std::string& owner, const std::string& next) {
        std::lock_guard lock(queue_mu);
        LaneQueue& q = lanes[lane];
        if (!q.empty() || q.turns.held(next) >= q.turns.share()) return false;
        q.turns.release(owner);
        q.turns.hold(next);
        return true;
    }

    // A client that sends its next request at once is served by the same worker, as long as
    // enough workers are left for everyone else: waiting here for a moment costs far less than
    // a trip through the epoll set. False when the connection ended.
    bool await_next_request(Conn& c) {
        if (sticky.fetch_add(1) >= max_sticky) {
            sticky.fetch_sub(1);
            return true;
        }
        bool ready = wait_fd(c.fd, POLLIN, kStickyWait);
        sticky.fetch_sub(1);
        if (!ready) return true;
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    // The reply to a body that could not be read: 413 naming the limit, 400 for a malformed
    // one, else the status as an HTTP error.
    static Response body_failure_reply(const Request& req, int status, std::int64_t limit) {
        i18n::RequestLanguageScope language(req.headers.value("Accept-Language"));
        if (status == 413)
            return error_response(
                i18n::translate("request_body_too_large", size_limit_values(limit)), 413,
                std::string("http_error"));
        if (status == 400) return error_response("bad_request", 400, std::string("bad_request"));
        return error_response("http_error", status, std::string("http_error"));
    }

    // The answer to a request that waited too long for a worker.
    Response busy_reply(const Request& req) const {
        i18n::RequestLanguageScope language(req.headers.value("Accept-Language"));
        Response r = error_response(
            i18n::translate("server_busy_try_again_later", json::array({opt.retry_after_seconds})),
            503, std::string("service_unavailable"));
        r.set_header("Retry-After", std::to_string(opt.retry_after_seconds));
        return r;
    }

    Outcome serve_one(Conn& c, bool overdue) {
        // Files held for the reply are closed once it has ended, on every way out of here.
        struct ReplyFiles {
            ~ReplyFiles() { close_reply_files(); }
        } reply_files;
        Head h;
        int refused = parse_head(std::string_view(c.in).substr(0, c.head_len), h);
        c.in.erase(0, c.head_len);
        if (refused) {
            send_all(c.fd, refusal(refused), opt.send_timeout);
            return Outcome::Linger;
        }

        // A chunked body gathered whole counts by the size of its data, as a body with a length
        // does; one in a spill file is first written there as its data alone, so that it is read
        // and parsed from the file as such a body is, never copied into one text.
        std::int64_t chunked_length = -1;
        if (h.chunked && c.body_whole) {
            if (c.spill_fd >= 0) {
                if (const int failed = unchunk_spill(c, h)) {
                    send_all(c.fd,
                             failed == 507   ? envelope_reply(h, 507, "storage_full", json::array(),
                                                              "insufficient_storage", std::nullopt)
                             : failed == 413 ? too_large_envelope(h, c.body_limit)
                                             : refusal(failed),
                             opt.send_timeout);
                    return Outcome::Linger;
                }
                h.chunked = false;
                h.content_length = c.spilled;
            } else {
                chunked_length = c.chunks.total;
            }
        }

        Request req;
        req.method = std::move(h.method);
        auto q = h.target.find('?');
        std::string raw_path = h.target.substr(0, q);
        try {
            Poco::URI::decode(raw_path, req.path);
        } catch (...) {
            req.path = raw_path;
        }
        if (q != npos) {
            req.query_string = h.target.substr(q + 1);
            req.query = parse_query(req.query_string);
        }
        req.headers.items = std::move(h.headers);
        req.peer_address = c.peer;
        req.turn_refused = c.turn_refused;
        // Without a length or chunked coding there is no body.
        const bool has_body = h.chunked || h.content_length > 0;
        // The stream is made only for a request with a length or chunked coding (a stream's
        // locale is shared by all threads and costs to copy).
        std::optional<BodyReader> reader;
        std::optional<std::istream> body;
        if (h.chunked || h.content_length >= 0) {
            reader.emplace(c, h, c.body_limit);
            body.emplace(&*reader);
            body->exceptions(
                std::ios::badbit);  // a failed read fails the request, not a short body
            req.body_stream = &*body;
        }
        req.content_length = chunked_length >= 0 ? chunked_length : h.content_length;
        req.max_content_length = c.body_limit;
        // A body gathered whole into its spill file is read from there.
        if (c.spill_fd >= 0 && !h.chunked && c.spilled == h.content_length)
            req.body_file = c.spill_fd;

        Response resp;
        try {
            resp = overdue ? busy_reply(req) : handler(req);
        } catch (const std::exception& e) {
            QV_ERROR(std::string("HTTP handler failed: ") + e.what());
            resp = Response{};
            resp.status = 500;
        }
        // The run is over before its caller hears of it, who may then ask for the next one.
        leave_runs_lane(c);

        if (reader && reader->failed() && resp.status < 400) {
            // The handler went on without the body it could not read (a lenient read takes the
            // failure for no body): the reply tells the failure instead.
            resp = body_failure_reply(req, reader->failure(), c.body_limit);
        }

        if (resp.take_over && (!has_body || reader->finished())) {
            c.take_over = std::move(resp.take_over);
            return Outcome::HandOver;
        }

        bool keep = h.keep_alive;
        bool clean = true;  // the request was read whole
        if (reader && reader->failed()) {
            keep = false;
            clean = false;
        } else if (has_body && !reader->finished()) {
            // An unread body must not be taken for the next request. A gathered one is dropped;
            // one that was not (over the limit, or refused as it came) ends the connection.
            if (!c.body_whole || !reader->drain()) {
                keep = false;
                clean = false;
            }
            // A body refused before it was gathered is still coming: what the client sends of
            // it is dropped while the connection closes, so that it reads the reply.
            if (!c.body_whole)
                c.drain_left = h.chunked ? kMaxDrained : std::min(h.content_length, kMaxDrained);
        }
        if (auto conn = resp.header("Connection"))
            for_each_token(*conn, [&](std::string_view t) {
                if (iequals(t, "close")) keep = false;
            });

        // The body is done with: its memory, file and place in its client's bound are free
        // before the client hears the reply (and may send the next one).
        release_body(c);
        if (!write_reply(c, req, resp, keep, h.minor)) return Outcome::Close;
        if (keep) return Outcome::KeepAlive;
        return clean && c.in.empty() ? Outcome::Close : Outcome::Linger;
    }

    // Rewrites the chunked body whose framing and data fill the spill file (and the buffer after
    // it) as its data alone, in the same file: each byte moves to an offset no later than the one
    // it was read from, so nothing is overwritten before it is read. What follows the body stays
    // in the buffer. 0 when done, else the status that answers the failure: 400 for framing the
    // reader refuses, 507 when the file system is full, 500 for another failure to write.
    int unchunk_spill(Conn& c, const Head& h) {
        std::int64_t at = 0;
        {
            BodyReader reader(c, h, c.body_limit);
            std::vector<char> buf(1 << 16);
            try {
                while (true) {
                    const auto n =
                        reader.sgetn(buf.data(), static_cast<std::streamsize>(buf.size()));
                    if (n <= 0) break;
                    for (std::streamsize put = 0; put < n;) {
                        const ssize_t w = ::pwrite(c.spill_fd, buf.data() + put,
                                                   static_cast<std::size_t>(n - put),
                                                   static_cast<off_t>(at + put));
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) return w < 0 && util::is_storage_full_errno(errno) ? 507 : 500;
                        put += w;
                    }
                    at += n;
                }
            } catch (const HttpError& e) {
                return e.status();
            }
            if (!reader.finished() || reader.failed()) return 400;
        }
        if (::ftruncate(c.spill_fd, static_cast<off_t>(at)) != 0) return 500;
        c.spilled = at;
        return 0;
    }

    bool write_reply(Conn& c, const Request& req, const Response& resp, bool keep, int minor) {
        int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
        const bool no_body = status < 200 || status == 204 || status == 304;
        const bool head = req.method == "HEAD";

        int file = -1;
        std::int64_t file_start = 0;
        std::int64_t length = static_cast<std::int64_t>(resp.body.size());
        if (!resp.file_path.empty()) {
            file = ::open(resp.file_path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
                // A byte range of the file, clamped to what the file holds now.
                file_start = std::clamp<std::int64_t>(resp.file_offset, 0, st.st_size);
                length = st.st_size - file_start;
                if (resp.file_length >= 0) length = std::min(length, resp.file_length);
            } else {
                if (file >= 0) ::close(file);
                file = -1;
                status = 404;
                length = 0;
            }
        }
        struct FileCloser {
            int fd;
            ~FileCloser() {
                if (fd >= 0) ::close(fd);
            }
        } closer{file};

        std::string out;
        out.reserve(256 + resp.headers.size() * 64);
        append_status_line(out, status);
        if (!resp.content_type.empty()) {
            out += "Content-Type: ";
            append_header_text(out, resp.content_type);
            out += "\r\n";
        }
        for (const auto& [name, value] : resp.headers) {
            if (skipped_reply_header(name) ||
                (iequals(name, "Content-Type") && !resp.content_type.empty()))
                continue;
            append_header_text(out, name);
            out += ": ";
            append_header_text(out, value);
            out += "\r\n";
        }
        if (!no_body) {
            out += "Content-Length: ";
            out += std::to_string(length);
            out += "\r\n";
        }
        if (!keep)
            out += "Connection: close\r\n";
        else if (minor == 0)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";

        const bool send_body = !no_body && !head && length > 0;
        if (file >= 0 && send_body) {
            if (!send_all(c.fd, out, opt.send_timeout)) return false;
            off_t offset = file_start;
            const off_t end = file_start + length;
            while (offset < end) {
                ssize_t n =
                    ::sendfile(c.fd, file, &offset, static_cast<std::size_t>(end - offset));
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                    wait_fd(c.fd, POLLOUT, opt.send_timeout))
                    continue;
                return false;  // failed, timed out, or the file shrank under the promised length
            }
            return true;
        }
        iovec iov[2] = {{out.data(), out.size()},
                        {const_cast<char*>(resp.body.data()), send_body ? resp.body.size() : 0}};
        return send_all(c.fd, iov, 2, opt.send_timeout);
    }
};

Server::Server(std::function<Response(Request&)> handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.handler = std::move(handler);
    s.opt = std::move(options);
    if (s.opt.max_threads < 1) s.opt.max_threads = 1;
    if (s.opt.io_threads < 1) s.opt.io_threads = 1;
    s.spill_dir = s.opt.spill_dir;
    if (s.spill_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        s.spill_dir = tmp && *tmp ? tmp : "/tmp";
    }
    s.max_sticky = s.opt.max_threads - std::max(2, s.opt.max_threads / 4);
    s.lanes[Impl::Writes].max = s.opt.max_writing > 0
                                    ? std::min(s.opt.max_writing, s.opt.max_threads)
                                    : std::max(1, s.opt.max_threads / 4);
    s.lanes[Impl::Runs].max = s.opt.max_running > 0 ? std::min(s.opt.max_running, s.opt.max_threads)
                                                    : std::max(1, s.opt.max_threads / 4);
    for (auto lane : {Impl::Writes, Impl::Runs}) {
        Impl::LaneQueue& q = s.lanes[lane];
        q.by_owner = true;
        q.turns.set_share(s.opt.max_per_owner > 0
                              ? static_cast<std::size_t>(std::min(s.opt.max_per_owner, q.max))
                              : static_cast<std::size_t>(std::max(1, q.max / 2)));
    }
    const int cores = static_cast<int>(util::core_count());
    s.lanes[Impl::Paced].max = s.opt.max_paced > 0
                                   ? std::min(s.opt.max_paced, s.opt.max_threads)
                                   : std::clamp(cores - 1, 1, s.opt.max_threads);
    auto shortest = std::min(s.opt.head_timeout, s.opt.idle_timeout);
    s.tick = std::clamp<milliseconds>(shortest / 4, milliseconds(10), milliseconds(250));

    // Room for the connection cap within the process's file limit, raised towards its hard
    // limit when that is needed.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        rlim_t want = static_cast<rlim_t>(s.opt.max_connections) + kFileReserve;
        if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
            rlimit raised = lim;
            raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        s.max_conns = s.opt.max_connections;
        if (lim.rlim_cur != RLIM_INFINITY)
            s.max_conns = std::min<long long>(s.max_conns,
                                              static_cast<long long>(lim.rlim_cur) - kFileReserve);
        s.max_conns = std::max(s.max_conns, 16);
    } else {
        s.max_conns = s.opt.max_connections;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port_text = std::to_string(s.opt.port);
    int rc = ::getaddrinfo(s.opt.host.empty() ? nullptr : s.opt.host.c_str(), port_text.c_str(),
                           &hints, &found);
    if (rc != 0)
        throw std::runtime_error("cannot resolve " + s.opt.host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
    s.listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0)
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.listen_fd, found->ai_addr, found->ai_addrlen) != 0 ||
        ::listen(s.listen_fd, 1024) != 0) {
        std::string err = std::strerror(errno);
        ::close(s.listen_fd);
        throw std::runtime_error("cannot listen on " + s.opt.host + ":" + port_text + ": " + err);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port);

    s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    s.spill_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epoll_fd < 0 || s.spill_epoll_fd < 0 || s.wake_fd < 0) {
        std::string err = std::strerror(errno);
        ::close(s.listen_fd);
        if (s.epoll_fd >= 0) ::close(s.epoll_fd);
        if (s.spill_epoll_fd >= 0) ::close(s.spill_epoll_fd);
        if (s.wake_fd >= 0) ::close(s.wake_fd);
        throw std::runtime_error("cannot set up the HTTP server: " + err);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &s.listen_tag;
    ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listen_fd, &ev);
    ev.events = EPOLLIN;
    ev.data.ptr = &s.wake_tag;
    ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
    ::epoll_ctl(s.spill_epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
}

Server::~Server() {
    stop();
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    ::close(impl_->epoll_fd);
    ::close(impl_->spill_epoll_fd);
    ::close(impl_->wake_fd);
}

void Server::start() {
    Impl& s = *impl_;
    if (s.started || s.stopped) return;
    s.started = true;
    for (int i = 0; i < s.opt.io_threads; ++i)
        s.io.push_back(util::start_named_thread("http-io-" + std::to_string(i),
                                                [&s] { s.io_loop(s.epoll_fd); }));
    for (int i = 0; i < std::max(1, s.opt.spill_threads); ++i)
        s.spillers.push_back(util::start_named_thread("http-spill-" + std::to_string(i),
                                                      [&s] { s.io_loop(s.spill_epoll_fd); }));
    for (int i = 0; i < s.opt.max_threads; ++i)
        s.workers.push_back(
            util::start_named_thread("http-" + std::to_string(i), [&s] { s.worker_loop(); }));
    s.sweeper = util::start_named_thread("http-sweeper", [&s] { s.sweep_loop(); });
}

void Server::stop() {
    Impl& s = *impl_;
    if (s.stopped) return;
    s.stopped = true;
    if (s.started) {
        {
            std::lock_guard lock(s.sweep_mu);
            s.stopping = true;
        }
        s.sweep_cv.notify_all();
        s.sweeper.join();
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(s.wake_fd, &one, sizeof one);
        for (auto& t : s.io) t.join();
        s.io.clear();
        for (auto& t : s.spillers) t.join();
        s.spillers.clear();
        {
            // Workers blocked on a body read see the end of the input; replies already being
            // written go out within the send time-out.
            std::lock_guard lock(s.all_mu);
            for (Conn* c : s.all) ::shutdown(c->fd, SHUT_RD);
        }
        { std::lock_guard lock(s.queue_mu); }
        s.queue_cv.notify_all();
        for (auto& t : s.workers) t.join();
        s.workers.clear();
    }
    s.stopping = true;
    ::close(s.listen_fd);
    s.listen_fd = -1;
    // What is left is parked.
    std::vector<Conn*> left(s.all.begin(), s.all.end());
    for (Conn* c : left) s.close_conn(c);
}

int Server::port() const {
    return impl_->port;
}

}  // namespace quorvel::web
