// Record listing with lookups and a two-way link: the median time of a page of 100 records
// over loopback HTTP, first for a plain table, then after two lookup fields (a sum and a
// filtered count over a 200-record source table) and one two-way link field (every listed
// record linked) were added; prints both medians and their ratio.
//
// A second table with the same records stays plain; its pages are read in turn with the
// changed table's, so both medians of a ratio are taken under the same machine load.
//
//   bench/records_lookups [records=5000] [pages=20]
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "access/tokens.h"
#include "app/application.h"
#include "core/users.h"
#include "links/link_service.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/libraries.h"
#include "web/server.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Holds one keep-alive session that its calls share, so a timed page normally carries no
// connection set-up. It serves one request at a time and must stay on one thread. The token starts
// empty, and main has to fill it before the first call.
struct Client {
    Poco::Net::HTTPClientSession session;
    std::string token;
    explicit Client(int port) : session("127.0.0.1", static_cast<Poco::UInt16>(port)) {
        session.setKeepAlive(true);
    }
    // Sends one request and answers the parsed JSON. A status of 300 or more prints the start of
    // the reply and ends the process, so callers index into the result without checking it. A null
    // body sends no content, but the length of 0 is still declared.
    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
        req.set("Authorization", "Bearer " + token);
        const std::string text = body.is_null() ? "" : body.dump();
        if (!text.empty()) req.setContentType("application/json");
        req.setContentLength(static_cast<std::streamsize>(text.size()));
        session.sendRequest(req) << text;
        Poco::Net::HTTPResponse res;
        std::stringstream ss;
        // The reply is read to its end even for an error status, since a kept-alive session must
        // be drained before it can carry the next request.
        ss << session.receiveResponse(res).rdbuf();
        if (res.getStatus() >= 300) {
            std::fprintf(stderr, "%s %s -> %d %s\n", method.c_str(), path.c_str(), res.getStatus(),
                         ss.str().substr(0, 300).c_str());
            std::exit(1);
        }
        return json::parse(ss.str());
    }
};

