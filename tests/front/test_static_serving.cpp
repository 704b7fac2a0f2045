// The built front end and the uploaded files served from the server's own port: content
// types, index.html for client routes, conditional and byte-range replies, and the containment
// of requested paths inside their folders.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/static_serving.h"
#include "files/attachment_service.h"
#include "support/capture_cout.h"
#include "support/harness.h"

using namespace quorvel;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, because an ofstream will not. An existing file is
// truncated, which lets a test rewrite a fixture file. The temporary stream closes at the end of
// the statement, so the bytes are on file before the next request.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const std::string kIndex = "<!doctype html><title>front</title>";
// Plain ASCII, 33 bytes long. ByteRanges cuts it at offsets up to 8 and treats 1000 as past its
// end, so a new text has to stay between those lengths.
const std::string kScript = "console.log('quorvel front end');";

// A server with a fixture `dist` and a temporary upload folder, the front-end route installed.
class FrontEndTest : public ::testing::Test {
  protected:
    // Writes the whole file tree before the server starts, since the upload folder is handed over
    // through the environment when the server is built. ASSERT_TRUE is fatal here: if installation
    // fails, the test body is skipped.
    void SetUp() override {
        root_ = fs::path(files_.path());
        dist_ = root_ / "dist";
        uploads_ = root_ / "uploads";
        write(dist_ / "index.html", kIndex);
        write(dist_ / "assets" / "app.js", kScript);
        write(dist_ / "assets" / "app.js.map", "{\"version\":3}");
        write(dist_ / "manifest.json", "{\"name\":\"q\"}");
        write(dist_ / "assets" / "blob.qvx", "raw");
        write(dist_ / "assets" / "Upper.CSS", "body{}");
        // The hex escape ends at P, which is not a hexadecimal digit, so the file starts with the
        // byte 0x89 followed by PNG.
        write(uploads_ / "2024" / "05" / "01" / "name.png", "\x89PNG....");
        write(uploads_ / "note.txt", "hello");
        write(uploads_ / "page.html", "<script>alert(1)</script>");
        write(uploads_ / "pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
        write(uploads_ / "data.qvunknown", "??");
        write(uploads_ / "plugins" / "p" / "1.0.0" / "index.js", "plugin");
        // Shares the leading text "uploads" with the real folder, so a containment check that
        // compared plain string prefixes would accept it.
        write(root_ / "uploads2" / "secret.txt", "sibling");
        write(root_ / "secret.txt", "outside");
        // Both links sit inside the upload folder but resolve outside it. The directory link
        // points at root_, which holds uploads itself, so a path can leave through linkdir and
        // come back in.
        fs::create_symlink(root_ / "secret.txt", uploads_ / "link.txt");
        fs::create_directory_symlink(root_, uploads_ / "linkdir");

        server_ = std::make_unique<TestServer>(Env{{"UPLOAD_FOLDER", uploads_.string()}});
        // A fresh flag for each test: once it is set, configure_static_serving skips its work and
        // installs nothing on the new server.
        std::atomic<bool> flag{false};
        CaptureCout capture;
        ASSERT_TRUE(app::configure_static_serving(server_->app(), dist_.string(), flag));
    }

    TempDir files_;
    fs::path root_, dist_, uploads_;
    // Declared last and therefore destroyed first, so the server is gone before the temporary
    // folder object it serves from.
    std::unique_ptr<TestServer> server_;
};

// Checks the headers common to both folders in one table, so a front-end file and an upload have
// to agree on everything except type and caching.
TEST_F(FrontEndTest, ContentTypesAndHeaders) {
    struct Case {
        std::string path;
        std::string type;
        std::string body;  // empty: not checked
        bool json_no_cache;
    };
    // Client routes and even a missing asset answer 200 with the index page, so the browser router
    // can take over. The type follows the last extension regardless of case: app.js.map counts as
    // JSON and Upper.CSS as CSS, while an unknown extension becomes application/octet-stream.
    const std::vector<Case> cases = {
        {"/", "text/html; charset=utf-8", kIndex, false},
        {"/tables/42", "text/html; charset=utf-8", kIndex, false},
        {"/bases/x/tables/y/view", "text/html; charset=utf-8", kIndex, false},
        {"/assets/app.js", "application/javascript; charset=utf-8", kScript, false},
        {"/assets/app.js.map", "application/json", "{\"version\":3}", true},
        {"/manifest.json", "application/json", "", true},
        {"/assets/blob.qvx", "application/octet-stream", "raw", false},
        {"/assets/Upper.CSS", "text/css; charset=utf-8", "body{}", false},
        {"/assets/missing.js", "text/html; charset=utf-8", kIndex, false},
        {"/uploads/2024/05/01/name.png", "image/png", "\x89PNG....", false},
        {"/uploads/note.txt", "text/plain; charset=utf-8", "hello", false},
        {"/uploads/data.qvunknown", "application/octet-stream", "??", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = server_->get(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(r.header("etag").empty());
        EXPECT_FALSE(r.header("last-modified").empty());
        EXPECT_EQ(r.has_header("pragma"), c.json_no_cache);
        EXPECT_EQ(r.header("cache-control"),
                  c.json_no_cache ? "no-store, no-cache, must-revalidate, max-age=0" : "no-cache");
        EXPECT_FALSE(r.has_header("content-disposition"));
    }
}

// HTML and SVG can carry script that would run in the server's own origin if shown inline. The
// attachment disposition makes the browser save them, while the content type stays truthful.
TEST_F(FrontEndTest, UploadedActiveContentIsDownloaded) {
    for (const std::string path : {"/uploads/page.html", "/uploads/pic.svg"}) {
        SCOPED_TRACE(path);
        auto r = server_->get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-disposition"), "attachment");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
    EXPECT_EQ(server_->get("/uploads/pic.svg").header("content-type"),
              "image/svg+xml; charset=utf-8");
}

TEST_F(FrontEndTest, MethodsAndApiPaths) {
    // An unknown path under /api has to give a JSON error rather than the index page, or API
    // clients would receive HTML with status 200.
    auto api = server_->get("/api/no-such-route");
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body_json()["error"], "not_found");
    EXPECT_EQ(api.body_json()["code"], 404);
    // Other routes keep their paths.
    EXPECT_EQ(server_->get("/api/health").body_json()["status"], "healthy");

    // With the front end installed, unrouted paths exist for reading only, so other methods get
    // 405. FrontEndAbsent shows the same POST giving 404 without it.
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(server_->request(method, "/some/client/route").status, 405);
        EXPECT_EQ(server_->request(method, "/uploads/note.txt").status, 405);
    }
    auto head = server_->request("HEAD", "/assets/app.js");
    EXPECT_EQ(head.status, 200);
    // HEAD reports the length GET would send, although no body follows.
    EXPECT_EQ(head.header("content-length"), std::to_string(kScript.size()));
    EXPECT_TRUE(head.body.empty());
    auto options = server_->request("OPTIONS", "/tables/42");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("allow"), "GET, HEAD, OPTIONS");
}

// Uses plain TEST instead of the fixture, so configure_static_serving is not called and no
// fallback route exists.
TEST(FrontEndAbsent, OtherMethodsOnUnroutedPathsAnswer404) {
    TestServer server;
    EXPECT_FALSE(server.app().static_serving_installed);
    EXPECT_EQ(server.request("POST", "/some/client/route").status, 404);
    EXPECT_EQ(server.get("/").status, 404);
    EXPECT_EQ(server.get("/uploads/note.txt").status, 404);
}

TEST_F(FrontEndTest, ConditionalRequests) {
    auto first = server_->get("/assets/app.js");
    const std::string etag = first.header("etag");
    const std::string modified = first.header("last-modified");
    // A weak tag would begin with W/ instead of the quote. If-Range, used in ByteRanges, needs a
    // strong one.
    ASSERT_EQ(etag.front(), '"');  // a strong tag

    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    // A match anywhere in the tag list, or a star, gives 304. For dates, the file's own
    // modification time gives 304, an older date gives 200, and an unreadable date is ignored,
    // which also gives 200.
    const std::vector<Case> cases = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", " + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        // If-None-Match decides when both are given.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
    };
    for (const auto& c : cases) {
        // The map is ordered by header name, so the case with two headers is traced by its
        // If-Modified-Since value.
        SCOPED_TRACE(c.headers.begin()->second);
        auto r = server_->get("/assets/app.js", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.header("etag"), etag);
        } else {
            EXPECT_EQ(r.body, kScript);
        }
    }
    // The tag follows the file's content.
    write(dist_ / "assets" / "app.js", kScript + "//changed");
    // The added text makes the file nine bytes longer, so the old tag must stop matching even when
    // both writes fall within the same second.
    EXPECT_EQ(server_->get("/assets/app.js", {{"If-None-Match", etag}}).status, 200);
}

