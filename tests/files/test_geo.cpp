// Region data and IP location: levels and languages, files replaced or removed while the
// server runs, a broken file tried again, and the map service's IP location against a
// loopback stub (its answer shapes, the request it sees, trusted and untrusted peers, a stub
// that never answers, and the key kept out of the log).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/server_config.h"
#include "files/files_fixture.h"
#include "util/log.h"

namespace quorvel::testing::files_tests {
namespace {

namespace fs = std::filesystem;

// A loopback HTTP server that records each request's head and answers with a fixed body, or
// never answers at all.
class Stub {
  public:
    // Port 0, left by the zeroed address, lets the kernel pick a free port, which getsockname then
    // reads back. The thread starts last, when the socket and port it depends on are set.
    Stub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Stub() {
        // The flag has to be set before the join, or serve() would never leave its loop. The
        // socket is closed only after the join, so the thread cannot poll a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Body and mode change under one lock, so serve() cannot pair a new body with the old mode.
    // Calling this with the default hang value also releases a connection that is being held.
    void answer(std::string body, bool hang = false) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        hang_ = hang;
    }
    // Returns a copy made under the lock, so the caller can walk it while the thread records more
    // requests.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    bool hanging() {
        std::lock_guard lock(mutex_);
        return hang_;
    }
    // Connections are handled one at a time on this thread. While one is held unanswered, later
    // ones wait in the listen backlog.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle stub takes to notice stop_, and so how long
            // the destructor waits.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            // A request head may arrive in several pieces, so reading goes on to the blank line
            // that ends it. A client silent for 2 seconds, or one that closes, ends the reading
            // with what has come so far.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd cp{c, POLLIN, 0};
                if (::poll(&cp, 1, 2000) <= 0) break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            std::string body;
            bool hang;
            {
                std::lock_guard lock(mutex_);
                // Recorded before any answer is sent, so a test that has its reply can count on
                // finding the request in requests().
                requests_.push_back(head);
                body = body_;
                hang = hang_;
            }
            if (hang) {
                // Until told to answer again: then the held connection is closed unanswered.
                while (!stop_ && hanging())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                // The status is 500 even for good bodies, and the tests still expect the
                // coordinates from them: the service has to go by the body, not the status.
                // Content-Length counts bytes, as needed for UTF-8 addresses.
                std::string reply =
                    "HTTP/1.1 500 Oops\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)!::write(c, reply.data(), reply.size());
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it and serve() reads it without taking the mutex.
    std::atomic<bool> stop_{false};
    // Guards body_, hang_ and requests_, which the test thread and the serving thread both use.
    std::mutex mutex_;
    std::string body_ = "{}";
    bool hang_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Changes settings of the serving configuration for the life of the object.
struct Settings {
    // Taken before the constructor body runs, so it holds the settings as they were. Nested
    // objects must end in reverse order of creation, as scopes do, for each to put back what it
    // found.
    std::shared_ptr<const core::ServerConfig> saved = core::server_config();
    // The change is made on a copy, which is then set as a whole, so the running server is not
    // handed a half-changed configuration.
    explicit Settings(const std::function<void(core::ServerConfig&)>& change) {
        core::ServerConfig c = *saved;
        change(c);
        core::set_server_config(c);
    }
    ~Settings() { core::set_server_config(*saved); }
};

// Mixes good entries with empty names, entries that have no name, and "children" given as a text
// or an object instead of a list.
const char* const kChinaZh = R"({"children": [
  {"name": "北京市", "alphabetic": "B", "children": [
    {"name": "北京城区", "children": [{"name": "东城区"}, {"name": ""}, {"code": 1}, {"name": "西城区"}]}]},
  {"name": "", "children": []},
  {"code": 7},
  {"name": "河北省", "alphabetic": "", "children": [{"name": "石家庄市", "children": "none"}, {"name": "唐山市"}]},
  {"name": "台湾省", "children": {"not": "a list"}}
]})";
// Differs from the Chinese tree in names and size, so an answer shows which of the two files was
// read.
const char* const kChinaEn =
    R"({"children": [{"name": "Beijing", "children": [{"name": "Beijing City", "children": [{"name": "Dongcheng"}]}]}]})";