// Takes its samples by value, so sorting leaves the caller's order alone. For an even number it
// answers the upper of the two middle values: 20 samples give index 10, the 11th smallest. There
// must be at least one sample.
double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The median time of a page of 100 of each table over pages 1..pages, the tables' pages read in
// turn.
std::vector<double> page_medians(Client& c, const std::vector<std::string>& tables, int pages) {
    // Samples are kept per table, and the answer has the order of `tables`: the caller finds the
    // first table's median at index 0.
    std::vector<std::vector<double>> ms(tables.size());
    // Pages are the outer loop, so two tables read over 2 pages are asked for as first 1, second
    // 1, first 2, second 2. A slow spell of the machine then falls on both.
    for (int p = 1; p <= pages; ++p)
        for (std::size_t t = 0; t < tables.size(); ++t) {
            // The time covers the request, the whole reply and its JSON parsing, because call()
            // returns parsed data.
            auto t0 = Clock::now();
            json r = c.call("GET", "/api/tables/" + tables[t] +
                                       "/records?per_page=100&page=" + std::to_string(p));
            ms[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // A short page is reported but its time still counts. With 1000 records and 20 pages,
            // pages 11 to 20 have nothing to list, so the record count should be at least 100
            // times the pages.
            if (r["data"].size() != 100)
                std::fprintf(stderr, "page %d: %zu records\n", p, r["data"].size());
        }
    std::vector<double> out;
    for (auto& m : ms) out.push_back(median(m));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::util::Libraries libraries;  // before any thread starts
    const long count = argc > 1 ? std::atol(argv[1]) : 5000;
    const int pages = argc > 2 ? std::atoi(argv[2]) : 20;
    auto dir = std::filesystem::temp_directory_path() /
               ("quorvel-bench-lookups-" + std::to_string(::getpid()));
    // The process id gives each run its own folder. The final 1 in the two setenv calls below
    // replaces values from the caller's environment, pointing them into this folder.
    std::filesystem::create_directories(dir);
    ::setenv("DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("TEST_DATABASE_URL", ("sqlite:///" + (dir / "bench.db").string()).c_str(), 1);
    // Keys already set in the environment are kept. All of these variables are set before the
    // server starts its threads, because changing the environment while another thread reads it is
    // a data race.
    if (!std::getenv("JWT_SECRET_KEY")) ::setenv("JWT_SECRET_KEY", "bench-jwt-key", 1);
    if (!std::getenv("SECRET_KEY")) ::setenv("SECRET_KEY", "bench-secret", 1);
    auto application = quorvel::app::create_app("testing", false);
    application->debug = false;
    quorvel::web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is why the client asks the server for the
    // port after start().
    options.port = 0;
    quorvel::web::Server server(
        [application](quorvel::web::Request& r) { return application->handle(r); }, options);
    server.start();

    Client c(server.port());
    {
        auto& s = quorvel::store::session();
        quorvel::store::create_all(s);
        s.begin();
        auto user = quorvel::core::create_user(
            s, quorvel::core::NewUser{"bench@example.com", "Passw0rd!", "Bench"});
        // The user must be committed before the first HTTP call, as other database connections
        // cannot see the row until then.
        s.commit();
        c.token = quorvel::access::create_token(user["id"].get<std::string>(), "access", 36000,
                                                {{"token_version", 0}});
    }
    const std::string base = c.call("POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
    const std::string a =
        c.call("POST", "/api/bases/" + base + "/tables", {{"name", "Orders"}})["data"]["id"];
    const std::string plain_table =
        c.call("POST", "/api/bases/" + base + "/tables", {{"name", "Plain"}})["data"]["id"];
    const std::string b =
        c.call("POST", "/api/bases/" + base + "/tables", {{"name", "Items"}})["data"]["id"];
    // Both tables get the same eight fields, text for even k and number for odd k, so they differ
    // only by what is added to the first one later.
    std::vector<std::string> a_fields, plain_fields;
    for (int k = 0; k < 8; ++k)
        for (auto [table, list] :
             {std::pair{&a, &a_fields}, std::pair{&plain_table, &plain_fields}})
            list->push_back(c.call("POST", "/api/tables/" + *table + "/fields",
                                   {{"type", k % 2 ? "number" : "single_line_text"},
                                    {"name", "F" + std::to_string(k)}})["data"]["id"]);
    const std::string price = c.call("POST", "/api/tables/" + b + "/fields",
                                     {{"type", "number"}, {"name", "Price"}})["data"]["id"];

    // Records go in batches of up to 1000 per request: a count of 2500 makes requests of 1000,
    // 1000 and 500. Both tables get the same values for the same j.
    for (auto [table, fields] : {std::pair{&a, &a_fields}, std::pair{&plain_table, &plain_fields}})
        for (long i = 0; i < count; i += 1000) {
            json records = json::array();
            for (long j = i; j < std::min(count, i + 1000); ++j) {
                json v = json::object();
                // The parity test must match the one used when the fields were created. Record 100
                // gets "row 100" in the text fields and 100 % 97 + 0.5 = 3.5 in the number fields.
                for (std::size_t k = 0; k < fields->size(); ++k)
                    v[(*fields)[k]] = k % 2 ? json(static_cast<double>(j % 97) + 0.5)
                                            : json("row " + std::to_string(j));
                records.push_back({{"values", v}});
            }
            c.call("POST", "/api/tables/" + *table + "/records/batch", {{"records", records}});
        }
    // The 200 source records carry the prices 0 to 49 four times over, which adds up to 4 * 1225 =
    // 4900. Their ids are kept for the linking step.
    json items = json::array();
    for (int j = 0; j < 200; ++j) items.push_back({{"values", {{price, j % 50}}}});
    json b_ids = c.call("POST", "/api/tables/" + b + "/records/batch",
                        {{"records", items}})["data"]["record_ids"];

    page_medians(c, {a, plain_table}, 2);  // warm-up
    // Index 0 is the one table asked for. This must run before the link field is created, or it
    // would no longer show the table's first state.
    const double before = page_medians(c, {a}, pages)[0];

    // One two-way link field and two lookups (a sum over the source table, and a count of the
    // source records linked to the current record).
    json link =
        c.call("POST", "/api/fields/link",
               {{"table_id", a}, {"target_table_id", b}, {"relationship_type", "many_to_many"}});
    // One call makes both ends of the link: the field on the first table and its inverse on the
    // source table. The inverse is needed below as the field the counting lookup filters on.
    const std::string link_field = link["data"]["field"]["id"],
                      inverse = link["data"]["inverse_field"]["id"];
    {
        const std::string relation =
            quorvel::links::LinkService::get_link_relation_by_field(link_field)["id"]
                .get<std::string>();
        // Takes the newest pages * 100 records, as many as the measured pages hold: 2000 for 20
        // pages. Each is linked to one source record in rotation, so 2000 records give each of the
        // 200 source records 10 links.
        auto rows =
            quorvel::store::select_rows(quorvel::store::session(), "records", "table_id = ?", {a},
                                        "created_at DESC, id DESC", pages * 100);
        for (std::size_t i = 0; i < rows.size(); ++i)
            quorvel::links::LinkService::update_link_values(
                relation, rows[i]["id"].get<std::string>(),
                {b_ids[i % b_ids.size()].get<std::string>()});
        quorvel::store::end_session();
    }
    // Reads two pages untimed in effect, their medians being dropped, so the first reads after the
    // change of fields stay out of the figures.
    page_medians(c, {a}, 2);
    // The plain table comes first, so index 0 is the plain median and index 1 the changed table's.
    // The ratios printed below divide the second by the first.
    const auto linked = page_medians(c, {plain_table, a}, pages);
    c.call(
        "POST", "/api/tables/" + a + "/fields/lookup",
        {{"name", "Total"},
         {"config", {{"sourceTableId", b}, {"targetFieldId", price}, {"aggregationType", "sum"}}}});
    // Counts the source records whose inverse link holds the record being listed. As each linked
    // record was given one source record, the match has to be found per record and cannot be
    // shared by the page.
    c.call(
        "POST", "/api/tables/" + a + "/fields/lookup",
        {{"name", "Linked"},
         {"config",
          {{"sourceTableId", b},
           {"targetFieldId", price},
           {"aggregationType", "count"},
           {"filterConditions",
            {{{"fieldId", inverse}, {"operator", "equal"}, {"valueType", "current_record"}}}}}}});
    page_medians(c, {a}, 2);
    const auto extended = page_medians(c, {plain_table, a}, pages);
    std::printf("records=%ld pages=%d\n", count, pages);
    std::printf("before the new fields, page of 100, median: %.2f ms\n", before);
    std::printf("with 1 two-way link: plain %.2f ms; linked %.2f ms; ratio %.2f\n", linked[0],
                linked[1], linked[1] / linked[0]);
    std::printf(
        "page of 100, median: plain %.2f ms; with 2 lookups + 1 two-way link %.2f ms; ratio "
        "%.2f\n",
        extended[0], extended[1], extended[1] / extended[0]);
    std::fflush(stdout);
    // Shutdown runs from the outside in: the server stops taking requests, then the background
    // services end, then this thread's session, and the folder with the database goes last.
    server.stop();
    quorvel::app::run_exit_hooks();  // background services started by the first request
    quorvel::store::end_session();
    std::filesystem::remove_all(dir);
    return 0;
}
