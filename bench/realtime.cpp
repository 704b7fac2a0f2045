// Real-time delivery as users meet it: the quorvel program is started as a child process in the
// production configuration with real-time collaboration on (`-r`), a redis-server of its own
// and a fresh data folder (SQLite), and spoken to over loopback by C++ WebSocket clients (Poco
// WebSocket speaking minimal Engine.IO/Socket.IO) signed in as a user of the base.
//
// (a) Room emits: N clients join the room of one base; 10,000 times one of them tells the
//     server which cell it selected ("presence:cell_selected"), and the server emits that event
//     to every member of the room, the sender included. This is the room emit a client can
//     cause without changing data: each one is checked (token, user, role in the base), written
//     to the presence entry in Redis and encoded once for the room. Up to 16 of the N clients
//     send, so the server's event workers share the load, and at most 500 emits are ahead of
//     the slowest client, as an application waiting for its cursor echoes would be. Figure:
//     messages delivered per second (N x emits / time until every client has every emit).
//     Beside it, in the same run, a bare Poco WebSocket server sends the very frame the program
//     sent, byte for byte, to N plain clients.
// (b) Record creation: latency of POST /api/tables/<id>/records with 100 clients in the base's
//     room (each receiving "data:record_created"), beside the same program with real-time off,
//     each run on a fresh data folder and redis-server. Writes are spread over several users,
//     since each may create 100 records a minute.
//
//   bench/realtime [emits=10000] [clients...=100 1000] [records=1000]
//
// QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "served.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Poco::Net::WebSocket;
using namespace quorvel::bench;

const auto g_start = Clock::now();
void progress(const std::string& text) {
    std::fprintf(stderr, "[%7.1f s] %s\n",
                 std::chrono::duration<double>(Clock::now() - g_start).count(), text.c_str());
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five;
}

// ------------------------------------------------------------------ WebSocket clients

std::unique_ptr<WebSocket> open_ws(int port, const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto ws = std::make_unique<WebSocket>(session, request, response);
    ws->setReceiveTimeout(Poco::Timespan(30, 0));
    ws->setNoDelay(true);
    return ws;
}

// One client connection. Until it is handed to the readers it is spoken to through Poco's
// blocking calls; after that its socket is non-blocking, one thread reads it and any thread
// may send on it (one frame at a time).
struct Client {
    std::unique_ptr<WebSocket> ws;
    int fd = -1;
    std::string in;                // bytes read, not yet a whole frame
    std::atomic<long> matched{0};  // frames counted by the readers
    std::mutex send_mu;

    std::string receive() {
        std::string buf(1 << 16, '\0');
        int flags = 0;
        const int n = ws->receiveFrame(buf.data(), static_cast<int>(buf.size()), flags);
        if (n <= 0) fail("the server closed a WebSocket");
        return buf.substr(0, static_cast<std::size_t>(n));
    }
    void send_blocking(const std::string& text) {
        ws->sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
    }
    // A masked text frame written on the non-blocking socket.
    void send(const std::string& text) {
        thread_local std::mt19937 rng{std::random_device{}()};
        std::string f;
        f += static_cast<char>(0x81);
        const std::size_t n = text.size();
        if (n < 126) {
            f += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(n >> 8);
            f += static_cast<char>(n & 0xFF);
        } else {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        const std::uint32_t key = rng();
        const char mask[4] = {static_cast<char>(key), static_cast<char>(key >> 8),
                              static_cast<char>(key >> 16), static_cast<char>(key >> 24)};
        f.append(mask, 4);
        for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
        std::lock_guard lock(send_mu);
        std::size_t off = 0;
        while (off < f.size()) {
            const ssize_t w = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            if (w > 0) {
                off += static_cast<std::size_t>(w);
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return;  // the connection went; its missing deliveries show in the counts
            }
        }
    }
    void finish() {
        try {
            ws->shutdown();
        } catch (...) {
        }
        try {
            ws->close();
        } catch (...) {
        }
    }
};

// `kThreads` threads read the clients' sockets (as client processes would with their own event
// loops), count the text frames that start with `prefix`, keep the first such payload, and
// answer the server's pings. Clients are added once they are set up. One thread reads faster
// than several on a machine whose cores are all busy: it wakes for more frames at a time.
class Readers {
  public:
    static constexpr int kThreads = 1;

