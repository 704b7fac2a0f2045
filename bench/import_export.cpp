// Imports and exports as users run them: the quorvel program in the production configuration
// with a redis-server of its own, spoken to over loopback HTTP. Into a 20-field table it imports
// CSV files of 10,000 rows through the import route and sends the same rows to a second table
// through the batch-create route (1,000 a request), then exports the imported table as CSV, JSON
// and .xlsx; prints rows per second of each beside the batch-create rate, with the targets
// (import at least half the batch rate, CSV export at least the batch rate).
//
//   bench/import_export [--rows N]
//
// Runs on SQLite; with TEST_DATABASE_URL naming a PostgreSQL server, also on a fresh database
// created there. QUORVEL_BINARY overrides the program (default: the build folder's quorvel).
#include <libpq-fe.h>

#include <csignal>

#include "served.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace quorvel::bench;

// Rows in one import file, and so in one round of the alternation between the two routes. With
// `--rows 25000` the rounds hold 10000, 10000 and 5000 rows.
constexpr long kFileRows = 10000;
// Indexed by k % 5 for field F<k>. `cells` and `batch_values` repeat this order in their own code,
// so a change here must be made in both of them too.
const char* const kTypes[] = {"single_line_text", "number", "checkbox", "date", "long_text"};

// Progress goes to stderr, which leaves stdout to the figures alone.
void progress(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Registers the one user of the run over a connection that ends with this function, and returns
// the bearer token that `Client` then puts on its requests.
std::string sign_up(int port) {
    Http h(port);
    const json body = {{"email", "import-bench@example.com"},
                       {"password", "Bench-Passw0rd"},
                       {"name", "Bench"},
                       {"captcha", kCaptcha}};
    const Reply r = h.send("POST", "/api/auth/register", "", body.dump());
    if (r.status != 201)
        fail("sign-up -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    return r.parsed()["data"]["tokens"]["access_token"];
}

struct Client {
    Http http;
    std::string token;
    // Sends one JSON request and returns the parsed reply, taking any 2xx as success. It repeats
    // on 429 without limit, so it belongs to the setup calls: its waits would spoil a timed one.
    json must(const std::string& method, const std::string& path, const json& body = nullptr) {
        for (;;) {
            // A null body is sent as an empty one, because `dump()` would turn it into the text
            // "null".
            const Reply r = http.send(method, path, "Authorization: Bearer " + token + "\r\n",
                                      body.is_null() ? "" : body.dump());
            if (r.status == 429) {
                // The rate limit is waited out a second at a time. The setup makes two tables of
                // 19 fields each in quick succession.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            if (r.status < 200 || r.status >= 300)
                fail(method + " " + path + " -> " + std::to_string(r.status) + " " +
                     r.body.substr(0, 300));
            return r.parsed();
        }
    }
    // A reply whose body is a file, not JSON.
    Reply raw(const std::string& method, const std::string& path, const json& body) {
        // Sent once, with no retry on 429: the caller uses `ms` of this single exchange for an
        // export rate and needs the whole `Reply`, not just its body.
        Reply r = http.send(method, path, "Authorization: Bearer " + token + "\r\n", body.dump());
        if (r.status != 200)
            fail(method + " " + path + " -> " + std::to_string(r.status) + " " +
                 r.body.substr(0, 300));
        return r;
    }
};

// A multipart upload over a connection of its own; answers status and body.
Reply upload(int port, const std::string& token, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& form,
             const std::string& filename, const std::string& content) {
    // The boundary must not occur inside the CSV text, or the file part would end early. The
    // random part makes such a clash practically impossible.
    const std::string boundary = "----qvbench" + random_hex(16);
    std::string body;
    for (const auto& [k, v] : form)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
                v + "\r\n";
    // The file is the last part, after the form fields. The closing delimiter is the boundary with
    // two more hyphens behind it.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" + boundary +
            "--\r\n";
    // The length counts the multipart body alone, not this head. `Connection: close` has the
    // server end the stream after its reply, which is what the receive loop below waits for.
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The clock starts once the body is assembled, so the time covers connecting, sending and
    // waiting for the whole reply, but not the building of the request.
    const auto t0 = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) fail("cannot connect");
    if (!send_all(fd, head + body)) fail("upload: connection lost");
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Reply r;
    r.ms = ms_since(t0);
    // The number after the first space of the status line: in "HTTP/1.1 201 Created" the space is
    // at 8, and `atoi` reads from 9 and stops behind 201.
    r.status = std::atoi(in.c_str() + in.find(' ') + 1);
    const auto end = in.find("\r\n\r\n");
    // The body starts after the blank line that ends the headers; the 4 skips that CR LF CR LF. A
    // reply without it gets an empty body.
    r.body = end == std::string::npos ? "" : in.substr(end + 4);
    return r;
}

// `names` and `ids` run in parallel: index 0 is the primary field and index k + 1 is F<k>. `cells`
// returns its texts in the same order, which is how texts and fields are matched.
struct Table {
    std::string id;
    std::vector<std::string> names, ids;  // 20 fields, the primary first
};

// Creates the table and its fields, then lists them again, since the order and ids of the listing
// are what the CSV header, the mapping and the batch values are built from.
Table make_table(Client& c, const std::string& base, const std::string& name) {
    Table t;
    t.id = c.must("POST", "/api/bases/" + base + "/tables", {{"name", name}})["data"]["id"];
    // Adds F0 to F18 with the types in rotation: F0 and F5 are single-line text, F1 and F6
    // numbers.
    for (int k = 0; k < 19; ++k)
        c.must("POST", "/api/tables/" + t.id + "/fields",
               {{"name", "F" + std::to_string(k)}, {"type", kTypes[k % 5]}});
    const json listed = c.must("GET", "/api/tables/" + t.id + "/fields");
    for (const auto& f : listed["data"]) {
        t.names.push_back(f["name"]);
        t.ids.push_back(f["id"]);
    }
    // The 19 fields added here and the one the table came with. Another count would put the cell
    // texts under the wrong fields.
    if (t.ids.size() != 20) fail("unexpected fields: " + std::to_string(t.ids.size()));
    return t;
}

// The cell texts of row `i`: the primary text, then the 19 fields by their kinds.
std::vector<std::string> cells(long i) {
    // The texts depend on the row number alone, so both routes get the same data and a repeated
    // run does too.
    std::vector<std::string> out{"Row " + std::to_string(i)};
    for (int k = 0; k < 19; ++k) {
        switch (k % 5) {
            case 0:
                // Row 3 gives "text 26" for k = 5: 3 * 7 + 5.
                out.push_back("text " + std::to_string(i * 7 + k));
                break;
            case 1:
                // Row 3 gives "40.5" for k = 1: (3 * 13 + 1) % 10007 is 40. The remainder keeps
                // the whole part below 10007 however many rows are asked for.
                out.push_back(std::to_string((i * 13 + k) % 10007) + ".5");
                break;
            case 2:
                out.push_back(i % 2 ? "true" : "false");
                break;
            case 3:
                // The month runs from 01 to 09 and the day from 10 to 19, so the date exists for
                // every row. Row 3 with k = 3 has i + k = 6 and gives "2024-07-16".
                out.push_back("2024-0" + std::to_string(1 + (i + k) % 9) + "-1" +
                              std::to_string((i + k) % 10));
                break;
            default:
                // The comma makes the CSV writer quote this cell, so the import has quoted fields
                // to parse in each row.
                out.push_back("a longer note for row " + std::to_string(i) + ", with a comma");
                break;
        }
    }
    return out;
}

// Builds one complete file for rows `from` to `from + count - 1`. Each file repeats the header,
// because each is imported by a request of its own and the mapping goes by column name.
std::string csv_file(const Table& t, long from, long count) {
    std::string csv;
    for (std::size_t k = 0; k < t.names.size(); ++k) csv += (k ? "," : "") + t.names[k];
    csv += "\r\n";
    for (long i = from; i < from + count; ++i) {
        const auto c = cells(i);
        for (std::size_t k = 0; k < c.size(); ++k) {
            if (k) csv += ',';
            // Quoting on a comma is enough here: no text from `cells` holds a quote or a line
            // break. A new kind of cell that does would need its quotes doubled.
            if (c[k].find(',') != std::string::npos)
                csv += "\"" + c[k] + "\"";
            else
                csv += c[k];
        }
        csv += "\r\n";
    }
    return csv;
}

// The same row as `csv_file` writes, but keyed by field id and with numbers and checkboxes as JSON
// values instead of text.
json batch_values(const Table& t, long i) {
    const auto c = cells(i);
    json v = json::object();
    for (std::size_t k = 0; k < c.size(); ++k) {
        // Column 0 is the primary field and counts as text. The others are shifted by one to get
        // back k % 5: column 2 is F1, and (2 - 1) % 5 = 1 marks a number.
        const int kind = k == 0 ? 0 : static_cast<int>((k - 1) % 5);
        if (kind == 1)
            v[t.ids[k]] = std::atof(c[k].c_str());
        else if (kind == 2)
            v[t.ids[k]] = c[k] == "true";
        else
            v[t.ids[k]] = c[k];
    }
    return v;
}

// The results of one database. `print` takes `batch` as the yardstick for `import` and `csv`; the
// JSON and xlsx rates have no target.
struct Figures {
    std::string database;
    double batch = 0, import = 0, csv = 0, json_export = 0, xlsx = 0;  // rows per second
    std::size_t csv_bytes = 0, json_bytes = 0, xlsx_bytes = 0;
};

// Measures one database from start to end. The servers live only for this call, and both are
// stopped whether it returns or throws.
Figures run_database(const Settings& s, const std::string& label, long rows) {
    Figures f;
    f.database = label;
    RedisServer redis = start_redis(s.dir / "redis");
    // Declared outside the try block so that the handler can reach its child process.
    Quorvel q;
    try {
        progress(label + ": quorvel in production with redis-server on port " +
                 std::to_string(redis.port));
        q = start_quorvel(s, "production",
                          "redis://127.0.0.1:" + std::to_string(redis.port) + "/0");
        Client c{Http(q.port), sign_up(q.port)};
        const std::string base = c.must("POST", "/api/bases", {{"name", "Bench"}})["data"]["id"];
        const Table imported = make_table(c, base, "Imported");
        const Table batched = make_table(c, base, "Batched");

        // The same rows, alternating between the two ways in, so both meet the same load.
        json mapping = json::object();
        // Tells the import which field each CSV column fills, by the header name that `csv_file`
        // writes.
        for (std::size_t k = 0; k < imported.names.size(); ++k)
            mapping[imported.names[k]] = imported.ids[k];
        // Only the times of the requests are added up. Building the CSV and JSON texts between
        // them stays out of both rates.
        double import_ms = 0, batch_ms = 0;
        for (long from = 0; from < rows; from += kFileRows) {
            // The last round may be short: with 25000 rows and `from` at 20000 it is 5000.
            const long count = std::min(kFileRows, rows - from);
            const std::string csv = csv_file(imported, from, count);
            const Reply r = upload(q.port, c.token, "/api/import",
                                   {{"table_id", imported.id}, {"field_mapping", mapping.dump()}},
                                   "rows.csv", csv);
            if (r.status != 201)
                fail("import -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
            const json d = json::parse(r.body)["data"];
            // An import that stored only part of the file would otherwise be credited with all its
            // rows, so the count has to match exactly.
            if (d["imported_count"] != count) fail("import stored " + d["imported_count"].dump());
            import_ms += r.ms;
            // A full round makes ten requests of 1000 records. With 500 rows left, the inner bound
            // makes it one request of 500.
            for (long i = from; i < from + count; i += 1000) {
                json records = json::array();
                for (long j = i; j < std::min(from + count, i + 1000); ++j)
                    records.push_back({{"values", batch_values(batched, j)}});
                const std::string body = json{{"records", records}}.dump();
                // Sent directly and not through `must`, which would hide the time of the request.
                // A 429 here ends the run instead of being waited out.
                const Reply r = c.http.send("POST", "/api/tables/" + batched.id + "/records/batch",
                                            "Authorization: Bearer " + c.token + "\r\n", body);
                if (r.status != 200 && r.status != 201)
                    fail("batch -> " + std::to_string(r.status) + " " + r.body.substr(0, 300));
                batch_ms += r.ms;
            }
            progress(label + ": " + std::to_string(from + count) + " rows each way");
        }
        // The factor 1000 turns milliseconds into seconds: 100000 rows in 40000 ms are 2500 rows
        // per second.
        f.import = static_cast<double>(rows) * 1000 / import_ms;
        f.batch = static_cast<double>(rows) * 1000 / batch_ms;

        // Exports the imported table, which by now holds exactly `rows` records, and returns the
        // rate; the size of the file goes out through `bytes`.
        auto export_rate = [&](const char* path, std::size_t& bytes) {
            const Reply r = c.raw("POST", path, {{"table_id", imported.id}});
            bytes = r.body.size();
            return static_cast<double>(rows) * 1000 / r.ms;
        };
        f.csv = export_rate("/api/export/csv", f.csv_bytes);
        f.json_export = export_rate("/api/export/json", f.json_bytes);
        f.xlsx = export_rate("/api/export/excel", f.xlsx_bytes);
    } catch (...) {
        // The program goes before the redis-server it depends on. Both must be gone before the
        // exception reaches `main`, which then drops the database they were using.
        stop(q.child);
        stop(redis.child);
        throw;
    }
    stop(q.child);
    stop(redis.child);
    return f;
}

// Returns an open connection that the caller must release with `PQfinish`. On failure it releases
// the connection itself.
PGconn* admin_connection(const std::string& url) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before `PQfinish` frees it.
        const std::string err = PQerrorMessage(conn);
        PQfinish(conn);
        fail("cannot reach PostgreSQL: " + err);
    }
    return conn;
}
std::string create_database(const std::string& url, const std::string& name) {
    PGconn* conn = admin_connection(url);
    // SQL takes no parameter for a database name, so it is joined into the text. `main` builds it
    // from a fixed prefix and the process id, which needs no quoting.
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    if (!ok) fail("CREATE DATABASE: " + err);
    // Replaces what follows the last slash: ".../test" becomes ".../qv_bench_import_42" for
    // process 42, with the same server and user.
    return url.substr(0, url.rfind('/') + 1) + name;
}
// Connects through the original URL, because PostgreSQL does not drop the database a session is
// connected to. FORCE ends sessions that are still open on it.
void drop_database(const std::string& url, const std::string& name) {
    PGconn* conn = admin_connection(url);
    PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()));
    PQfinish(conn);
}