// Expected bodies are cut from kScript itself. An empty content_range means that header is not
// checked, while the body is compared in every case.
TEST_F(FrontEndTest, ByteRanges) {
    const std::string size = std::to_string(kScript.size());
    const std::string etag = server_->get("/assets/app.js").header("etag");
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
        std::string body;
        std::string content_range;
    };
    // With 33 bytes, "8-" yields "bytes 8-32/33", "-3" the last three bytes, and "5-100000" is
    // clipped to the end, giving 28 bytes. A well-formed range that selects nothing gives 416 with
    // the size. Malformed, reversed, multiple or non-byte ranges are ignored and the whole file is
    // sent, as it is when If-Range names another tag.
    const std::vector<Case> cases = {
        {{{"Range", "bytes=0-6"}}, 206, kScript.substr(0, 7), "bytes 0-6/" + size},
        {{{"Range", "bytes=8-"}},
         206,
         kScript.substr(8),
         "bytes 8-" + std::to_string(kScript.size() - 1) + "/" + size},
        {{{"Range", "bytes=-3"}}, 206, kScript.substr(kScript.size() - 3), ""},
        {{{"Range", "bytes=5-100000"}}, 206, kScript.substr(5), ""},
        {{{"Range", "bytes=1000-"}}, 416, "", "bytes */" + size},
        {{{"Range", "bytes=-0"}}, 416, "", "bytes */" + size},
        {{{"Range", "bytes=abc"}}, 200, kScript, ""},
        {{{"Range", "bytes=5-2"}}, 200, kScript, ""},
        {{{"Range", "bytes=0-1,4-5"}}, 200, kScript, ""},
        {{{"Range", "lines=0-1"}}, 200, kScript, ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, kScript.substr(0, 2), ""},
        {{{"Range", "bytes=0-1"}, {"If-Range", "\"stale\""}}, 200, kScript, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.begin()->second);
        auto r = server_->get("/assets/app.js", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (!c.content_range.empty()) {
            EXPECT_EQ(r.header("content-range"), c.content_range);
        }
        EXPECT_EQ(r.header("x-frame-options"), "DENY");
    }
    // Uploads answer ranges as well.
    auto upload = server_->get("/uploads/note.txt", {{"Range", "bytes=1-2"}});
    EXPECT_EQ(upload.status, 206);
    // Both ends are inclusive: bytes 1 to 2 of "hello" are "el".
    EXPECT_EQ(upload.body, "el");
}