    Readers(std::string prefix, std::size_t capacity)
        : prefix_(std::move(prefix)), slots_(capacity, nullptr) {
        for (int t = 0; t < kThreads; ++t) {
            eps_[t] = ::epoll_create1(EPOLL_CLOEXEC);
            threads_[t] = std::thread([this, t] { loop(eps_[t]); });
        }
    }
    ~Readers() {
        stop();
        for (int ep : eps_) ::close(ep);
    }
    // Ends the reading threads; call it before the clients close their sockets.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    void add(Client& c) {
        const std::size_t i = count_.load();
        slots_.at(i) = &c;
        c.fd = c.ws->impl()->sockfd();
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL, 0) | O_NONBLOCK);
        count_.store(i + 1);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(eps_[i % kThreads], EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::string sample() {
        std::lock_guard lock(sample_mu_);
        return sample_;
    }
    // The fewest counted frames of any client added.
    long least() const {
        long low = std::numeric_limits<long>::max();
        for (std::size_t i = 0; i < count_; ++i)
            low = std::min(low, slots_[i]->matched.load(std::memory_order_relaxed));
        return count_ ? low : 0;
    }

  private:
    void loop(int ep) {
        epoll_event events[256];
        char tmp[65536];
        while (!stop_) {
            const int n = ::epoll_wait(ep, events, 256, 50);
            for (int k = 0; k < n; ++k) {
                Client& c = *slots_[events[k].data.u64];
                while (true) {
                    const ssize_t r = ::recv(c.fd, tmp, sizeof tmp, 0);
                    if (r <= 0) break;
                    c.in.append(tmp, static_cast<std::size_t>(r));
                }
                parse(c);
            }
        }
    }
    void parse(Client& c) {
        std::string& b = c.in;
        std::size_t pos = 0;
        while (b.size() - pos >= 2) {
            const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
            std::uint64_t len = p[1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (b.size() - pos < 4) break;
                len = (std::uint64_t{p[2]} << 8) | p[3];
                head = 4;
            } else if (len == 127) {
                if (b.size() - pos < 10) break;
                len = 0;
                for (int j = 0; j < 8; ++j) len = (len << 8) | p[2 + j];
                head = 10;
            }
            if (b.size() - pos < head + len) break;
            const char* payload = b.data() + pos + head;
            if (len >= prefix_.size() && b.compare(pos + head, prefix_.size(), prefix_) == 0) {
                if (c.matched.fetch_add(1, std::memory_order_relaxed) == 0) {
                    std::lock_guard lock(sample_mu_);
                    if (sample_.empty()) sample_.assign(payload, len);
                }
            } else if (len == 1 && payload[0] == '2') {
                c.send("3");
            }
            pos += head + len;
        }
        b.erase(0, pos);
    }

    std::string prefix_;
    std::vector<Client*> slots_;
    std::atomic<std::size_t> count_{0};
    int eps_[kThreads] = {};
    std::atomic<bool> stop_{false};
    std::thread threads_[kThreads];
    std::mutex sample_mu_;
    std::string sample_;
};

