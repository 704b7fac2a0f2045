// The server program's temporary files: a server killed while it holds them (uploads, import
// uploads, spilled request bodies, workbook exports) leaves nothing in TMPDIR once the next
// server has started; an orderly stop leaves nothing either; a server that cannot see another's
// process (it runs in a process-id space of its own) leaves that live server's files alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/schema.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "support/loopback.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What is under `tmp`, as paths relative to it.
std::vector<std::string> entries_under(const std::string& tmp) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), tmp, ec).string());
    return out;
}

// Whether the process `pid` has a file under `tmp` open whose name starts with `prefix`, or one
// without a name there ("<folder>/#<inode> (deleted)") when `prefix` is empty; or, for a prefix,
// whether such a file is under `tmp`.
bool holds_temp_file(int pid, const std::string& tmp, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(e.path(), link_ec);
        if (link_ec || target.string().rfind(tmp + "/", 0) != 0) continue;
        const std::string name = target.filename().string();
        if (prefix.empty() ? name.rfind('#', 0) == 0 : name.rfind(prefix, 0) == 0) return true;
    }
    if (prefix.empty()) return false;
    for (const auto& path : entries_under(tmp))
        if (fs::path(path).filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

std::string multipart(const std::string& boundary, const std::string& filename,
                      const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
           boundary + "--\r\n";
}

// A server program on the production configuration whose TMPDIR is an empty folder of its
// own (or `tmp`, shared with another), started again at will over the same data, database and
// Redis server; under `launcher` when one is given.
class Rig {
  public:
    explicit Rig(const std::string& tmp = "")
        : port_(free_port()), env_(production_env(dir_.path(), port_, redis_.url())) {
        tmp_ = tmp.empty() ? dir_.path() + "/tmp" : tmp;
        fs::create_directories(tmp_);
        env_["TMPDIR"] = tmp_;
        env_["UPLOAD_FOLDER"] = dir_.path() + "/uploads";
    }
    bool start(const std::vector<std::string>& launcher = {}) {
        if (!redis_started_) redis_started_ = redis_.start();
        process_ = std::make_unique<ServerProcess>(env_, dir_.path(), launcher);
        return redis_started_ && process_->started() && wait_healthy(port_);
    }
    int stop(int signal) { return process_->stop(signal, 60s); }
    int port() const { return port_; }
    int pid() const { return process_->pid(); }
    const std::string& tmp() const { return tmp_; }
    const Env& env() const { return env_; }

  private:
    TempDir dir_;
    ThrowawayRedis redis_;
    int port_;
    Env env_;
    std::string tmp_;
    bool redis_started_ = false;
    std::unique_ptr<ServerProcess> process_;
};

// POSTs `body` to `path` as the holder of `token`: the reply's data (a test failure unless 201).
json created(int port, const std::string& token, const std::string& path, const json& body) {
    HttpReply r = http_request(port, "POST", path, body.dump(), json_headers(token));
    EXPECT_EQ(r.status, 201) << path << ": " << r.body;
    return r.body_json()["data"];
}

// A table "Small" in `base` with a text field "Name" and one record, exported by the server: the
// workbook's bytes ("" with a test failure when the export fails).
std::string small_workbook(int port, const std::string& token, const std::string& base) {
    const std::string small =
        created(port, token, "/api/bases/" + base + "/tables", {{"name", "Small"}})["id"];
    const std::string name = created(port, token, "/api/tables/" + small + "/fields",
                                     {{"name", "Name"}, {"type", "single_line_text"}})["id"];
    created(port, token, "/api/tables/" + small + "/records", {{"values", {{name, "one"}}}});
    const HttpReply workbook = http_request(port, "POST", "/api/export/excel",
                                            json{{"table_id", small}}.dump(), json_headers(token));
    EXPECT_EQ(workbook.status, 200) << workbook.body.substr(0, 300);
    return workbook.status == 200 ? workbook.body : "";
}

// Runs `work` on `threads` threads, each again and again, until the object goes.
class Repeat {
  public:
    Repeat(int threads, std::function<void(int)> work) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t, work] {
                while (!stop_) try {
                        work(t);
                    } catch (...) {
                        std::this_thread::sleep_for(10ms);
                    }
            });
    }
    ~Repeat() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST(TemporaryFiles, AKilledServerLeavesNothingInTmpdirOnceTheNextHasStarted) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    std::string token = admin_login(rig.port());
    ASSERT_FALSE(token.empty());
    auto call = [&](const std::string& path, const json& body) {
        return created(rig.port(), token, path, body);
    };
    const std::string base = call("/api/bases", {{"name", "Temp"}})["id"];
    const std::string table = call("/api/bases/" + base + "/tables", {{"name", "Rows"}})["id"];
    const std::string field =
        call("/api/tables/" + table + "/fields", {{"name", "Text"}, {"type", "long_text"}})["id"];
    // Enough records that a workbook of them takes a while to write; straight into the database.
    {
        if (!store::registry().find("users")) app::register_all_tables();
        store::Database db(rig.env().at("DATABASE_URL"), store::PoolOptions{});
        store::Session s(db);
        s.begin();
        for (int i = 0; i < 20000; ++i)
            store::insert_row(
                s, "records",
                {{"table_id", table},
                 {"values", {{field, std::string(200, static_cast<char>('a' + i % 26))}}}});
        s.commit();
        s.close();
        db.dispose();
    }
    // A small workbook to upload for import, made by the server itself.
    const std::string workbook = small_workbook(rig.port(), token, base);
    ASSERT_FALSE(workbook.empty());

    const std::string boundary = "----qvtempfiles";
    const std::string upload_body = multipart(boundary, "big.bin", std::string(20 << 20, 'u'));
    const std::string import_body = multipart(boundary, "book.xlsx", workbook);
    std::atomic<int> client{0};
    auto form_headers = [&] {
        auto h = json_headers(token);
        h["Content-Type"] = "multipart/form-data; boundary=" + boundary;
        // Each upload from an address of its own, so that no rate limit stops the load.
        const int n = ++client;
        h["X-Forwarded-For"] =
            "198.51." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
        return h;
    };
    std::vector<int> open_bodies;

    const struct {
        const char* kind;
        const char* prefix;  // of the file looked for; "" for a file without a name
        std::function<std::unique_ptr<Repeat>()> load;
    } cases[] = {
        {"uploads", "quorvel-upload-",
         [&] {
             return std::make_unique<Repeat>(3, [&](int) {
                 http_request(rig.port(), "POST", "/api/attachments/upload", upload_body,
                              form_headers());
             });
         }},
        {"import uploads", "excel_",
         [&] {
             return std::make_unique<Repeat>(2, [&](int) {
                 http_request(rig.port(), "POST", "/api/import/excel/analyze", import_body,
                              form_headers());
             });
         }},
        {"spilled bodies", "",
         [&] {
             // Bodies announced at 50 MiB of which 4 MiB come, more than is held in memory.
             for (int i = 0; i < 4; ++i) {
                 const int fd = connect_loopback(rig.port(), 60);
                 if (fd < 0) continue;
                 send_all(fd, "POST /api/tables/" + table +
                                  "/records HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                                  "Bearer " +
                                  token +
                                  "\r\nContent-Type: application/json\r\nContent-Length: "
                                  "52428800\r\n\r\n{\"values\":{\"x\":\"" +
                                  std::string(4 << 20, 'b'));
                 open_bodies.push_back(fd);
             }
             return std::unique_ptr<Repeat>();
         }},
        {"workbook exports", "qv-export-",
         [&] {
             return std::make_unique<Repeat>(2, [&](int) {
                 http_request(rig.port(), "POST", "/api/export/excel",
                              json{{"table_id", table}}.dump(), json_headers(token));
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        bool seen = false;
        {
            auto load = c.load();
            for (auto deadline = Clock::now() + 120s; !seen && Clock::now() < deadline;) {
                seen = holds_temp_file(rig.pid(), rig.tmp(), c.prefix);
                if (!seen) std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(seen) << "no temporary file of the kind appeared";
            EXPECT_EQ(rig.stop(SIGKILL), 128 + SIGKILL);
        }
        for (int fd : open_bodies) ::close(fd);
        open_bodies.clear();
        // A named file's kind leaves at least the killed server's folder behind.
        if (*c.prefix) {
            EXPECT_FALSE(entries_under(rig.tmp()).empty());
        }

        ASSERT_TRUE(rig.start());
        const auto after = entries_under(rig.tmp());
        EXPECT_TRUE(after.empty())
            << after.size() << " entries left, the first " << (after.empty() ? "" : after.front());
        token = admin_login(rig.port());
        ASSERT_FALSE(token.empty());
    }

    // An orderly stop removes the server's own folder, and a spreadsheet kept in it.
    const HttpReply kept =
        http_request(rig.port(), "POST", "/api/import/excel/analyze", import_body, form_headers());
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_FALSE(entries_under(rig.tmp()).empty());
    EXPECT_EQ(rig.stop(SIGTERM), 0);
    EXPECT_TRUE(entries_under(rig.tmp()).empty());
}

// The process whose parent is `parent` (the server a launcher started), or 0.
int child_of(int parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (fields >> state >> ppid && ppid == parent) return std::stoi(pid);
    }
    return 0;
}

TEST(TemporaryFiles, AServerInAnotherPidSpaceLeavesALiveServersFolderAndItsKeptSpreadsheet) {
    // A server in a process-id space of its own sees none of the processes outside it, as in a
    // container on this host's network with a shared /tmp.
    const std::vector<std::string> own_pid_space = {"unshare", "--pid", "--fork", "--mount-proc",
                                                    "--kill-child=SIGTERM"};
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no process-id space of its own can be made here (needs root)";

    Rig live;
    ASSERT_TRUE(live.start());
    const std::string token = admin_login(live.port());
    ASSERT_FALSE(token.empty());
    const std::string base = created(live.port(), token, "/api/bases", {{"name", "Kept"}})["id"];
    const std::string workbook = small_workbook(live.port(), token, base);
    ASSERT_FALSE(workbook.empty());
    const std::string boundary = "----qvkept";
    auto form = json_headers(token);
    form["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    const HttpReply analyzed = http_request(live.port(), "POST", "/api/import/excel/analyze",
                                            multipart(boundary, "book.xlsx", workbook), form);
    ASSERT_EQ(analyzed.status, 200) << analyzed.body;
    const std::string key = analyzed.body_json()["data"]["file_key"];

    // The live server's folder, named for this host; beside it, one that a server of an older
    // version left when it was killed (its process gone, no lock on its owner file).
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(live.tmp())) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path own = folders[0];
    const std::string name = own.filename().string();  // quorvel-<host>-<pid>-<start>-<random>
    const std::string host = name.substr(8, name.find('-', 8) - 8);
    const fs::path left = fs::path(live.tmp()) / ("quorvel-" + host + "-999999-1-a1B2c3");
    fs::create_directories(left / "inner");
    std::ofstream(left / "owner") << "999999 1\n";

    Rig other(live.tmp());
    ASSERT_TRUE(other.start(own_pid_space));
    // Its start swept what was left, so it did look at the live server's folder.
    bool swept = false;
    for (auto deadline = Clock::now() + 60s; !swept && Clock::now() < deadline;) {
        swept = !fs::exists(left);
        if (!swept) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(swept) << "the other server did not sweep the folder left by a killed server";
    EXPECT_TRUE(fs::is_directory(own));

    const HttpReply made = http_request(live.port(), "POST", "/api/import/excel/create-table",
                                        json{{"base_id", base},
                                             {"table_name", "From the kept file"},
                                             {"file_key", key},
                                             {"fields", {{{"source_column", "Name"}}}}}
                                            .dump(),
                                        json_headers(token));
    EXPECT_EQ(made.status, 201) << made.body;

    // The launcher passes no signal on: the server under it stops in order, and so does it.
    const int server = child_of(other.pid());
    ASSERT_GT(server, 0);
    ::kill(server, SIGTERM);
    EXPECT_EQ(other.stop(0), 0);
    EXPECT_TRUE(fs::is_directory(own));
}

}  // namespace
}  // namespace quorvel::testing