TEST_F(FrontEndTest, PathsStayInsideTheirFolders) {
    struct Case {
        std::string path;
        bool index;  // true: "index.html"; false: 404
    };
    // Under /uploads/ a refused or missing path is a 404, whereas elsewhere it falls back to the
    // index page, as does "/uploads" without its slash. The plugins folder is refused under every
    // spelling, including dot segments, a doubled slash and the way through linkdir. In
    // "//etc/passwd" the remainder is absolute, and joining an absolute path with std::filesystem
    // discards the folder in front. Names of 300 characters exceed the usual 255-byte limit, so
    // the file system reports an error rather than a plain absence.
    const std::vector<Case> cases = {
        {"/uploads/", false},
        {"/uploads/../secret.txt", false},
        {"/uploads/%2e%2e/secret.txt", false},
        {"/uploads/..%2Fsecret.txt", false},
        {"/uploads/2024/../../secret.txt", false},
        {"/uploads/../uploads2/secret.txt", false},
        {"/uploads/link.txt", false},
        {"/uploads/linkdir/secret.txt", false},
        {"/uploads/note.txt%00.png", false},
        {"/uploads/plugins/p/1.0.0/index.js", false},
        {"/uploads/./plugins/p/1.0.0/index.js", false},
        {"/uploads/2024/../plugins/p/1.0.0/index.js", false},
        {"/uploads//plugins/p/1.0.0/index.js", false},
        {"/uploads/linkdir/uploads/plugins/p/1.0.0/index.js", false},
        {"/uploads//etc/passwd", false},
        {"/uploads/%2Fetc%2Fpasswd", false},
        {"/uploads/2024", false},
        {"/uploads/missing.png", false},
        {"/uploads/%FF%FE.png", false},
        {"/uploads/" + std::string(300, 'a'), false},
        {"/uploads/" + std::string(300, 'a') + "/../note.txt", false},
        {"/" + std::string(300, 'a'), true},
        {"/%FF%FE", true},
        {"/uploads", true},
        {"/assets/../../secret.txt", true},
        {"/%2e%2e/secret.txt", true},
        {"/..%2F..%2Fetc%2Fpasswd", true},
        {"//etc/passwd", true},
        {"/assets", true},
        {"/index.html%00.js", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = server_->get(c.path);
        if (c.index) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, kIndex);
        } else {
            EXPECT_EQ(r.status, 404);
            // "outside" and "sibling" are the contents of the two secret.txt files, so finding
            // either word would mean that a file beyond the folder was read.
            EXPECT_EQ(r.body.find("outside"), std::string::npos);
            EXPECT_EQ(r.body.find("sibling"), std::string::npos);
        }
    }
}

