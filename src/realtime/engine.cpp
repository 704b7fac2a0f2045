/*
 * Runs a Socket.IO server over Engine.IO 4, with long polling and WebSocket as transports, and can
 * link several processes through a Redis channel. Requests enter through handle(), which answers
 * at once or hands the raw fd to one epoll thread that owns waiting polls, WebSockets and timers.
 * Client packets are parsed on the thread that received them, then queued per connection, so
 * workers run one connection's handlers in order. An emit is encoded once, posted to the I/O
 * thread for the room's local members and published for the other processes. Handlers are read
 * without a lock, so they must be registered before start().
 */
#include "realtime/engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "cache/redis.h"
#include "cache/subscriber_wire.h"
#include "realtime/websocket.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/thread.h"

namespace quorvel::realtime {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex g_server_mutex;
std::shared_ptr<SocketIOServer> g_server;

// Longest wait of the I/O loop and the smallest gap between two runs of tick(), so pings and
// deadlines can fire about this much late.
constexpr milliseconds kTick{50};
constexpr milliseconds kWriteDeadline{10000};  // a poll reply the client does not take
constexpr milliseconds kClosingGrace{5000};    // a polling client's last poll after a close

// A packet ready to go out: its Engine.IO text (polling) and the WebSocket frame of that text.
struct Outgoing {
    std::string text;
    std::string frame;
};
using OutPtr = std::shared_ptr<const Outgoing>;

// Encodes a packet for both transports at once, so one immutable object can be shared by the
// queues of a whole room, whichever transport each member uses. The frame is built first because
// the text is moved away afterwards.
OutPtr make_out(std::string text) {
    auto o = std::make_shared<Outgoing>();
    o->frame = ws::frame(ws::kText, text);
    o->text = std::move(text);
    return o;
}

// "42" followed by the event and its argument.
std::string event_packet(const std::string& event, const std::optional<json>& data) {
    // "4" is an Engine.IO message and "2" a Socket.IO event: event "move" with {"x":1} gives
    // 42["move",{"x":1}]. Without data the array holds just the name, while a JSON null is sent as
    // a real null argument.
    json args = json::array({event});
    if (data) args.push_back(*data);
    return "42" + web::dump_json(args);
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Looks for a token in a comma-separated header value, ignoring case and the blanks around items.
// With "keep-alive, WebSocket" and "websocket", the first pass rejects "keep-alive", the second
// trims the space and matches.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

web::Response engine_error(int code, const std::string& message, int status = 400) {
    web::Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = web::dump_json(json{{"code", code}, {"message", message}});
    r.set_header("Access-Control-Allow-Origin", "*");
    return r;
}

web::Response poll_reply(std::string body, const char* type = "text/plain; charset=UTF-8") {
    web::Response r;
    r.status = 200;
    r.content_type = type;
    r.body = std::move(body);
    r.set_header("Access-Control-Allow-Origin", "*");
    return r;
}

// Builds a whole HTTP response by hand, since a poll that waited has left the HTTP server and its
// fd now belongs to the I/O thread. "Connection: close" matches write_and_close(), which closes
// the fd after the reply.
std::string poll_reply_bytes(const std::string& body) {
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

// Encodes 16 random bytes as 22 URL-friendly characters, six bits at a time. 128 bits give 21 full
// characters and leave 2 bits. Throws when OpenSSL has no randomness to give, rather than
// returning a predictable id.
std::string random_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        // Between bytes at most 5 bits are left over, so at most 13 bits of acc matter here. Older
        // bits shift out of the top or are masked off by 0x3F.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    // The last 2 bits are shifted left by 4 to fill a six-bit group.
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

std::shared_ptr<SocketIOServer> socketio() {
    std::lock_guard lock(g_server_mutex);
    return g_server;
}

// Replaces the process-wide server and stops the one it displaces. The old pointer is moved out
// under the lock but stopped after it is released: stop() joins worker threads, and a handler
// there that calls socketio() would otherwise wait for this mutex forever.
void set_socketio(std::shared_ptr<SocketIOServer> server) {
    std::shared_ptr<SocketIOServer> old;
    {
        std::lock_guard lock(g_server_mutex);
        old = std::move(g_server);
        g_server = std::move(server);
    }
    // Setting the same server again must not stop it, hence the comparison with the one now
    // installed.
    if (old && old != socketio()) old->stop();
}

// ---------------------------------------------------------------- connections

namespace {

enum class Transport { Polling, WebSocket };

// One client session, which outlives single polls and may change from polling to WebSocket. Except
// for the identity, which is set once before the connection is shared, the state up to
// `sio_connected` is guarded by `mu`; `rooms` and the task queue have other locks. Code that needs
// the server's rooms lock as well must not take it while holding `mu`, because deliver() takes
// them in the opposite order.
struct Conn final : Socket {
    std::string eid;  // the Engine.IO session id
    std::mutex mu;
    Transport transport = Transport::Polling;
    // Goes from false to true once, in close_conn(). After that send_locked() drops new packets.
    bool closed = false;
    bool closing = false;  // polling: the last packets wait for the client's next poll
    Clock::time_point closing_since{};
    // A close command is already on its way to the I/O thread, so repeated send failures do not
    // post more of them.
    bool close_posted = false;

    // Polling.
    std::deque<OutPtr> poll_queue;
    int poll_fd = -1;  // a poll waiting for packets (owned by the I/O thread's endpoint)
    // A flush_poll() command is pending. It keeps a burst of packets to one waiting poll from
    // posting one command per packet.
    bool flush_posted = false;

    // WebSocket (also the probe of an upgrade while `transport` is still Polling).
    int ws_fd = -1;
    std::deque<OutPtr> ws_queue;
    std::size_t ws_offset = 0;  // bytes of the first queued frame already written
    // EPOLLOUT has been asked for and flush_ws() has not yet emptied the queue; further packets
    // just join the queue.
    bool want_out = false;

    // Pings (I/O thread, under `mu`).
    Clock::time_point next_ping{};
    // The maximum value means that no ping is outstanding. Otherwise it is the time by which the
    // client's pong must arrive.
    Clock::time_point pong_deadline = Clock::time_point::max();

    // Socket.IO.
    bool sio_connected = false;
    std::set<std::string> rooms;  // guarded by the server's rooms lock

    // Events of this connection, run one at a time by the workers.
    std::mutex task_mu;
    std::deque<std::function<void()>> tasks;
    // True while the connection is in the ready list or held by a worker. It keeps two workers
    // from running events of the same connection at once.
    bool task_running = false;

    void set_identity(std::string e, std::string s, std::string token, std::string auth) {
        eid = std::move(e);
        sid_ = std::move(s);
        query_token_ = std::move(token);
        authorization_ = std::move(auth);
    }
};
using ConnPtr = std::shared_ptr<Conn>;

// The packets queued for a polling connection as one poll reply body (joined by the record
// separator), the queue emptied (the caller holds the connection's lock). The body of a closed
// connection ends with the close packet "1".
struct PollBody {
    std::string text;
    bool queued_close = false;  // the queue itself held the close packet
};
// For example, a queue of "2" and 42["a"] becomes both texts with one 0x1E byte between them; if
// the connection is closed, another 0x1E and "1" follow. `queued_close` tells the caller that the
// close packet came from the queue, so it is not added twice.
PollBody drain_poll_queue(Conn& c) {
    PollBody out;
    for (auto& item : c.poll_queue) {
        if (!out.text.empty()) out.text.push_back('\x1e');
        out.text += item->text;
        if (item->text == "1") out.queued_close = true;
    }
    c.poll_queue.clear();
    if (c.closed && !out.queued_close) {
        if (!out.text.empty()) out.text.push_back('\x1e');
        out.text += "1";
    }
    return out;
}

// What an fd of the epoll set is.
struct Endpoint {
    // The kind decides how io_loop() treats readiness: WebSocket fds are read and written,
    // PollWait fds are watched for the client going away, and Writer fds just finish sending a
    // reply.
    enum Kind { WebSocket, PollWait, Writer } kind = WebSocket;
    ConnPtr conn;
    // WebSocket input.
    std::string in;
    std::unique_ptr<ws::Reader> reader;
    // Writer: the bytes of a reply, then the fd is closed.
    std::string out;
    std::size_t written = 0;
    // Used for Writer entries: tick() drops the fd once this time has passed, so a client that
    // stops reading cannot hold it open.
    Clock::time_point deadline{};
};

}  // namespace

// Holds the server's state by owner. `endpoints` belongs to the I/O thread and has no lock, which
// is why code on other threads must go through post() to touch an fd's registration. Connections,
// rooms, commands, ready work and the outbox each have their own mutex because several threads
// share them.
struct SocketIOServer::Impl {
    SocketIOServer* self = nullptr;
    EngineSettings s;
    std::string origin;

    // Connections by Engine.IO id.
    mutable std::mutex conns_mu;
    std::unordered_map<std::string, ConnPtr> conns;

    // Rooms: name -> members by Socket.IO id.
    mutable std::shared_mutex rooms_mu;
    // Membership is kept twice, here and in Conn::rooms, so a closing connection can find its
    // rooms without scanning them all. Both sides change together under `rooms_mu`, and a room
    // that becomes empty is erased.
    std::unordered_map<std::string, std::unordered_map<std::string, ConnPtr>> rooms;

    // Handlers (set before start).
    ConnectHandler connect_handler;
    SocketHandler connected_handler;
    SocketHandler disconnect_handler;
    // Queued events keep pointers to these entries, so the map must stay unchanged while the
    // server runs.
    std::unordered_map<std::string, EventHandler> handlers;

    // The I/O thread.
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread io_thread;
    std::mutex cmd_mu;
    std::vector<std::function<void()>> commands;
    std::unordered_map<int, Endpoint> endpoints;  // I/O thread only
    std::atomic<bool> stopping{false};

    // Workers.
    std::vector<std::thread> workers;
    std::mutex work_mu;
    std::condition_variable work_cv;
    // Connections with work, not single tasks: the worker that takes one runs its tasks until none
    // are left.
    std::deque<ConnPtr> ready;
    bool workers_stop = false;

    // Message queue: emits wait here for the publishing thread, so an emit never waits on Redis.
    std::shared_ptr<cache::RedisClient> publisher;
    std::thread publish_thread;
    std::mutex publish_mu;
    std::condition_variable publish_cv;
    std::deque<std::string> outbox;
    bool publish_stop = false;
    // Bounds memory while Redis is slow or down. Once the outbox is full, new emits still reach
    // local members but are not published.
    static constexpr std::size_t kMaxOutbox = 10000;
    std::thread pubsub_thread;
    // The subscriber's socket, or -1. It is atomic because stop() reads it from another thread to
    // break the blocking read.
    std::atomic<int> pubsub_fd{-1};

    // ------------------------------------------------ commands to the I/O thread

    // The I/O thread drains the wake-up before it takes the commands, so only the command that
    // finds the list empty needs to wake it.
    void post(std::function<void()> fn) {
        bool wake;
        {
            std::lock_guard lock(cmd_mu);
            wake = commands.empty();
            commands.push_back(std::move(fn));
        }
        if (!wake) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    void run_commands() {
        std::uint64_t v;
        // Must come before the swap. If the eventfd were read after it, a command posted in
        // between would find the list empty and write its wake-up, this read would swallow it, and
        // later posts would see a non-empty list and not wake the thread either.
        while (::read(wake_fd, &v, sizeof v) > 0) {
        }
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard lock(cmd_mu);
            // The commands run outside the lock, since many of them post further commands, which
            // would deadlock on `cmd_mu`. Those run in a later round.
            todo.swap(commands);
        }
        for (auto& fn : todo) {
            // A command that throws must not take the rest of the batch, or the I/O thread, down
            // with it.
            try {
                fn();
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[SocketIO] I/O task failed: ") + e.what());
            }
        }
    }

    void add_fd(int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    void mod_fd(int fd, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
    // Erasing the endpoint destroys the Endpoint object, so a caller's reference to it is dead
    // after this call. The entry goes before the fd is closed because the kernel may hand the same
    // number to a new socket at once.
    void drop_fd(int fd) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        endpoints.erase(fd);
        ::close(fd);
    }

    // A reply written in the background, then the fd closed (I/O thread).
    void write_and_close(int fd, std::string bytes) {
        // Most replies fit the socket buffer and end here without touching epoll. A partial write,
        // or a full buffer, turns the fd into a Writer endpoint that continues from the bytes
        // already taken. The caller must have removed any earlier epoll registration of the fd.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(bytes.size()) ||
            (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            return;
        }
        Endpoint e;
        e.kind = Endpoint::Writer;
        e.out = std::move(bytes);
        e.written = n > 0 ? static_cast<std::size_t>(n) : 0;
        e.deadline = Clock::now() + kWriteDeadline;
        endpoints[fd] = std::move(e);
        add_fd(fd, EPOLLOUT);
    }

    // Continues a reply at `written` until the socket is full again, everything is out or an error
    // occurs. In the last two cases the fd is closed, which also destroys `e`.
    void on_writable_writer(int fd, Endpoint& e) {
        while (e.written < e.out.size()) {
            ssize_t n = ::send(fd, e.out.data() + e.written, e.out.size() - e.written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                e.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;
        }
        ::shutdown(fd, SHUT_WR);
        drop_fd(fd);
    }

    // ------------------------------------------------ sending

    // Queues or writes one packet to a connection; `c.mu` held.
    void send_locked(const ConnPtr& c, const OutPtr& item) {
        // A polling connection in its closing phase takes nothing more, so the close packet stays
        // the last one its client receives.
        if (c->closed || c->closing) return;
        if (c->transport == Transport::WebSocket) {
            // With nothing queued, the calling thread writes straight to the socket and saves a
            // trip to the I/O thread. Once something is queued, later packets have to line up
            // behind it, or they would overtake it or land in the middle of a half-written frame.
            if (c->ws_queue.empty()) {
                ssize_t n = ::send(c->ws_fd, item->frame.data(), item->frame.size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n == static_cast<ssize_t>(item->frame.size())) return;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    // Closing is only requested here: close_conn() takes `mu`, which is held now,
                    // and changes the I/O thread's endpoints.
                    request_close_locked(c);
                    return;
                }
                // Remembers how much of the frame went out. If 400 of 1000 bytes were taken, the
                // frame is queued whole and flush_ws() resumes at byte 400.
                c->ws_offset = n > 0 ? static_cast<std::size_t>(n) : 0;
            } else if (c->ws_queue.size() >= s.max_queue) {
                QV_WARNING("[SocketIO] send queue full, closing connection " + c->sid());
                request_close_locked(c);
                return;
            }
            c->ws_queue.push_back(item);
            if (!c->want_out) {
                c->want_out = true;
                post([this, c] { arm_out(c); });
            }
            return;
        }
        if (c->poll_queue.size() >= s.max_queue) {
            QV_WARNING("[SocketIO] send queue full, closing connection " + c->sid());
            request_close_locked(c);
            return;
        }
        c->poll_queue.push_back(item);
        // Without a waiting poll the packet just stays queued; the client's next GET takes it in
        // handle() or flush_poll().
        if (c->poll_fd >= 0 && !c->flush_posted) {
            c->flush_posted = true;
            post([this, c] { flush_poll(c); });
        }
    }

    void send(const ConnPtr& c, const OutPtr& item) {
        std::lock_guard lock(c->mu);
        send_locked(c, item);
    }

    // Writes a direct WebSocket frame outside the packet queue order (probe answers, pongs);
    // `c.mu` held, the frame is small.
    void send_ws_raw_locked(const ConnPtr& c, const std::string& frame) {
        if (c->ws_fd < 0) return;
        // Needed beside send_locked() because during an upgrade probe the transport is still
        // Polling, and a normal send would put the packet in the poll queue. A frame already
        // queued may be half written, so even this one must then wait its turn.
        if (c->ws_queue.empty()) {
            ssize_t n = ::send(c->ws_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == static_cast<ssize_t>(frame.size())) return;
            c->ws_offset = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        // The text stays empty because this entry is meant for the WebSocket queue, where just the
        // frame is written.
        c->ws_queue.push_back(std::make_shared<Outgoing>(Outgoing{"", frame}));
        if (!c->want_out) {
            c->want_out = true;
            post([this, c] { arm_out(c); });
        }
    }

    void arm_out(const ConnPtr& c) {
        std::lock_guard lock(c->mu);
        if (c->closed || c->ws_fd < 0) return;
        // The command may run after the fd was dropped, so both the connection's fd and its
        // endpoint are checked before the registration is changed.
        if (!endpoints.count(c->ws_fd)) return;
        mod_fd(c->ws_fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
    }

    // Writes what the queue holds (I/O thread, on EPOLLOUT).
    void flush_ws(const ConnPtr& c) {
        // Sends frames in order until the queue is empty or the socket is full. `mu` is held
        // throughout, so no sender can see an empty queue while a frame is still partly written.
        std::lock_guard lock(c->mu);
        if (c->closed || c->ws_fd < 0) return;
        while (!c->ws_queue.empty()) {
            const std::string& f = c->ws_queue.front()->frame;
            ssize_t n = ::send(c->ws_fd, f.data() + c->ws_offset, f.size() - c->ws_offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c->ws_offset += static_cast<std::size_t>(n);
                if (c->ws_offset == f.size()) {
                    c->ws_queue.pop_front();
                    c->ws_offset = 0;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            request_close_locked(c);
            return;
        }
        // EPOLLOUT has to be switched off when nothing is left: epoll is level-triggered here and
        // a writable socket would otherwise wake the loop continuously.
        c->want_out = false;
        mod_fd(c->ws_fd, EPOLLIN | EPOLLRDHUP);
    }

    // Answers a waiting poll with the queued packets (I/O thread).
    void flush_poll(const ConnPtr& c) {
        std::unique_lock lock(c->mu);
        c->flush_posted = false;
        if (c->poll_fd < 0) return;
        // Keeps the poll waiting when there is nothing to say. A closed connection is the
        // exception, since its client still has to be told with "1".
        if (c->poll_queue.empty() && !c->closed) return;
        // The body always ends with the close packet once the connection is closed.
        const bool ends_closed = c->closed;
        PollBody drained = drain_poll_queue(*c);
        std::string body = std::move(drained.text);
        int fd = c->poll_fd;
        c->poll_fd = -1;
        // A closing session ends once its close packet is in the reply being sent. Until then it
        // stays in `conns`, so that the client's next poll can still find it.
        const bool finish = c->closing && (drained.queued_close || ends_closed);
        // The lock is released before finalize(), because close_conn() locks the same
        // non-recursive mutex.
        lock.unlock();
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        endpoints.erase(fd);
        write_and_close(fd, poll_reply_bytes(body));
        if (finish) finalize(c);
    }

    // ------------------------------------------------ closing

    void request_close_locked(const ConnPtr& c) {
        if (c->closed || c->close_posted) return;
        c->close_posted = true;
        post([this, c] { close_conn(c, "transport close"); });
    }

    // Ends a connection (I/O thread): its fds, its rooms, its session; then its disconnect
    // handler runs after the events it already had.
    void close_conn(const ConnPtr& c, const char* reason) {
        int ws_fd = -1, poll_fd = -1;
        bool was_connected = false;
        {
            std::lock_guard lock(c->mu);
            // Several causes can post a close for the same connection, such as a failed send and a
            // ping timeout. The first one does the work and the others return here.
            if (c->closed) return;
            c->closed = true;
            ws_fd = c->ws_fd;
            poll_fd = c->poll_fd;
            c->ws_fd = -1;
            c->poll_fd = -1;
            // Taken under the lock together with clearing the flag, so that a Socket.IO disconnect
            // from the client and this close cannot both submit the disconnect handler.
            was_connected = c->sio_connected;
            c->sio_connected = false;
            if (ws_fd >= 0) {
                // What is queued goes out if the socket takes it now, then the close frame.
                while (!c->ws_queue.empty()) {
                    const std::string& f = c->ws_queue.front()->frame;
                    ssize_t n = ::send(ws_fd, f.data() + c->ws_offset, f.size() - c->ws_offset,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                    // A partly accepted frame stays at the front of the queue, which suppresses
                    // the close frame below: its bytes would otherwise land inside the unfinished
                    // frame.
                    if (n != static_cast<ssize_t>(f.size() - c->ws_offset)) break;
                    c->ws_queue.pop_front();
                    c->ws_offset = 0;
                }
                if (c->ws_queue.empty()) {
                    std::string f = ws::close_frame(ws::kCloseNormal);
                    [[maybe_unused]] auto n =
                        ::send(ws_fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                c->ws_queue.clear();
            }
        }
        if (ws_fd >= 0) {
            ::shutdown(ws_fd, SHUT_RDWR);
            drop_fd(ws_fd);
        }
        if (poll_fd >= 0) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, poll_fd, nullptr);
            endpoints.erase(poll_fd);
            // A poll still waiting is answered with the close packet, so the client learns of the
            // end now instead of seeing a dropped request.
            write_and_close(poll_fd, poll_reply_bytes("1"));
        }
        {
            std::lock_guard lock(conns_mu);
            conns.erase(c->eid);
        }
        // Called with `mu` released, to keep the lock order rooms lock first, connection lock
        // second.
        leave_all_rooms(c);
        QV_DEBUG(std::string("[SocketIO] connection closed: ") + reason);
        if (was_connected) submit_disconnect(c);
    }

    void finalize(const ConnPtr& c) { close_conn(c, "server disconnect"); }

    // ------------------------------------------------ rooms

    void leave_all_rooms(const ConnPtr& c) {
        std::unique_lock lock(rooms_mu);
        for (const auto& room : c->rooms) {
            auto it = rooms.find(room);
            if (it == rooms.end()) continue;
            it->second.erase(c->sid());
            if (it->second.empty()) rooms.erase(it);
        }
        c->rooms.clear();
    }

    // Takes the matching members out of `room` (all of them when `user` is empty) and sends
    // each the packet; answers how many left.
    std::size_t evict_local(const std::string& room, const std::string& user, const OutPtr& item) {
        // Members are collected under the rooms lock and sent to after it is released. They are
        // out of the room before they get the packet, so a later deliver() to the room no longer
        // reaches them.
        std::vector<ConnPtr> out;
        {
            std::unique_lock lock(rooms_mu);
            auto it = rooms.find(room);
            if (it == rooms.end()) return 0;
            for (auto m = it->second.begin(); m != it->second.end();) {
                if (user.empty() || m->second->user_id() == user) {
                    m->second->rooms.erase(room);
                    out.push_back(m->second);
                    m = it->second.erase(m);
                } else {
                    ++m;
                }
            }
            if (it->second.empty()) rooms.erase(it);
        }
        if (item)
            for (const auto& c : out) send(c, item);
        return out.size();
    }

    void deliver(const std::string& room, const OutPtr& item, const std::string& skip) {
        // A shared lock lets deliveries run side by side while joins and leaves wait. Each send
        // takes the member's `mu` inside it but does not block on the network. `skip` is a
        // Socket.IO id; an empty one matches no member, since sids are random and not empty.
        std::shared_lock lock(rooms_mu);
        auto it = rooms.find(room);
        if (it == rooms.end()) return;
        for (const auto& [sid, conn] : it->second)
            if (sid != skip) send(conn, item);
    }

    // ------------------------------------------------ workers

    void submit(const ConnPtr& c, std::function<void()> task) {
        {
            std::lock_guard lock(c->task_mu);
            c->tasks.push_back(std::move(task));
            // Whoever set `task_running` will also find this task, because the worker clears the
            // flag under the same lock under which it saw the queue empty. Adding the connection
            // to the ready list again would let two workers run its events out of order.
            if (c->task_running) return;
            c->task_running = true;
        }
        {
            std::lock_guard lock(work_mu);
            ready.push_back(c);
        }
        work_cv.notify_one();
    }

    void worker_loop() {
        while (true) {
            ConnPtr c;
            {
                std::unique_lock lock(work_mu);
                work_cv.wait(lock, [&] { return workers_stop || !ready.empty(); });
                // Reached with an empty list only when stopping, so connections already in the
                // list are still served before the worker exits.
                if (ready.empty()) return;
                c = std::move(ready.front());
                ready.pop_front();
            }
            while (true) {
                std::function<void()> task;
                {
                    std::lock_guard lock(c->task_mu);
                    if (c->tasks.empty()) {
                        c->task_running = false;
                        break;
                    }
                    task = std::move(c->tasks.front());
                    c->tasks.pop_front();
                }
                try {
                    task();
                } catch (const std::exception& e) {
                    QV_ERROR(std::string("[SocketIO] event handler failed: ") + e.what());
                } catch (...) {
                    QV_ERROR("[SocketIO] event handler failed");
                }
            }
        }
    }

    void submit_disconnect(const ConnPtr& c) {
        if (!disconnect_handler) return;
        submit(c, [this, c] { disconnect_handler(c); });
    }

    // ------------------------------------------------ packets

    std::string handshake_text(const ConnPtr& c, bool upgrades) const {
        // The first packet of a session, type "0". It tells the client its session id and the ping
        // times it should expect; `upgrades` is empty when the connection is a WebSocket already.
        json h{{"sid", c->eid},
               {"upgrades", upgrades ? json::array({"websocket"}) : json::array()},
               {"pingInterval", s.ping_interval_ms},
               {"pingTimeout", s.ping_timeout_ms},
               {"maxPayload", s.max_payload}};
        return "0" + h.dump();
    }

    // Creates and registers a session from its first request. The token and Authorization header
    // are taken from that request, and later requests of the same session do not replace them. Of
    // the two random ids, `eid` finds the session in later requests and the other is the Socket.IO
    // id that keys room membership.
    ConnPtr new_conn(const web::Request& req, Transport transport) {
        auto c = std::make_shared<Conn>();
        std::string token;
        if (auto it = req.query.find("token"); it != req.query.end()) token = it->second;
        c->set_identity(random_id(), random_id(), token, req.headers.value("Authorization"));
        c->transport = transport;
        c->next_ping = Clock::now() + milliseconds(s.ping_interval_ms);
        std::lock_guard lock(conns_mu);
        conns[c->eid] = c;
        return c;
    }

    ConnPtr find_conn(const std::string& eid) {
        std::lock_guard lock(conns_mu);
        auto it = conns.find(eid);
        return it == conns.end() ? nullptr : it->second;
    }

    // One Engine.IO packet from the client (any thread).
    void on_packet(const ConnPtr& c, std::string_view p) {
        if (p.empty()) return;
        switch (p[0]) {
            case '1':
                // Posted because this can run on an HTTP request's thread, while close_conn()
                // belongs to the I/O thread.
                post([this, c] { close_conn(c, "client close"); });
                return;
            case '3': {
                std::lock_guard lock(c->mu);
                // A pong clears the outstanding ping and starts a full interval from now, so the
                // next ping is timed from the answer, not from the previous ping.
                c->pong_deadline = Clock::time_point::max();
                c->next_ping = Clock::now() + milliseconds(s.ping_interval_ms);
                return;
            }
            case '4':
                on_socketio_packet(c, p.substr(1));
                return;
            default:
                return;  // noop, a client ping, or a packet this server does not take
        }
    }

    // Takes the packet apart in wire order: type digit, optional namespace up to a comma, optional
    // ack id, JSON array. For 212["move",{"x":1}] the type is 2, the ack id 12, the event "move"
    // and the data {"x":1}. Malformed events are dropped without an answer.
    void on_socketio_packet(const ConnPtr& c, std::string_view p) {
        if (p.empty()) return;
        const char type = p[0];
        p.remove_prefix(1);
        std::string nsp = "/";
        if (!p.empty() && p[0] == '/') {
            auto comma = p.find(',');
            nsp = std::string(p.substr(0, comma));
            p = comma == std::string_view::npos ? std::string_view() : p.substr(comma + 1);
        }
        if (type == '0') {
            if (nsp != "/") {
                send(c, make_out("44" + nsp + "," +
                                 web::dump_json(json{{"message", "Invalid namespace"}})));
                return;
            }
            // Runs on a worker in the connection's own queue, because the connect handler is
            // outside code that may block, and the I/O thread must not wait for it.
            submit(c, [this, c] { run_connect(c); });
            return;
        }
        if (nsp != "/") return;
        if (type == '1') {
            bool was = false;
            {
                std::lock_guard lock(c->mu);
                was = c->sio_connected;
                c->sio_connected = false;
            }
            // The flag is read and cleared in one step, so a repeated disconnect packet finds it
            // false and does not run the handler twice.
            if (was) {
                leave_all_rooms(c);
                submit_disconnect(c);
            }
            return;
        }
        if (type != '2') return;  // acks, binary packets: nothing for this server
        std::optional<long long> ack;
        std::size_t i = 0;
        while (i < p.size() && i < 18 && p[i] >= '0' && p[i] <= '9') ++i;
        // The scan stops at 18 digits, whose largest value, 999999999999999999, still fits a long
        // long, so std::stoll cannot overflow.
        if (i > 0) {
            ack = std::stoll(std::string(p.substr(0, i)));
            p.remove_prefix(i);
        }
        json args;
        if (util::parse_json(p, args) != util::JsonParse::Ok || !args.is_array() || args.empty() ||
            !args[0].is_string())
            return;
        {
            std::lock_guard lock(c->mu);
            if (!c->sio_connected) return;
        }
        std::string event = args[0].get<std::string>();
        auto h = handlers.find(event);
        if (h == handlers.end()) {
            // An unknown event is still acknowledged with an empty list, so a client waiting for
            // its callback is not left hanging.
            if (ack) send(c, make_out("43" + std::to_string(*ack) + "[]"));
            return;
        }
        // The discarded value marks "no argument" and is distinct from a null the client sent.
        // Arguments after the first are ignored.
        json data = args.size() > 1 ? std::move(args[1]) : json(json::value_t::discarded);
        submit(c, [this, c, handler = &h->second, data = std::move(data), ack] {
            {
                // Checked again because the connection may have ended while the event waited. An
                // accepted event that has not started by then is skipped.
                std::lock_guard lock(c->mu);
                if (!c->sio_connected) return;
            }
            (*handler)(c, data);
            // The ack follows the handler, so the client can take it as "handled". A handler that
            // throws sends none.
            if (ack) send(c, make_out("43" + std::to_string(*ack) + "[]"));
        });
    }

    void run_connect(const ConnPtr& c) {
        {
            std::lock_guard lock(c->mu);
            // A second connect packet on a connected session is ignored, so the handlers do not
            // run twice for it.
            if (c->closed || c->sio_connected) return;
        }
        bool ok = false;
        try {
            ok = connect_handler ? connect_handler(c) : true;
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[SocketIO] connect handler failed: ") + e.what());
            ok = false;
        }
        // A refusal answers with a Socket.IO error but leaves the Engine.IO session open, so the
        // client may send another connect packet on it.
        if (!ok) {
            send(c, make_out("44" +
                             web::dump_json(json{{"message", "Connection rejected by server"}})));
            return;
        }
        {
            std::lock_guard lock(c->mu);
            // The connection can close while the connect handler runs. It then gets neither the
            // connected nor the disconnect handler, because close_conn() saw `sio_connected` still
            // false.
            if (c->closed) return;
            c->sio_connected = true;
            // The "40" goes out under the same lock that sets the flag, so a thread that sees the
            // connection as connected cannot get a packet in before it.
            send_locked(c, make_out("40" + web::dump_json(json{{"sid", c->sid()}})));
        }
        if (connected_handler) connected_handler(c);
    }

    // ------------------------------------------------ WebSocket input (I/O thread)

    void on_ws_input(int fd, Endpoint& e) {
        ConnPtr c = e.conn;
        char buf[65536];
        bool ended = false;
        // At most 8 reads of 64 KiB, 512 KiB in all, are taken per turn, so one busy client cannot
        // starve the others. Epoll is level-triggered, so what is left is reported again in the
        // next round.
        for (int reads = 0; reads < 8; ++reads) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                e.in.append(buf, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof buf) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // The end is just noted here: complete messages that arrived before it are still
            // handled below.
            ended = true;
            break;
        }
        ws::Message m;
        while (true) {
            auto st = e.reader->next(e.in, m);
            if (st == ws::Reader::Status::NeedMore) break;
            if (st == ws::Reader::Status::Failed) {
                {
                    std::lock_guard lock(c->mu);
                    std::string f = ws::close_frame(e.reader->close_code());
                    [[maybe_unused]] auto n =
                        ::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                close_ws(c, fd);
                return;
            }
            if (m.opcode == ws::kClose) {
                close_ws(c, fd);
                return;
            }
            if (m.opcode == ws::kPing) {
                std::lock_guard lock(c->mu);
                // The pong goes through the raw path because it must reach this socket even while
                // the session still counts as polling. The check skips an fd that no longer
                // belongs to the connection.
                if (c->ws_fd == fd) send_ws_raw_locked(c, ws::frame(ws::kPong, m.payload));
                continue;
            }
            // Other frame types, such as binary messages and pongs, carry nothing for this server.
            if (m.opcode != ws::kText) continue;
            on_ws_text(c, fd, m.payload);
            if (!endpoints.count(fd)) return;  // the packet closed the connection
        }
        if (ended) close_ws(c, fd);
    }

    // A WebSocket that ends: the connection ends with it, unless it was only an upgrade
    // probe, whose end leaves the polling session as it was.
    void close_ws(const ConnPtr& c, int fd) {
        bool probe = false;
        {
            std::lock_guard lock(c->mu);
            // During an upgrade the transport stays Polling until the "5" packet, so this pair of
            // conditions tells a failed probe from the session's main socket.
            probe = c->transport == Transport::Polling && c->ws_fd == fd;
            if (probe) {
                c->ws_fd = -1;
                // Probe answers still queued belong to the dying socket. Clearing the queue and
                // offset lets a later probe start fresh.
                c->ws_queue.clear();
                c->ws_offset = 0;
                c->want_out = false;
            }
        }
        if (probe || c->closed) {
            drop_fd(fd);
            return;
        }
        close_conn(c, "transport close");
    }

    void on_ws_text(const ConnPtr& c, int fd, const std::string& text) {
        bool probing;
        {
            std::lock_guard lock(c->mu);
            probing = c->transport == Transport::Polling;
            if (probing && c->ws_fd != fd) return;
        }
        if (!probing) {
            on_packet(c, text);
            return;
        }
        if (text == "2probe") {
            std::lock_guard lock(c->mu);
            // First half of the upgrade: the probe is answered on the new socket while packets
            // keep going to the poll queue. The transport changes when the client confirms with
            // "5".
            send_ws_raw_locked(c, ws::frame(ws::kText, "3probe"));
            // The poll waiting now, or the next one, is answered with a noop so that the
            // client can finish the upgrade.
            c->poll_queue.push_back(make_out("6"));
            if (c->poll_fd >= 0 && !c->flush_posted) {
                c->flush_posted = true;
                post([this, c] { flush_poll(c); });
            }
        } else if (text == "5") {
            int poll_fd = -1;
            {
                std::lock_guard lock(c->mu);
                // Second half of the upgrade. The switch and the move of waiting packets happen
                // under one lock, so a sender uses either the old queue before the move or the new
                // socket after it, and the order is kept.
                c->transport = Transport::WebSocket;
                std::deque<OutPtr> pending;
                pending.swap(c->poll_queue);
                for (auto& item : pending)
                    if (item->text != "6") send_locked(c, item);
                poll_fd = c->poll_fd;
                c->poll_fd = -1;
            }
            if (poll_fd >= 0) {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, poll_fd, nullptr);
                endpoints.erase(poll_fd);
                // A poll still open gets a noop, because its packets have just moved to the
                // WebSocket.
                write_and_close(poll_fd, poll_reply_bytes("6"));
            }
        }
    }

    // ------------------------------------------------ taking over connections

    // A WebSocket opened by the HTTP server's handshake request (I/O thread).
    void attach_ws(int fd, std::string rest, const std::string& accept, const ConnPtr& c,
                   bool probe) {
        // on_ws_input() reads without MSG_DONTWAIT, so a blocking fd would stall the I/O thread
        // and with it the other connections.
        set_nonblocking(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept + "\r\n\r\n";
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(reply.size())) {
            ::close(fd);
            // A new session has no other transport to fall back on and ends here. A failed probe
            // leaves its polling session untouched.
            if (!probe) close_conn(c, "handshake failed");
            return;
        }
        {
            std::lock_guard lock(c->mu);
            // Things may have changed since the HTTP request was checked: the session may have
            // closed, been upgraded, or have another probe in progress. The switch was already
            // answered with 101, so the refusal is a WebSocket close frame.
            if (c->closed || (probe && (c->ws_fd >= 0 || c->transport != Transport::Polling))) {
                std::string f = ws::close_frame(ws::kCloseNormal);
                [[maybe_unused]] auto n =
                    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                return;
            }
            c->ws_fd = fd;
        }
        Endpoint e;
        e.kind = Endpoint::WebSocket;
        e.conn = c;
        e.in = std::move(rest);
        e.reader = std::make_unique<ws::Reader>(s.max_payload);
        endpoints[fd] = std::move(e);
        add_fd(fd, EPOLLIN | EPOLLRDHUP);
        if (!probe) {
            std::lock_guard lock(c->mu);
            // A client that opened directly by WebSocket has had no handshake yet. A probing
            // client got its session over polling, so it is not sent a second one.
            send_locked(c, make_out(handshake_text(c, false)));
        }
        // Bytes the HTTP server had already read past the request are no longer in the socket, so
        // epoll would not report them; they have to be processed here.
        if (!endpoints[fd].in.empty()) on_ws_input(fd, endpoints[fd]);
    }

    // A poll that waits for packets (I/O thread).
    void attach_poll(int fd, const ConnPtr& c) {
        {
            std::lock_guard lock(c->mu);
            // Between the check in handle() and this command another poll may have taken the slot
            // or the upgrade may have finished. The late poll is released with a noop.
            if (c->poll_fd >= 0 || c->transport != Transport::Polling) {
                write_and_close(fd, poll_reply_bytes("6"));
                return;
            }
            c->poll_fd = fd;
        }
        Endpoint e;
        e.kind = Endpoint::PollWait;
        e.conn = c;
        endpoints[fd] = std::move(e);
        add_fd(fd, EPOLLIN | EPOLLRDHUP);
        // A packet queued while the fd was on its way here found no waiting poll and posted no
        // flush. Without this call it would sit until the next packet arrives.
        flush_poll(c);
    }

    void on_poll_input(int fd, Endpoint& e) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Bytes a client sends while its poll waits are read and ignored; end of stream or a real
        // error means that it left. Just the poll is dropped: the session lives on for the next
        // one, and the ping timeout ends it if none comes.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
        // The client went away while its poll waited.
        ConnPtr c = e.conn;
        {
            std::lock_guard lock(c->mu);
            if (c->poll_fd == fd) c->poll_fd = -1;
        }
        drop_fd(fd);
    }

    // ------------------------------------------------ timers (I/O thread)

    void tick() {
        auto now = Clock::now();
        // Works on a copy, because close_conn() below locks `conns_mu` and erases from the map.
        std::vector<ConnPtr> all;
        {
            std::lock_guard lock(conns_mu);
            all.reserve(conns.size());
            for (auto& [_, c] : conns) all.push_back(c);
        }
        auto ping = make_out("2");
        for (auto& c : all) {
            bool timed_out = false, finish = false;
            {
                std::lock_guard lock(c->mu);
                if (c->closed) continue;
                if (c->closing) {
                    // A closing connection gets no more pings. It waits for the client's last poll
                    // up to the grace time and is then ended regardless.
                    finish = now - c->closing_since > kClosingGrace;
                } else if (now > c->pong_deadline) {
                    timed_out = true;
                } else if (c->pong_deadline == Clock::time_point::max() && now >= c->next_ping) {
                    // With an interval of 25000 ms and a timeout of 20000 ms, a ping at 25.0 s
                    // must be answered by 45.0 s. A pong at 25.1 s moves the next ping to 50.1 s.
                    c->pong_deadline = now + milliseconds(s.ping_timeout_ms);
                    send_locked(c, ping);
                }
            }
            if (timed_out) close_conn(c, "ping timeout");
            if (finish) finalize(c);
        }
        // Collected first, since drop_fd() erases from the map being walked.
        std::vector<int> expired;
        for (auto& [fd, e] : endpoints)
            if (e.kind == Endpoint::Writer && now > e.deadline) expired.push_back(fd);
        for (int fd : expired) drop_fd(fd);
    }

    void io_loop() {
        epoll_event events[256];
        auto last_tick = Clock::now();
        while (!stopping.load()) {
            int n = ::epoll_wait(epoll_fd, events, 256, static_cast<int>(kTick.count()));
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_fd) {
                    run_commands();
                    continue;
                }
                auto it = endpoints.find(fd);
                // An earlier event or command of the same batch may already have dropped this fd,
                // so an unknown number is skipped.
                if (it == endpoints.end()) continue;
                try {
                    Endpoint& e = it->second;
                    if (e.kind == Endpoint::Writer) {
                        on_writable_writer(fd, e);
                    } else if (e.kind == Endpoint::PollWait) {
                        on_poll_input(fd, e);
                    } else {
                        ConnPtr c = e.conn;
                        if (events[i].events & EPOLLOUT) flush_ws(c);
                        // Looked up again because `e` would be invalid if the write step had
                        // removed the endpoint.
                        auto again = endpoints.find(fd);
                        if (again != endpoints.end() &&
                            (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                            on_ws_input(fd, again->second);
                    }
                } catch (const std::exception& ex) {
                    QV_ERROR(std::string("[SocketIO] connection failed: ") + ex.what());
                }
            }
            auto now = Clock::now();
            if (now - last_tick >= kTick) {
                last_tick = now;
                tick();
            }
        }
        // Takes commands posted before the stop, so that fds handed over by handle() are attached
        // and then closed below instead of being leaked.
        run_commands();
        // Shutdown: every connection and every fd goes.
        std::vector<ConnPtr> all;
        {
            std::lock_guard lock(conns_mu);
            for (auto& [_, c] : conns) all.push_back(c);
        }
        for (auto& c : all) close_conn(c, "server shutdown");
        std::vector<int> fds;
        for (auto& [fd, _] : endpoints) fds.push_back(fd);
        for (int fd : fds) drop_fd(fd);
    }

    // ------------------------------------------------ the message queue

    void publish(const std::string& event, const std::optional<json>& data, const std::string& room,
                 const std::string& skip) {
        if (!publisher) return;
        json m{{"origin", origin}, {"room", room}, {"event", event}, {"skip", skip}};
        // The key is left out when there is no data, so the receiving process can tell "no
        // argument" from null and rebuild the same packet.
        if (data) m["data"] = *data;
        {
            std::lock_guard lock(publish_mu);
            if (outbox.size() >= kMaxOutbox) {
                QV_ERROR("[SocketIO] message queue backlog full, emit not published");
                return;
            }
            outbox.push_back(web::dump_json(m));
        }
        publish_cv.notify_one();
    }

    void publish_loop() {
        while (true) {
            std::vector<std::vector<std::string>> batch;
            {
                std::unique_lock lock(publish_mu);
                publish_cv.wait(lock, [&] { return publish_stop || !outbox.empty(); });
                // Reached with an empty outbox only when stopping, so emits already queued are
                // still handed to Redis first.
                if (outbox.empty()) return;
                // Up to 256 messages share one pipeline. They are moved out under the lock, and
                // emitters are not held up while Redis answers.
                while (!outbox.empty() && batch.size() < 256) {
                    batch.push_back({"PUBLISH", s.channel, std::move(outbox.front())});
                    outbox.pop_front();
                }
            }
            try {
                publisher->pipeline(batch);
            } catch (const std::exception& e) {
                // A failed batch is logged and not put back in the outbox; the loop goes on with
                // the messages that follow.
                QV_ERROR(std::string("[SocketIO] message queue publish failed: ") + e.what());
            }
        }
    }

    // An eviction goes out at once on a connection of its own (not through the outbox), so it
    // is on the queue before the caller goes on to anything that could emit to the room.
    void publish_evict(const std::string& room, const std::string& user, const std::string& event,
                       const std::optional<json>& data) {
        if (!publisher) return;
        // The "evict" key marks this as an eviction. An empty user there means the whole room, as
        // in evict_local().
        json m{{"origin", origin}, {"room", room}, {"evict", user}, {"event", event}};
        if (data) m["data"] = *data;
        try {
            publisher->command({"PUBLISH", s.channel, web::dump_json(m)});
        } catch (const std::exception& e) {
            QV_ERROR(std::string("[SocketIO] message queue eviction not published: ") + e.what());
        }
    }

    void on_queue_message(const std::string& text) {
        json m;
        if (util::parse_json(text, m) != util::JsonParse::Ok || !m.is_object()) return;
        // Redis sends a channel's messages to its publisher's subscription too. This process has
        // already served its own members, so its own messages are skipped to avoid delivering
        // twice.
        if (m.value("origin", std::string()) == origin) return;
        if (m.contains("evict") && m["evict"].is_string() && m.contains("room") &&
            m["room"].is_string()) {
            // Applied here, in queue order, before the emits that follow it are handed on.
            std::optional<json> data;
            if (m.contains("data")) data = m["data"];
            const std::string event = m.value("event", std::string());
            evict_local(m["room"].get<std::string>(), m["evict"].get<std::string>(),
                        event.empty() ? nullptr : make_out(event_packet(event, data)));
            return;
        }
        if (!m.contains("room") || !m["room"].is_string() || !m.contains("event") ||
            !m["event"].is_string())
            return;
        std::optional<json> data;
        if (m.contains("data")) data = m["data"];
        std::string skip =
            m.contains("skip") && m["skip"].is_string() ? m["skip"].get<std::string>() : "";
        // Delivery is posted, so remote emits pass through the same I/O thread as local ones and
        // do not hold up the subscription's reading.
        post([this, room = m["room"].get<std::string>(),
              item = make_out(event_packet(m["event"].get<std::string>(), data)),
              skip] { deliver(room, item, skip); });
    }

    void pubsub_loop() {
        const auto address = cache::parse_redis_url(s.message_queue_url);
        bool warned = false;
        while (!stopping.load()) {
            int fd = cache::connect_subscriber(address);
            if (fd < 0) {
                if (!warned) QV_WARNING("[SocketIO] message queue unreachable; retrying");
                warned = true;
                // Waits a second in steps of 100 ms, so a stop is noticed quickly.
                for (int i = 0; i < 10 && !stopping.load(); ++i)
                    std::this_thread::sleep_for(milliseconds(100));
                continue;
            }
            // Stored before `stopping` is checked again. A stop() that read the old value had
            // already set the flag, which the next line sees; a later one finds this fd and shuts
            // it down to end the blocking read.
            pubsub_fd = fd;
            if (stopping.load()) {
                ::close(fd);
                break;
            }
            const std::string hello = cache::subscribe_request(address, s.channel);
            [[maybe_unused]] auto w = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            std::string buf;
            std::vector<std::string> reply;
            while (!stopping.load() && cache::read_pushed_reply(fd, buf, reply)) {
                // A pushed message has three parts: the word "message", the channel and the
                // payload. Other replies, such as the subscription's confirmation, are passed
                // over.
                if (reply.size() == 3 && reply[0] == "message") {
                    try {
                        on_queue_message(reply[2]);
                    } catch (const std::exception& e) {
                        QV_ERROR(std::string("[SocketIO] message queue delivery failed: ") +
                                 e.what());
                    }
                } else if (!reply.empty() && !reply[0].empty() && reply[0][0] == '-') {
                    QV_ERROR("[SocketIO] message queue refused the subscription");
                    break;
                }
            }
            pubsub_fd = -1;
            ::close(fd);
            // After a lost subscription the loop pauses briefly and connects again. Redis does not
            // keep published messages, so those sent in the meantime do not reach this process.
            if (!stopping.load()) std::this_thread::sleep_for(milliseconds(200));
        }
    }
};

// ---------------------------------------------------------------- the server

SocketIOServer::SocketIOServer(EngineSettings settings)
    : impl_(std::make_unique<Impl>()), settings_(std::move(settings)), origin_(random_id()) {
    impl_->self = this;
    impl_->s = settings_;
    impl_->origin = origin_;
}

SocketIOServer::~SocketIOServer() {
    stop();
}

void SocketIOServer::on_connect(ConnectHandler handler) {
    impl_->connect_handler = std::move(handler);
}
void SocketIOServer::on_connected(SocketHandler handler) {
    impl_->connected_handler = std::move(handler);
}
void SocketIOServer::on_disconnect(SocketHandler handler) {
    impl_->disconnect_handler = std::move(handler);
}
void SocketIOServer::on(const std::string& event, EventHandler handler) {
    impl_->handlers[event] = std::move(handler);
}

void SocketIOServer::start() {
    // The exchange makes a second call on a running server do nothing, even when two threads call
    // at once.
    if (running_.exchange(true)) return;
    Impl& m = *impl_;
    m.stopping = false;
    m.workers_stop = false;
    m.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    m.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.epoll_fd < 0 || m.wake_fd < 0)
        throw std::runtime_error("cannot start the Socket.IO I/O loop");
    // The eventfd is registered without an endpoint entry; io_loop() recognizes it by number
    // before it looks in the map.
    m.add_fd(m.wake_fd, EPOLLIN);
    m.io_thread = util::start_named_thread("socketio-io", [&m] { m.io_loop(); });
    for (int i = 0; i < settings_.workers; ++i)
        m.workers.push_back(util::start_named_thread("socketio-worker-" + std::to_string(i + 1),
                                                     [&m] { m.worker_loop(); }));
    // Without a queue URL there is no publisher, publish() and publish_evict() return at once, and
    // the server serves just its own process.
    if (!settings_.message_queue_url.empty()) {
        m.publisher = std::make_shared<cache::RedisClient>(settings_.message_queue_url, 2);
        m.publish_stop = false;
        m.publish_thread = util::start_named_thread("socketio-publish", [&m] { m.publish_loop(); });
        m.pubsub_thread = util::start_named_thread("socketio-pubsub", [&m] { m.pubsub_loop(); });
    }
}

void SocketIOServer::stop() {
    // Ends the threads in an order that lets each hand over its last work. It joins them, so it
    // must not be called from a handler or another of the server's own threads.
    if (!running_.exchange(false)) return;
    Impl& m = *impl_;
    m.stopping = true;
    m.post([] {});
    // The I/O thread goes first: while closing connections it submits their disconnect handlers,
    // which the workers, still running, then carry out.
    if (m.io_thread.joinable()) m.io_thread.join();
    // Wakes the subscriber from a blocking read; closing the fd is left to its own thread.
    if (int fd = m.pubsub_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (m.pubsub_thread.joinable()) m.pubsub_thread.join();
    {
        std::lock_guard lock(m.publish_mu);
        m.publish_stop = true;
    }
    m.publish_cv.notify_all();
    if (m.publish_thread.joinable()) m.publish_thread.join();
    {
        std::lock_guard lock(m.work_mu);
        m.workers_stop = true;
    }
    m.work_cv.notify_all();
    for (auto& t : m.workers)
        if (t.joinable()) t.join();
    m.workers.clear();
    ::close(m.epoll_fd);
    ::close(m.wake_fd);
    // The fds are closed after the workers are joined, because a handler's emit still writes to
    // `wake_fd` through post().
    m.epoll_fd = m.wake_fd = -1;
    std::lock_guard lock(m.rooms_mu);
    m.rooms.clear();
}

std::size_t SocketIOServer::connection_count() const {
    std::lock_guard lock(impl_->conns_mu);
    return impl_->conns.size();
}

std::size_t SocketIOServer::room_size(const std::string& room) const {
    std::shared_lock lock(impl_->rooms_mu);
    auto it = impl_->rooms.find(room);
    return it == impl_->rooms.end() ? 0 : it->second.size();
}

void SocketIOServer::emit_to(const SocketPtr& socket, const std::string& event,
                             const std::optional<json>& data) {
    auto c = std::dynamic_pointer_cast<Conn>(socket);
    if (!c) return;
    // Sent from the calling thread, without the detour through the I/O thread that emit() takes. A
    // direct packet can therefore overtake a room emit made just before it.
    impl_->send(c, make_out(event_packet(event, data)));
}

void SocketIOServer::emit(const std::string& event, const std::optional<json>& data,
                          const std::string& room, const std::string& skip_sid) {
    // The caller only enqueues: the I/O thread hands the packet to the room's members.
    Impl* m = impl_.get();
    m->post([m, room, item = make_out(event_packet(event, data)), skip_sid] {
        m->deliver(room, item, skip_sid);
    });
    m->publish(event, data, room, skip_sid);
}

void SocketIOServer::enter_room(const SocketPtr& socket, const std::string& room) {
    auto c = std::dynamic_pointer_cast<Conn>(socket);
    if (!c) return;
    {
        std::lock_guard lock(c->mu);
        // A connection that is closed or not connected must not enter a room, since its room
        // cleanup may already have run and the entry would then stay behind.
        if (c->closed || !c->sio_connected) return;
    }
    std::unique_lock lock(impl_->rooms_mu);
    impl_->rooms[room][c->sid()] = c;
    c->rooms.insert(room);
}

void SocketIOServer::leave_room(const SocketPtr& socket, const std::string& room) {
    auto c = std::dynamic_pointer_cast<Conn>(socket);
    if (!c) return;
    std::unique_lock lock(impl_->rooms_mu);
    auto it = impl_->rooms.find(room);
    if (it != impl_->rooms.end()) {
        it->second.erase(c->sid());
        if (it->second.empty()) impl_->rooms.erase(it);
    }
    c->rooms.erase(room);
}

void SocketIOServer::evict(const std::string& room, const std::string& user_id,
                           const std::string& event, const std::optional<json>& data) {
    // Local members are out when this returns from evict_local(), on the calling thread. An empty
    // event name evicts without telling them.
    impl_->evict_local(room, user_id,
                       event.empty() ? nullptr : make_out(event_packet(event, data)));
    impl_->publish_evict(room, user_id, event, data);
}

std::vector<SocketPtr> SocketIOServer::connected_sockets() const {
    // The connections are copied first, so `conns_mu` is not held while each connection's own lock
    // is taken.
    std::vector<ConnPtr> all;
    {
        std::lock_guard lock(impl_->conns_mu);
        for (const auto& [_, c] : impl_->conns) all.push_back(c);
    }
    std::vector<SocketPtr> out;
    for (const auto& c : all) {
        std::lock_guard lock(c->mu);
        if (!c->closed && !c->closing && c->sio_connected) out.push_back(c);
    }
    return out;
}

std::vector<std::string> SocketIOServer::rooms_of(const SocketPtr& socket) const {
    auto c = std::dynamic_pointer_cast<Conn>(socket);
    if (!c) return {};
    // Conn::rooms is guarded by the server's rooms lock, so the copy is made under it and not
    // under the connection's `mu`.
    std::shared_lock lock(impl_->rooms_mu);
    return {c->rooms.begin(), c->rooms.end()};
}

void SocketIOServer::disconnect(const SocketPtr& socket) {
    auto c = std::dynamic_pointer_cast<Conn>(socket);
    if (!c) return;
    Impl& m = *impl_;
    bool polling = false;
    {
        std::lock_guard lock(c->mu);
        if (c->closed || c->closing) return;
        // The packets have to be queued before `closing` is set, because send_locked() refuses
        // them afterwards. A poll already waiting is flushed by a command, which needs `mu` and so
        // sees `closing` already set.
        m.send_locked(c, make_out("41"));
        c->sio_connected = false;
        polling = c->transport == Transport::Polling;
        if (polling) {
            // The client takes the disconnect and the close with its next poll.
            m.send_locked(c, make_out("1"));
            c->closing = true;
            c->closing_since = Clock::now();
        }
    }
    m.leave_all_rooms(c);
    // The WebSocket close is posted after the "41" was written or queued, and close_conn() still
    // tries to send what the queue holds. A polling session instead ends through flush_poll(),
    // handle() or the grace time.
    if (!polling) m.post([&m, c] { m.close_conn(c, "server disconnect"); });
}

// ---------------------------------------------------------------- HTTP requests

web::Response SocketIOServer::handle(web::Request& req) {
    Impl& m = *impl_;
    auto q = [&](const char* name) {
        auto it = req.query.find(name);
        return it == req.query.end() ? std::string() : it->second;
    };
    if (req.method == "OPTIONS") {
        web::Response r = poll_reply("", "text/plain; charset=UTF-8");
        r.status = 204;
        r.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        r.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        return r;
    }
    if (q("EIO") != "4") return engine_error(5, "Unsupported protocol version");
    const std::string transport = q("transport");
    if (transport != "polling" && transport != "websocket")
        return engine_error(0, "Transport unknown");
    const std::string eid = q("sid");

    if (transport == "websocket") {
        auto upgrade = req.headers.get("Upgrade");
        auto key = req.headers.get("Sec-WebSocket-Key");
        if (req.method != "GET" || !upgrade || !has_token(*upgrade, "websocket") || !key ||
            key->empty() || req.headers.value("Sec-WebSocket-Version") != "13")
            return engine_error(3, "Bad request");
        ConnPtr c;
        // A session id on a WebSocket request means an upgrade probe of an existing polling
        // session; without one the request opens a new session.
        if (!eid.empty()) {
            c = m.find_conn(eid);
            if (!c) return engine_error(1, "Session ID unknown");
        }
        std::string accept = ws::accept_key(*key);
        const bool probe = static_cast<bool>(c);
        if (!c) c = m.new_conn(req, Transport::WebSocket);
        web::Response r;
        // The callback runs after handle() has returned, when the server may be gone. A weak
        // pointer avoids keeping it alive, and the fd, which the callback owns by then, is closed
        // if the server is gone or stopped.
        std::weak_ptr<SocketIOServer> weak = weak_from_this();
        r.take_over = [weak, c, accept, probe](int fd, std::string rest) {
            auto server = weak.lock();
            if (!server || !server->running()) {
                ::close(fd);
                return;
            }
            Impl* impl = server->impl_.get();
            impl->post([impl, fd, rest = std::move(rest), accept, c, probe]() mutable {
                impl->attach_ws(fd, std::move(rest), accept, c, probe);
            });
        };
        return r;
    }

    if (eid.empty()) {
        if (req.method != "GET") return engine_error(2, "Bad handshake method");
        ConnPtr c = m.new_conn(req, Transport::Polling);
        return poll_reply(m.handshake_text(c, true));
    }
    ConnPtr c = m.find_conn(eid);
    if (!c) return engine_error(1, "Session ID unknown");

    if (req.method == "POST") {
        // A declared size above the limit is refused before the body is read. The unread bytes
        // would be taken for the next request, so the connection is marked to close.
        if (req.content_length > static_cast<std::int64_t>(settings_.max_payload)) {
            m.post([&m, c] { m.close_conn(c, "payload too large"); });
            web::Response r = engine_error(3, "Bad request", 413);
            r.set_header("Connection", "close");
            return r;
        }
        std::string body;
        bool too_large = false;
        try {
            body = req.body();
        } catch (const web::HttpError& e) {
            // A chunked body is read only up to the bound; past it the read fails with 413.
            if (e.status() != 413) return engine_error(3, "Bad request");
            too_large = true;
        } catch (const std::exception&) {
            return engine_error(3, "Bad request");
        }
        if (too_large || body.size() > settings_.max_payload) {
            m.post([&m, c] { m.close_conn(c, "payload too large"); });
            return engine_error(3, "Bad request", 413);
        }
        {
            std::lock_guard lock(c->mu);
            if (c->closed) return engine_error(1, "Session ID unknown");
        }
        std::string_view rest(body);
        // One POST may carry several packets separated by 0x1E: 42["a"], the separator and "3" are
        // handled as an event and then a pong, in that order. A body without a separator is one
        // packet.
        while (true) {
            auto sep = rest.find('\x1e');
            m.on_packet(c, rest.substr(0, sep));
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + 1);
        }
        return poll_reply("ok", "text/html");
    }
    if (req.method != "GET") return engine_error(2, "Bad handshake method");

    {
        std::lock_guard lock(c->mu);
        if (c->transport != Transport::Polling) return engine_error(3, "Bad request");
        if (c->poll_fd >= 0) {
            // Two polls at once break the protocol: the session ends.
            m.request_close_locked(c);
            return engine_error(3, "Bad request");
        }
        // With packets at hand, or a closed session to report, the poll is answered right here
        // without involving the I/O thread.
        if (!c->poll_queue.empty() || c->closed) {
            PollBody drained = drain_poll_queue(*c);
            // This reply carries the queued close packet, so the session has nothing more to wait
            // for and can end before the grace time runs out.
            if (c->closing && drained.queued_close) m.post([&m, c] { m.finalize(c); });
            return poll_reply(std::move(drained.text));
        }
    }
    web::Response r;
    std::weak_ptr<SocketIOServer> weak = weak_from_this();
    // With nothing to send, the fd moves to the I/O thread and waits there, so an idle poll costs
    // an epoll entry rather than a blocked request. attach_poll() checks the session's state again
    // when it arrives.
    r.take_over = [weak, c](int fd, std::string) {
        auto server = weak.lock();
        if (!server || !server->running()) {
            ::close(fd);
            return;
        }
        Impl* impl = server->impl_.get();
        impl->post([impl, fd, c] { impl->attach_poll(fd, c); });
    };
    return r;
}

}  // namespace quorvel::realtime
