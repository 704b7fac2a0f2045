// Peak memory of exports, measured on the server program: a table of wide records, far larger
// than the bound, exports in each format while the server's resident memory stays within the
// bound above what it held before.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/schema.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

namespace quorvel::testing {
namespace {

// The highest resident memory of `pid` while `work` runs, in KiB: the kernel's peak figure,
// restarted at the current figure before the work, where the kernel allows that; otherwise
// samples taken every few milliseconds.
template <class F>
long peak_during(int pid, F&& work) {
    const bool reset = static_cast<bool>(
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5" << std::flush);
    std::atomic<bool> done{false};
    std::atomic<long> sampled{proc_status_kib(pid, "VmRSS")};
    std::thread sampler([&] {
        while (!done) {
            sampled = std::max(sampled.load(), proc_status_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    work();
    done = true;
    sampler.join();
    return reset ? std::max(sampled.load(), proc_status_kib(pid, "VmHWM")) : sampled.load();
}

struct Download {
    int status = 0;
    std::size_t bytes = 0;
    std::string start;  // the first bytes
};

// Posts `body` and reads the reply as it comes, keeping only its size and first bytes.
Download download(int port, const std::string& path, const std::string& token,
                  const std::string& body) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(600, 0));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, path,
                               Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    req.setContentType("application/json");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    Download d;
    d.status = resp.getStatus();
    std::vector<char> buf(1 << 16);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<std::size_t>(in.gcount());
        if (d.start.size() < 200) d.start.append(buf.data(), std::min<std::size_t>(n, 200));
        d.bytes += n;
    }
    return d;
}

TEST(ExportMemory, PeakStaysWithinTheBoundWhateverTheTableSize) {
    constexpr long kBoundKiB = 100 * 1024;
    // 2,500 records of four 10,000-character texts: 100 MB of stored text, which an export built
    // whole in memory holds several times over.
    constexpr int kRecords = 2500, kTexts = 4, kTextSize = 10000;

    ProductionServer server;
    ASSERT_TRUE(server.start());
    const int port = server.port();
    const std::string token = admin_login(port);
    ASSERT_FALSE(token.empty());
    const auto headers = json_headers(token);
    auto call = [&](const std::string& path, const json& body) {
        HttpReply r = http_request(port, "POST", path, body.dump(), headers);
        EXPECT_EQ(r.status, 201) << path << ": " << r.body;
        return r.body_json()["data"];
    };
    const std::string base = call("/api/bases", {{"name", "Wide"}})["id"];
    const json table = call("/api/bases/" + base + "/tables", {{"name", "Wide"}});
    const std::string table_id = table["id"];
    std::vector<std::string> fields;
    for (int f = 0; f < kTexts; ++f)
        fields.push_back(
            call("/api/tables/" + table_id + "/fields",
                 {{"name", "Text " + std::to_string(f)}, {"type", "long_text"}})["id"]);

    // The records go straight into the database, so that the server holds none of them before
    // the exports.
    {
        if (!store::registry().find("users")) app::register_all_tables();
        store::Database db(server.env().at("DATABASE_URL"), store::PoolOptions{});
        store::Session s(db);
        s.begin();
        std::string text(kTextSize, ' ');
        for (int i = 0; i < kRecords; ++i) {
            json values = json::object();
            for (int f = 0; f < kTexts; ++f) {
                for (int c = 0; c < kTextSize; ++c)
                    text[static_cast<std::size_t>(c)] = static_cast<char>('a' + (i + f + c) % 26);
                values[fields[static_cast<std::size_t>(f)]] = text;
            }
            store::insert_row(s, "records", {{"table_id", table_id}, {"values", values}});
        }
        s.commit();
        s.close();
        db.dispose();
    }

    // An export of an empty table first, so that what every export needs once is already there.
    const std::string empty = call("/api/bases/" + base + "/tables", {{"name", "Empty"}})["id"];
    ASSERT_EQ(download(port, "/api/export/csv", token, json{{"table_id", empty}}.dump()).status,
              200);

    for (const char* format : {"csv", "json", "excel"}) {
        SCOPED_TRACE(format);
        const long before = proc_status_kib(server.pid(), "VmRSS");
        ASSERT_GT(before, 0);
        Download d;
        const long peak = peak_during(server.pid(), [&] {
            d = download(port, std::string("/api/export/") + format, token,
                         json{{"table_id", table_id}}.dump());
        });
        ASSERT_EQ(d.status, 200) << d.start;
        if (std::string(format) != "excel") {
            EXPECT_GT(d.bytes, static_cast<std::size_t>(kRecords) * kTexts * kTextSize);
        }
        std::printf("[ export ] %-5s %zu bytes, server RSS %ld KiB before, peak %ld KiB (+%ld)\n",
                    format, d.bytes, before, peak, peak - before);
        EXPECT_LT(peak - before, kBoundKiB) << "peak " << peak << " KiB, before " << before;
    }
}

}  // namespace
}  // namespace quorvel::testing