TEST_F(FrontEndTest, HostileRequestsNeverFailTheServer) {
    // The exact status is left open; only a 5xx answer counts as failure. The twenty-digit range
    // numbers do not fit in 64 bits, so parsing them must cope with overflow.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
        {"/uploads/note.txt/", {}},
        {"/uploads/./note.txt", {}},
        {"/uploads/%", {}},
        {"/uploads/%zz", {}},
        {"/" + std::string(4000, '/') + "x", {}},
        {"/assets/app.js", {{"Range", "bytes=99999999999999999999-"}}},
        {"/assets/app.js", {{"Range", "bytes=-99999999999999999999"}}},
        {"/assets/app.js", {{"Range", "bytes=" + std::string(2000, '1') + "-"}}},
        {"/assets/app.js", {{"If-Modified-Since", std::string(500, 'x')}}},
        {"/assets/app.js", {{"If-None-Match", std::string(2000, ',')}}},
        {"/assets/app.js", {{"If-Range", ""}, {"Range", "bytes=0-0"}}},
        {"/uploads/note.txt", {{"Range", "bytes=0-0,1-1,2-2"}}},
    };
    for (const auto& [path, headers] : cases) {
        SCOPED_TRACE(path.substr(0, 60));
        auto r = server_->get(path, headers);
        EXPECT_GE(r.status, 200);
        EXPECT_LT(r.status, 500);
    }
    // Shows that the server still answers after the whole series.
    EXPECT_EQ(server_->get("/api/health").status, 200);
}

// Answers a GET of `path` on the calling thread, reading files with the rights of an ordinary
// user (as root the thread's file-system id is switched for the call, which drops its right to
// read any file), so that a file without read permission cannot be opened.
web::Response get_as_ordinary_user(app::Application& application, const std::string& path) {
    web::Request req;
    req.method = "GET";
    req.path = path;
    req.peer_address = "127.0.0.1";
    const bool root = ::geteuid() == 0;
    if (root) ::setfsuid(65534);
    web::Response r = application.handle(req);
    // Switched back before returning, so that later file work in the test regains root's rights.
    // Without root nothing is switched, since a file with no permission bits is already closed to
    // its owner.
    if (root) ::setfsuid(0);
    return r;
}

// A file that exists but cannot be read: the front end answers 500 (an unexpected failure);
// an upload prints its failure line and answers 404.
TEST_F(FrontEndTest, UnreadableFilesAreFailuresNotMissingFiles) {
    // The first request starts the background services with the test's own rights.
    ASSERT_EQ(server_->get("/").status, 200);
    // Gives the folders mode 0755 so the ordinary user can pass through them. Otherwise the
    // readable app.js would fail as well and the locked files would prove nothing.
    for (const fs::path& folder : {root_, dist_, dist_ / "assets", uploads_})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    write(dist_ / "assets" / "locked.js", kScript);
    write(uploads_ / "locked.txt", "secret");
    // Permissions are removed only after the content is written, as an ordinary user could not
    // open the file for writing afterwards.
    fs::permissions(dist_ / "assets" / "locked.js", fs::perms::none);
    fs::permissions(uploads_ / "locked.txt", fs::perms::none);

    // Unlike the missing asset in ContentTypesAndHeaders, a file that is present but cannot be
    // opened must not be hidden behind the index page.
    web::Response front = get_as_ordinary_user(server_->app(), "/assets/locked.js");
    EXPECT_EQ(front.status, 500);
    EXPECT_EQ(json::parse(front.body)["error"], "internal_server_error") << front.body;
    // A readable file is still served the same way.
    EXPECT_EQ(get_as_ordinary_user(server_->app(), "/assets/app.js").status, 200);

    CaptureCout capture;
    web::Response upload = get_as_ordinary_user(server_->app(), "/uploads/locked.txt");
    EXPECT_EQ(upload.status, 404);
    // rfind with position 0 tests for a prefix, leaving the error text after it unchecked.
    EXPECT_EQ(capture.text().rfind("[Static Serving] ⚠️ uploads 文件服务失败: ", 0), 0u)
        << capture.text();
    CaptureCout quiet;
    EXPECT_EQ(get_as_ordinary_user(server_->app(), "/uploads/missing.txt").status, 404);
    // A merely missing upload is an ordinary 404 and prints nothing, which keeps the failure line
    // for real read errors.
    EXPECT_EQ(quiet.text(), "");
}