// One server and one data folder serve all tests of the suite. Files therefore outlive the test
// that wrote them, and each test writes or removes the ones its answers depend on.
class Geo : public FilesTest {
  protected:
    static void SetUpTestSuite() {
        start_server();
        dir_ = new TempDir();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        stop_server();
    }
    static std::string file(const std::string& name) { return dir_->path() + "/" + name; }
    // Writes a data file with a modification time of its own, so the cache sees the change.
    static void put(const std::string& name, const std::string& text, int mtime_offset_seconds) {
        // The time is set after the write, since writing would set it anew. Offsets such as 10 and
        // 20 keep two quick writes apart even where the file system's clock is coarse.
        write_file(file(name), text);
        fs::last_write_time(file(name), fs::file_time_type::clock::now() +
                                            std::chrono::seconds(mtime_offset_seconds));
    }
    static json data(const User& who, const std::string& path,
                     std::map<std::string, std::string> headers = {}) {
        // Fetches as the given user and returns only the "data" part; the path is put in the
        // failure text because many cases share this helper.
        HttpReply r = call(who, "GET", path, nullptr, std::move(headers));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        const json j = r.body_json();
        EXPECT_EQ(j["success"], true);
        return j["data"];
    }
    // A pointer, so that the folder is made and removed with the suite rather than at program
    // start and exit.
    static TempDir* dir_;
};
TempDir* Geo::dir_ = nullptr;

TEST_F(Geo, LocationsFollowTheLevelAndTheLanguage) {
    Settings use([](core::ServerConfig& c) { c.geo_data_dir = dir_->path(); });
    put("cn-location.json", kChinaZh, 1);
    put("en-location.json", kChinaEn, 1);
    const User u = make_user("geo");
    // The district list shrinks from four entries to two: the empty name and the entry with only a
    // code are dropped. Districts carry no "children" key at all.
    const json beijing_full = {
        {"name", "北京市"},
        {"alphabetic", "B"},
        {"children",
         {{{"name", "北京城区"}, {"children", {{{"name", "东城区"}}, {{"name", "西城区"}}}}}}}};
    // The empty "alphabetic" is left out rather than sent as an empty text. A city whose children
    // are a text, or missing, gets an empty list.
    const json hebei_full = {{"name", "河北省"},
                             {"children",
                              {{{"name", "石家庄市"}, {"children", json::array()}},
                               {{"name", "唐山市"}, {"children", json::array()}}}}};
    const json taiwan_full = {{"name", "台湾省"}, {"children", json::array()}};
    const json zh_full = {beijing_full, hebei_full, taiwan_full};
    const json en_full = {
        {{"name", "Beijing"},
         {"children", {{{"name", "Beijing City"}, {"children", {{{"name", "Dongcheng"}}}}}}}}};
    // At this level the "children" key is gone, not empty, while "alphabetic" stays.
    const json zh_provinces = {
        {{"name", "北京市"}, {"alphabetic", "B"}}, {{"name", "河北省"}}, {{"name", "台湾省"}}};
    // Here the cut comes one step lower: provinces keep their "children" list, even an empty one,
    // and the cities have no such key.
    const json zh_cities = {
        {{"name", "北京市"}, {"alphabetic", "B"}, {"children", {{{"name", "北京城区"}}}}},
        {{"name", "河北省"}, {"children", {{{"name", "石家庄市"}}, {{"name", "唐山市"}}}}},
        {{"name", "台湾省"}, {"children", json::array()}}};
    // The query is appended to the path as it stands; an empty accept_language means the header is
    // not sent.
    struct Case {
        std::string query, accept_language;
        json want;
    };
    // The level is trimmed and compared without case, and an empty one means the full tree. A lang
    // parameter outranks the header even when it names no known language: "fr" with an en-GB
    // header gives Chinese. In the header only the first language counts, so "fr-FR, en" gives
    // Chinese too.
    const std::vector<Case> cases = {
        {"", "", zh_full},
        {"?level=district", "", zh_full},
        {"?level=", "en-US", en_full},
        {"?level=%20Province%20", "", zh_provinces},
        {"?level=city", "", zh_cities},
        {"?lang=EN-us", "", en_full},
        {"?lang=en", "zh-CN", en_full},
        {"?lang=english", "", en_full},
        {"?lang=fr", "en-GB", zh_full},
        {"?lang=ZH", "en-GB", zh_full},
        {"", "en-GB,en;q=0.9", en_full},
        {"", "fr-FR, en", zh_full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.accept_language);
        std::map<std::string, std::string> headers;
        if (!c.accept_language.empty()) headers["Accept-Language"] = c.accept_language;
        EXPECT_EQ(data(u, "/api/geo/china-locations" + c.query, headers), c.want);
    }
    EXPECT_EQ(call(u, "GET", "/api/geo/config").body_json()["message"], zh("fetched_successfully"));
    // Near misses such as "provinces" are refused, not rounded to the closest level or treated as
    // the full tree.
    for (const std::string level : {"town", "provinces", "0"}) {
        expect_refusal(call(u, "GET", "/api/geo/china-locations?level=" + level),
                       {400, "invalid_parameter", "", false});
    }
    // A default-built User carries no valid token, so this shows that the region data needs a
    // signed-in caller.
    expect_refusal(call(User{}, "GET", "/api/geo/china-locations"),
                   {401, zh("invalid_authentication_token"), "unauthorized", false});
}