// Waits until every client has counted `expected` frames; answers the seconds since `start`.
double wait_all(const Readers& readers, long expected, Clock::time_point start) {
    while (readers.least() < expected) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (Clock::now() - start > std::chrono::seconds(300))
            fail("deliveries incomplete after 300 s: the slowest client has " +
                 std::to_string(readers.least()) + " of " + std::to_string(expected));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A Socket.IO client of the program, signed in with `token` and connected to "/".
std::unique_ptr<Client> connect_client(int port, const std::string& token) {
    auto c = std::make_unique<Client>();
    c->ws = open_ws(port, "/socket.io/?EIO=4&transport=websocket&token=" + token);
    if (c->receive().rfind("0{", 0) != 0) fail("no Engine.IO open packet");
    c->send_blocking("40");
    while (true) {
        const std::string m = c->receive();
        if (m.rfind("40", 0) == 0) break;
        if (m.rfind("44", 0) == 0) fail("connection refused: " + m);
        if (m == "2") c->send_blocking("3");
    }
    return c;
}

// Joins the room of `base`, reading until the server confirms.
void join(Client& c, const std::string& base) {
    c.send_blocking("42[\"room:join\",{\"base_id\":\"" + base + "\"}]");
    while (true) {
        const std::string m = c.receive();
        if (m.rfind("42[\"room:joined\"", 0) == 0) return;
        if (m.rfind("42[\"error\"", 0) == 0) fail("room:join refused: " + m);
        if (m == "2") c.send_blocking("3");
    }
}

// ------------------------------------------------------------------ the program's users

std::string sign_up(int port, const std::string& email, int n) {
    Http h(port);
    const json body = {
        {"email", email}, {"password", "Bench-Passw0rd"}, {"name", "Bench"}, {"captcha", kCaptcha}};
    // Sign-ups are limited per address: each comes from one of its own.
    const Reply r = h.send("POST", "/api/auth/register",
                           "X-Forwarded-For: 10.9." + std::to_string(n / 250) + "." +
                               std::to_string(n % 250 + 1) + "\r\n",
                           body.dump());
    if (r.status != 201)
        fail("sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed()["data"]["tokens"]["access_token"];
}

json must(Http& h, const std::string& token, const std::string& method, const std::string& path,
          const json& body = nullptr) {
    const Reply r = h.send(method, path, "Authorization: Bearer " + token + "\r\n",
                           body.is_null() ? "" : body.dump());
    if (r.status < 200 || r.status >= 300)
        fail(method + " " + path + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed();
}

struct Served {
    RedisServer redis;
    Quorvel q;
    Settings s;
    ~Served() {
        stop(q.child);
        stop(redis.child);
    }
};

// The program with its own redis-server and data folder under `dir`; real-time by `-r`.
std::unique_ptr<Served> serve(const fs::path& dir, bool realtime) {
    auto sv = std::make_unique<Served>();
    sv->s.binary = program();
    sv->s.dir = dir;
    fs::create_directories(dir);
    sv->redis = start_redis(dir / "redis");
    sv->q = start_quorvel(sv->s, "production",
                          "redis://127.0.0.1:" + std::to_string(sv->redis.port) + "/0", {},
                          realtime ? std::vector<std::string>{"-r"} : std::vector<std::string>{});
    return sv;
}

// ------------------------------------------------------------------ (a) the program's room emits

struct EmitFigures {
    double rate = 0;
    std::string frame;  // the text the program sent for one emit
};

EmitFigures program_rate(int port, const std::string& token, const std::string& base,
                         const std::string& table, int n, int emits) {
    std::vector<std::unique_ptr<Client>> clients;  // outlives the readers
    Readers readers("42[\"presence:cell_selected\"", static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        clients.push_back(connect_client(port, token));
        join(*clients.back(), base);
        readers.add(*clients.back());
    }
    const std::string event = "42[\"presence:cell_selected\",{\"base_id\":\"" + base +
                              "\",\"table_id\":\"" + table +
                              "\",\"record_id\":\"0b7d8c2e-1f7a-4c39-8e0b-7c2d5e6f1a23\","
                              "\"field_id\":\"9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d\"}]";
    // One emit first, untimed: every client in the room gets it, and its frame is the one the
    // bare server will send.
    clients[0]->send(event);
    wait_all(readers, 1, Clock::now());
    EmitFigures f;
    f.frame = readers.sample();

    const int senders = std::min(16, n);
    const long window = 500;
    const auto start = Clock::now();
    long least = readers.least();
    for (long i = 0; i < emits; ++i) {
        while (1 + i - least >= window) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            least = readers.least();
        }
        clients[static_cast<std::size_t>(i % senders)]->send(event);
    }
    const double seconds = wait_all(readers, 1 + emits, start);
    f.rate = static_cast<double>(n) * emits / seconds;
    readers.stop();
    for (auto& c : clients) c->finish();
    return f;
}

// ------------------------------------------------------------------ (a) the bare Poco server

struct BareRegistry {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<WebSocket*> sockets;
    bool done = false;
};

class BareHandler final : public Poco::Net::HTTPRequestHandler {
  public:
    explicit BareHandler(BareRegistry& r) : r_(r) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& resp) override {
        WebSocket ws(req, resp);
        ws.setNoDelay(true);
        std::unique_lock lock(r_.mu);
        r_.sockets.push_back(&ws);
        r_.cv.notify_all();
        r_.cv.wait(lock, [&] { return r_.done; });
    }

  private:
    BareRegistry& r_;
};

class BareFactory final : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit BareFactory(BareRegistry& r) : r_(r) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler(r_);
    }

  private:
    BareRegistry& r_;
};