// The index is removed after installation, so these answers show that it is looked up for each
// request. Existing assets do not depend on it.
TEST_F(FrontEndTest, MissingIndexAnswers404) {
    fs::remove(dist_ / "index.html");
    EXPECT_EQ(server_->get("/").status, 404);
    EXPECT_EQ(server_->get("/tables/42").status, 404);
    EXPECT_EQ(server_->get("/assets/app.js").status, 200);
}

TEST(StaticServing, LocatesTheFrontEndFolder) {
    TempDir t;
    // One level below the temporary folder, because the quorvel/dist candidate is looked for
    // beside the server folder.
    const fs::path base = fs::path(t.path()) / "server";
    fs::create_directories(base);
    EXPECT_FALSE(app::get_dist_path(base, false));

    // Candidates are added from the lowest priority to the highest, and each must displace the one
    // before: static, then the neighbouring quorvel/dist, then the server's own dist.
    fs::create_directories(base / "static");
    EXPECT_EQ(app::get_dist_path(base, false), (base / "static").string());
    fs::create_directories(fs::path(t.path()) / "quorvel" / "dist");
    EXPECT_EQ(app::get_dist_path(base, false), (fs::path(t.path()) / "quorvel" / "dist").string());
    // The packaged build looks only at its own files.
    EXPECT_EQ(app::get_dist_path(base, true), (base / "static").string());
    fs::create_directories(base / "dist");
    EXPECT_EQ(app::get_dist_path(base, false), (base / "dist").string());
    EXPECT_EQ(app::get_dist_path(base, true), (base / "dist").string());
}

TEST(StaticServing, InstallsOncePerProcessWithItsConsoleLines) {
    TestServer server;
    // Shared by all three calls below, whose order matters: the failed one must leave it unset so
    // that the second can install, and the third must find it set.
    std::atomic<bool> flag{false};
    {
        CaptureCout out;
        EXPECT_FALSE(app::configure_static_serving(server.app(), std::nullopt, flag));
        EXPECT_EQ(out.text(),
                  "[Static Serving] ⚠️ Warning: Frontend dist directory not found!\n"
                  "[Static Serving]   Please run \"pnpm run build\" in quorvel/ first.\n");
    }
    TempDir dist;
    {
        CaptureCout out;
        EXPECT_TRUE(app::configure_static_serving(server.app(), dist.path(), flag));
        EXPECT_EQ(out.text(), "[Static Serving] ✓ Frontend dist path: " + dist.path() +
                                  "\n[Static Serving] ✓ Static file serving configured\n");
    }
    {
        CaptureCout out;
        // Returns true although no path is given, so the flag is consulted before the path.
        EXPECT_TRUE(app::configure_static_serving(server.app(), std::nullopt, flag));
        EXPECT_EQ(out.text(), "[Static Serving] Already configured, skipping...\n");
    }
}

// Each server lives in its own block, so the first is gone before the second is built with a
// different upload setting.
TEST(UploadPath, AbsoluteAsGivenRelativeUnderTheProgramFolder) {
    TempDir t;
    const fs::path absolute = fs::path(t.path()) / "a" / "b" / "files";
    {
        TestServer server({{"UPLOAD_FOLDER", absolute.string()}});
        EXPECT_EQ(files::AttachmentService::get_upload_path(), absolute.string());
        // Neither a nor b existed beforehand, so the whole chain of folders must have been
        // created.
        EXPECT_TRUE(fs::is_directory(absolute));
    }
    // The process id keeps test runs at the same time apart, since this folder lies in the real
    // program folder and not in the temporary one.
    const std::string relative = ".test-uploads-" + std::to_string(::getpid());
    const fs::path expected = fs::path(app::program_folders().program_folder) / relative / "inner";
    {
        TestServer server({{"UPLOAD_FOLDER", relative + "/inner"}});
        EXPECT_EQ(files::AttachmentService::get_upload_path(), expected.string());
        EXPECT_TRUE(fs::is_directory(expected));
    }
    // Cleaned up by hand because TempDir does not cover it, and only after the server using it has
    // been destroyed.
    fs::remove_all(fs::path(app::program_folders().program_folder) / relative);
}

}  // namespace