TEST_F(Geo, RegionsKeepTheFileOrderAndDropWhatIsNotARegion) {
    Settings use([](core::ServerConfig& c) { c.geo_data_dir = dir_->path(); });
    // "Africa" stands last on purpose: sorted by key it would come first, so the expected order
    // proves the file's own is kept. The text under "说明" is no list and drops out, while an empty
    // list stays as a region without items.
    put("cn-region-location.json",
        R"({"亚洲": ["中国", "", 5, "日本"], "说明": "text", "欧洲": ["法国"], "Africa": []})", 1);
    // Valid JSON of the wrong shape counts as no regions, with a normal 200 answer.
    put("en-region-location.json", R"(["not", "an", "object"])", 1);
    const User u = make_user("regions");
    EXPECT_EQ(data(u, "/api/geo/regions"), json({{{"name", "亚洲"}, {"items", {"中国", "日本"}}},
                                                 {{"name", "欧洲"}, {"items", {"法国"}}},
                                                 {{"name", "Africa"}, {"items", json::array()}}}));
    EXPECT_EQ(data(u, "/api/geo/regions?lang=en"), json::array());
}

TEST_F(Geo, FilesAreReadAgainWhenReplacedAndMissingOrBrokenFilesGiveEmptyLists) {
    Settings use([](core::ServerConfig& c) { c.geo_data_dir = dir_->path(); });
    const User u = make_user("reload");
    const std::string path = "/api/geo/china-locations?level=province";
    // The two writes differ in time by about 10 seconds, which is what makes the cache read the
    // second one.
    put("cn-location.json", R"({"children": [{"name": "甲"}]})", 10);
    EXPECT_EQ(data(u, path), json({{{"name", "甲"}}}));
    put("cn-location.json", R"({"children": [{"name": "乙"}]})", 20);
    EXPECT_EQ(data(u, path), json({{{"name", "乙"}}}));
    // A removed file must give an empty list at once, not the province still held from the last
    // read.
    fs::remove(file("cn-location.json"));
    EXPECT_EQ(data(u, path), json::array());

    // A broken file is not remembered: once it is mended, even with the same time, it is read.
    TempDir logs;
    // The log moves to a file of this test's own, so the search below finds only lines written
    // from here on.
    util::close_log_file();
    util::open_log_file({logs.path() + "/quorvel.log", 10485760, 10, true}, util::LogLevel::Info);
    put("cn-location.json", R"({"children": [)", 30);
    // Kept so the mended file can get exactly this time. Had the failed read been cached under it,
    // the last request would still get the empty list.
    const auto broken_time = fs::last_write_time(file("cn-location.json"));
    EXPECT_EQ(data(u, path), json::array());
    write_file(file("cn-location.json"), R"({"children": [{"name": "丙"}]})");
    fs::last_write_time(file("cn-location.json"), broken_time);
    EXPECT_EQ(data(u, path), json({{{"name", "丙"}}}));
    // Closed before reading, so the check does not depend on lines the writer may still hold.
    util::close_log_file();
    const std::string log = read_file(logs.path() + "/quorvel.log");
    EXPECT_NE(
        log.find("ERROR: [GeoService] 读取地理数据文件失败 " + file("cn-location.json") + ": "),
        std::string::npos)
        << log;
    // Leaves no location file behind in the folder the suite shares.
    fs::remove(file("cn-location.json"));
}