// `emits` times the same text frame to each of N plain clients, from one sending thread.
double bare_rate(int n, int emits, const std::string& packet) {
    BareRegistry registry;
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket.listen(1024);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(n + 8);
    params->setMaxQueued(n + 8);
    Poco::ThreadPool pool("bare", 4, n + 16, 60);
    Poco::Net::HTTPServer server(new BareFactory(registry), pool, socket, params);
    server.start();
    std::vector<std::unique_ptr<Client>> clients;  // outlives the readers
    Readers readers(packet.substr(0, std::min<std::size_t>(packet.size(), 16)),
                    static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<Client>();
        c->ws = open_ws(socket.address().port(), "/bare");
        readers.add(*c);
        clients.push_back(std::move(c));
    }
    {
        std::unique_lock lock(registry.mu);
        registry.cv.wait(lock, [&] { return static_cast<int>(registry.sockets.size()) == n; });
    }
    const auto start = Clock::now();
    for (int i = 0; i < emits; ++i)
        for (WebSocket* ws : registry.sockets)
            ws->sendFrame(packet.data(), static_cast<int>(packet.size()), WebSocket::FRAME_TEXT);
    const double seconds = wait_all(readers, emits, start);
    readers.stop();
    for (auto& c : clients) c->finish();
    {
        std::lock_guard lock(registry.mu);
        registry.done = true;
    }
    registry.cv.notify_all();
    server.stopAll(true);
    return static_cast<double>(n) * emits / seconds;
}

// ------------------------------------------------------------------ (b) record-creation latency

struct Latency {
    double median_ms = 0, p95_ms = 0;
    long least_delivered = 0;  // data:record_created events of the client that got the fewest
};