// Also called after a failure, with the databases finished until then; with none it prints the
// headings alone. A missed target changes the text here, not the exit status.
void print(const std::vector<Figures>& all, long rows, const fs::path& binary) {
    std::printf(
        "\n%ld rows of 20 fields; %s in production with its own redis-server, over loopback HTTP\n",
        rows, binary.c_str());
    std::printf("%-11s %12s %12s %8s %12s %8s %12s %12s\n", "database", "batch rows/s",
                "import rows/s", "import", "CSV rows/s", "CSV", "JSON rows/s", "xlsx rows/s");
    for (const auto& f : all) {
        const bool import_met = f.import >= 0.5 * f.batch;
        const bool csv_met = f.csv >= f.batch;
        std::printf("%-11s %12.0f %12.0f %8s %12.0f %8s %12.0f %12.0f\n", f.database.c_str(),
                    f.batch, f.import, import_met ? "met" : "NOT MET", f.csv,
                    csv_met ? "met" : "NOT MET", f.json_export, f.xlsx);
        std::printf(
            "%-11s import/batch %.2f (target >= 0.50); CSV export/batch %.2f (target >= 1.00); "
            "file sizes: CSV %zu, JSON %zu, xlsx %zu bytes\n",
            "", f.import / f.batch, f.csv / f.batch, f.csv_bytes, f.json_bytes, f.xlsx_bytes);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the server has closed then returns an error that can be reported,
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    long rows = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A `--rows` without a number behind it falls through to the usage text.
        if (a == "--rows" && i + 1 < argc) {
            rows = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--rows N]\n", argv[0]);
            return 2;
        }
    }
    // `atol` gives 0 for text that is no number, so that ends here as well.
    if (rows < 1) return 2;
    const fs::path binary = program();
    if (!fs::exists(binary)) {
        std::fprintf(stderr, "no program at %s (set QUORVEL_BINARY)\n", binary.c_str());
        return 2;
    }
    // The process id keeps runs at the same time out of each other's folders.
    const fs::path root =
        fs::temp_directory_path() / ("quorvel-bench-import-" + std::to_string(::getpid()));
    // Kept outside the try block so that finished figures can still be printed when a later
    // database fails.
    std::vector<Figures> all;
    try {
        Settings sqlite;
        sqlite.binary = binary;
        sqlite.dir = root / "sqlite";
        fs::create_directories(sqlite.dir);
        all.push_back(run_database(sqlite, "SQLite", rows));
        const char* pg = std::getenv("TEST_DATABASE_URL");
        if (pg && std::string(pg).rfind("postgres", 0) == 0) {
            const std::string name = "qv_bench_import_" + std::to_string(::getpid());
            Settings postgres;
            postgres.binary = binary;
            postgres.dir = root / "postgres";
            postgres.postgres = true;
            postgres.database_url = create_database(pg, name);
            fs::create_directories(postgres.dir);
            // From here the database exists, so it is dropped on both ways out; the outer handler
            // then reports the error.
            try {
                all.push_back(run_database(postgres, "PostgreSQL", rows));
            } catch (...) {
                drop_database(pg, name);
                throw;
            }
            drop_database(pg, name);
        }
    } catch (const std::exception& e) {
        print(all, rows, binary);
        std::fprintf(stderr, "benchmark failed: %s\n(files kept in %s)\n", e.what(), root.c_str());
        return 1;
    }
    print(all, rows, binary);
    // With an error code, a folder that cannot be removed does not throw and turn a finished run
    // into a failed one.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