TEST_F(Geo, MapSettingsFollowTheKey) {
    const User u = make_user("mapconfig");
    {
        // Both trailing slashes of the address are expected to go, so a path can be appended with
        // a single one. This object ends with its block, so the next one starts from the original
        // settings.
        Settings use([](core::ServerConfig& c) {
            c.tianditu_key = "";
            c.tianditu_api_base = "https://maps.example/api//";
        });
        EXPECT_EQ(data(u, "/api/geo/config"), json({{"provider", "tianditu"},
                                                    {"apiBase", "https://maps.example/api"},
                                                    {"key", ""},
                                                    {"enabled", false}}));
        // With no key, locate answers that it is disabled; the address here is no stub, and none
        // is needed.
        EXPECT_EQ(data(u, "/api/geo/locate"), json({{"enabled", false}}));
    }
    Settings use([](core::ServerConfig& c) {
        // Blanks around the key are cut: the expected key is "abc", and it is enough to switch the
        // service on.
        c.tianditu_key = "  abc  ";
        c.tianditu_api_base = "https://maps.example";
    });
    EXPECT_EQ(data(u, "/api/geo/config"), json({{"provider", "tianditu"},
                                                {"apiBase", "https://maps.example"},
                                                {"key", "abc"},
                                                {"enabled", true}}));
}