// One program for (b): a base of several writers (each user may create 100 records a minute,
// so the load is spread over them), a table, and with real-time on `clients_in_room` clients
// of the owner in the base's room.
class RecordWriter {
  public:
    RecordWriter(const fs::path& dir, bool realtime, int clients_in_room, int requests)
        : sv_(serve(dir, realtime)),
          readers_("42[\"data:record_created\"", static_cast<std::size_t>(clients_in_room)) {
        const int port = sv_->q.port;
        const int writers = (requests + 79) / 80;
        for (int i = 0; i < writers; ++i)
            tokens_.push_back(sign_up(port, "w" + std::to_string(i) + "@bench.example.com", i));
        Http owner(port);
        const std::string base =
            must(owner, tokens_[0], "POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
        for (int i = 1; i < writers; ++i)
            must(owner, tokens_[0], "POST", "/api/bases/" + base + "/members",
                 {{"email", "w" + std::to_string(i) + "@bench.example.com"}, {"role", "editor"}});
        path_ = "/api/tables/" +
                must(owner, tokens_[0], "POST", "/api/bases/" + base + "/tables",
                     {{"name", "T"}})["data"]["id"]
                    .get<std::string>() +
                "/records";
        if (realtime) {
            for (int i = 0; i < clients_in_room; ++i) {
                clients_.push_back(connect_client(port, tokens_[0]));
                join(*clients_.back(), base);
                readers_.add(*clients_.back());
            }
        }
        for (int i = 0; i < writers; ++i) conns_.push_back(std::make_unique<Http>(port));
    }
    ~RecordWriter() {
        readers_.stop();
        for (auto& c : clients_) c->finish();
    }

    // Creates the `i`th record; answers the milliseconds from sending to the whole reply.
    double create(int i) {
        const std::size_t who = static_cast<std::size_t>(i) % tokens_.size();
        // Each request from an address of its own: the write limit counts the user.
        const Reply r = conns_[who]->send(
            "POST", path_,
            "Authorization: Bearer " + tokens_[who] + "\r\nX-Forwarded-For: 10.1." +
                std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\r\n",
            "{\"values\":{}}");
        if (r.status != 201)
            fail("record creation -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
        ++created_;
        return r.ms;
    }

    // The fewest data:record_created events a client of the room got, once all have arrived
    // or 30 s have passed.
    long least_delivered() {
        if (clients_.empty()) return 0;
        const auto start = Clock::now();
        while (readers_.least() < created_ && Clock::now() - start < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return readers_.least();
    }

  private:
    std::unique_ptr<Served> sv_;
    std::vector<std::string> tokens_;
    std::string path_;
    std::vector<std::unique_ptr<Http>> conns_;
    std::vector<std::unique_ptr<Client>> clients_;  // outlives the readers
    Readers readers_;
    long created_ = 0;
};

Latency figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    Latency l;
    l.median_ms = ms[ms.size() / 2];
    l.p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // 1000 clients and the bare server's as many again, in this process and in the program.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 16384) {
        lim.rlim_cur = std::min<rlim_t>(16384, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int emits = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::vector<int> sizes;
    for (int i = 2; i < argc - (argc > 3 ? 1 : 0); ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000};
    const int records = argc > 3 ? std::atoi(argv[argc - 1]) : 1000;
    if (emits < 1 || records < 1 ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 1; })) {
        std::fprintf(stderr, "usage: %s [emits] [clients...] [records]\n", argv[0]);
        return 2;
    }
    if (!fs::exists(program())) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", program().c_str());
        return 2;
    }
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-realtime-" + std::to_string(::getpid()));
    const std::string load_before = load_average();
    struct Row {
        int n;
        double bare, ours;
    };
    std::vector<Row> rows;
    std::string frame;
    Latency off, on;
    try {
        {
            progress("(a) quorvel in production with real-time on, its own redis-server");
            auto sv = serve(root / "emits", true);
            const std::string token = sign_up(sv->q.port, "emits@bench.example.com", 0);
            Http h(sv->q.port);
            for (int n : sizes) {
                const std::string base =
                    must(h, token, "POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
                const std::string table = must(h, token, "POST", "/api/bases/" + base + "/tables",
                                               {{"name", "T"}})["data"]["id"];
                progress("(a) N=" + std::to_string(n) + ": the program");
                const EmitFigures ours = program_rate(sv->q.port, token, base, table, n, emits);
                frame = ours.frame;
                progress("(a) N=" + std::to_string(n) + ": the bare Poco server");
                const double bare = bare_rate(n, emits, ours.frame);
                rows.push_back({n, bare, ours.rate});
            }
        }
        // Both programs run side by side and take turns, request by request, so that the
        // load of a shared machine falls on both alike.
        progress(
            "(b) record creation: the program with real-time off, and with it on and 100 "
            "clients in the room");
        RecordWriter without(root / "off", false, 0, records + 20);
        RecordWriter with(root / "on", true, 100, records + 20);
        for (int i = 0; i < 20; ++i) {  // warm-up
            without.create(i);
            with.create(i);
        }
        std::vector<double> ms_off, ms_on;
        for (int i = 20; i < 20 + records; ++i) {
            if (i % 2) {
                ms_off.push_back(without.create(i));
                ms_on.push_back(with.create(i));
            } else {
                ms_on.push_back(with.create(i));
                ms_off.push_back(without.create(i));
            }
        }
        off = figures(ms_off);
        on = figures(ms_on);
        on.least_delivered = with.least_delivered();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), root.c_str());
        return 1;
    }

    std::printf(
        "\n%s in production (real-time by -r), its own redis-server, SQLite in a fresh data "
        "folder, over loopback\n",
        program().c_str());
    std::printf(
        "(a) room emits: %d \"presence:cell_selected\" events sent by up to 16 clients of the "
        "room, each emitted by the program to the whole room; frame of %zu bytes\n",
        emits, frame.size());
    for (const Row& r : rows) {
        const double ratio = 100.0 * r.ours / r.bare;
        std::printf(
            "  N=%-5d bare Poco WebSocket: %11.0f msg/s   quorvel: %11.0f msg/s   ratio %5.1f %% "
            "(target >= 50 %%) %s\n",
            r.n, r.bare, r.ours, ratio, ratio >= 50 ? "met" : "NOT MET");
    }
    std::printf(
        "(b) record creation, %d requests one after another to each program, taking turns "
        "(after 20 untimed)\n",
        records);
    std::printf("  real-time off:              median %7.3f ms   p95 %7.3f ms\n", off.median_ms,
                off.p95_ms);
    std::printf(
        "  real-time on, 100 in room:  median %7.3f ms   p95 %7.3f ms   (each client received "
        ">= %ld data:record_created)\n",
        on.median_ms, on.p95_ms, on.least_delivered);
    const double rm = on.median_ms / off.median_ms, rp = on.p95_ms / off.p95_ms;
    std::printf(
        "  ratio:                      median %7.2f x %s  p95 %7.2f x %s  (targets 1.2 x, 1.5 x)\n",
        rm, rm <= 1.2 ? "met" : "NOT MET", rp, rp <= 1.5 ? "met" : "NOT MET");
    std::printf("machine: %u cores, load average (1 / 5 min) %s at the start, %s at the end\n",
                std::thread::hardware_concurrency(), load_before.c_str(), load_average().c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