TEST_F(Geo, IpLocationReadsTheMapServicesAnswerShapes) {
    Stub stub;
    // Holds an ampersand and a space so that the requests checked below show whether the value was
    // encoded.
    const std::string key = "k&ey secret";
    Settings use([&](core::ServerConfig& c) {
        c.tianditu_key = key;
        c.tianditu_api_base = "http://127.0.0.1:" + std::to_string(stub.port()) + "/api/";
    });
    const User u = make_user("locate");
    const json off = {{"enabled", false}};
    // Builds the expected answer for a located address. JSON numbers compare by value, so a whole
    // 40 matches 40.0.
    auto on = [](double lng, double lat, const std::string& address) {
        return json{
            {"enabled", true}, {"lng", lng}, {"lat", lat}, {"address", address}, {"source", "ip"}};
    };
    struct Case {
        std::string answer;
        json want;
    };
    // Places are tried in turn: result.location, then result.lonlat, then lng and lat at the top.
    // With lng "x" the location fails and "3,4" is used. Numbers may come as texts with blanks
    // around them, but "nan", true, a missing half or three parts are refused. When no place gives
    // a pair the answer is only {"enabled": false}, and a missing address becomes an empty text.
    const std::vector<Case> cases = {
        {R"({"result": {"location": {"lng": 116.39, "lat": 39.9}, "address": "北京"}})",
         on(116.39, 39.9, "北京")},
        {R"({"result": {"location": {"lng": "116.5", "lat": "40"}}})", on(116.5, 40, "")},
        {R"({"result": {"lonlat": " 116.39 , 39.9 ", "address": "A"}})", on(116.39, 39.9, "A")},
        {R"({"lng": "121.5", "lat": 31.2, "address": "S"})", on(121.5, 31.2, "S")},
        {R"({"result": "text", "lng": 1, "lat": 2})", on(1, 2, "")},
        {R"({"result": {"location": {"lng": "x", "lat": 1}, "lonlat": "3,4"}})", on(3, 4, "")},
        {R"({"result": {"location": [1, 2], "lonlat": "1,2,3"}, "lng": true, "lat": 2})", off},
        {R"({"result": {"location": {"lng": 1}}})", off},
        {R"({"lng": "nan", "lat": 1})", off},
        {R"([1, 2])", off},
        {"<html>busy</html>", off},
        {"", off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        stub.answer(c.answer);
        EXPECT_EQ(data(u, "/api/geo/locate"), c.want);
    }

    // What the map service sees: path, encoded query values and the program's name.
    stub.clear();
    stub.answer(R"({"lng": 1, "lat": 2})");
    data(u, "/api/geo/locate", {{"X-Forwarded-For", " 1.2.3.4 , 10.0.0.1"}});
    data(u, "/api/geo/locate", {{"X-Real-IP", "5.6.7.8"}});
    data(u, "/api/geo/locate", {{"X-Forwarded-For", ""}, {"Forwarded", "for=9.9.9.9"}});
    {
        Settings untrusted([](core::ServerConfig& c) { c.trusted_proxies = {"10.9.9.9"}; });
        data(u, "/api/geo/locate", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}});
    }
    {
        // Without a key nothing is sent at all.
        Settings keyless([](core::ServerConfig& c) { c.tianditu_key = " "; });
        EXPECT_EQ(data(u, "/api/geo/locate", {{"X-Forwarded-For", "1.2.3.4"}}), off);
    }
    const auto seen = stub.requests();
    // Five locate calls give four requests, since the keyless one sends nothing. This must stop
    // the test on failure, because the loop indexes sent by the same number.
    ASSERT_EQ(seen.size(), 4u);
    const std::vector<std::string> sent = {"1.2.3.4", "5.6.7.8", "127.0.0.1", "127.0.0.1"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i]);
        // Searching backwards from position 0 can match only at the start, so the request line has
        // to begin the head. The base address ends in a slash, yet the path holds just one there.
        EXPECT_EQ(seen[i].rfind(
                      "GET /api/ip/location?tk=k%26ey%20secret&ip=" + sent[i] + " HTTP/1.1\r\n", 0),
                  0u);
        EXPECT_NE(seen[i].find("\r\nUser-Agent: Quorvel\r\n"), std::string::npos);
    }
}

TEST_F(Geo, AMapServiceThatNeverAnswersGivesUpAfterFiveSecondsWithoutLoggingTheKey) {
    Stub stub;
    const std::string key = "very-secret-map-key";
    Settings use([&](core::ServerConfig& c) {
        c.tianditu_key = key;
        c.tianditu_api_base = "http://127.0.0.1:" + std::to_string(stub.port());
    });
    const User u = make_user("hang");
    TempDir logs;
    util::close_log_file();
    // Debug level lets the most lines through, which makes the check that the key is absent from
    // them stricter.
    util::open_log_file({logs.path() + "/quorvel.log", 10485760, 10, true}, util::LogLevel::Debug);
    // The body is not used in this mode: the stub takes the request and holds the connection open.
    stub.answer("", true);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(data(u, "/api/geo/locate"), json({{"enabled", false}}));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the wait really ran into the time limit and did not fail at once;
    // the upper one leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(9));
    // Also ends the hold on the first connection, so the stub can accept the next request. This
    // second failure is an unreadable answer, not a silent one.
    stub.answer("not json");
    EXPECT_EQ(data(u, "/api/geo/locate"), json({{"enabled", false}}));
    util::close_log_file();
    const std::string log = read_file(logs.path() + "/quorvel.log");
    EXPECT_NE(log.find("ERROR: [GeoService] 天地图 IP 定位请求失败: "), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    // The request path must be absent too, since the address that contains it also carries the key
    // in its query.
    EXPECT_EQ(log.find("ip/location"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel::testing::files_tests
