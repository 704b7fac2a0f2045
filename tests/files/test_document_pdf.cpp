// PDF print through the real renderer: the download, the Chinese title found in the PDF's
// text, the 503 without a usable renderer, and that nothing named in a document is fetched.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/config.h"
#include "core/server_config.h"
#include "files/document_export.h"
#include "files/files_fixture.h"
#include "util/child_process.h"

namespace quorvel::testing::files_tests {
namespace {

// The server's temporary folders go to a folder of this test program's own, set before any
// thread starts, so that other programs printing at the same time cannot be mistaken for ours.
struct OwnTempFolder {
    // Stays empty when mkdtemp fails; TMPDIR is then left as it was and the destructor removes
    // nothing.
    std::string path;
    OwnTempFolder() {
        // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/quorvel-pdf-test-XXXXXX";
        if (::mkdtemp(pattern)) {
            path = pattern;
            ::setenv("TMPDIR", path.c_str(), 1);
        }
    }
    ~OwnTempFolder() {
        // The error_code overload keeps remove_all from throwing on a failed removal, which inside
        // a destructor would end the program.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};
const OwnTempFolder temp_folder;
const std::string& own_temp_folder() { return temp_folder.path; }

// A loopback listener that counts the connections it is offered.
class Listener {
  public:
    // Binds to port 0, since the address is zeroed and no port is set, so the kernel picks a free
    // one and parallel runs do not collide. The thread starts last, once fd_ and port_ are in
    // place.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // getsockname reads back the port the kernel chose; the address passed to bind still holds
        // 0.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 50 ms timeout lets the loop look at stop_ again. A plain blocking accept
                // would leave the destructor waiting in join when nobody connects.
                if (::poll(&p, 1, 50) > 0) {
                    int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        // An accepted connection counts even if no byte is sent on it, so a fetch
                        // that is opened and then given up still shows.
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    // The order matters: the flag ends the loop, join waits for the thread to leave poll and
    // accept, and only then is the descriptor closed under nobody's feet.
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Written by the listening thread and read by the test's thread, hence atomic.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Replaces the PDF runner for the life of the object.
struct RunnerSetting {
    // Initialised before the constructor's body runs, so it holds the settings from before the
    // change; the shared pointer keeps them alive after they are replaced.
    std::shared_ptr<const core::ServerConfig> saved = core::server_config();
    explicit RunnerSetting(const std::string& runner) {
        // The shared settings are const, so the change is made on a copy, which is then installed
        // whole.
        core::ServerConfig c = *saved;
        c.pdf_renderer = runner;
        core::set_server_config(c);
    }
    ~RunnerSetting() { core::set_server_config(*saved); }
};

// Runs pdftotext on a temporary copy, with "-" sending the text to standard output as UTF-8. The
// exit status is not looked at, so a failed extraction shows up as missing text in the caller's
// checks.
std::string pdf_text(const std::string& pdf) {
    TempDir dir;
    write_file(dir.path() + "/d.pdf", pdf);
    util::ChildOptions o;
    o.argv = {"/usr/bin/pdftotext", "-enc", "UTF-8", dir.path() + "/d.pdf", "-"};
    o.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    return util::run_child(o).out;
}

class DocumentPdf : public FilesTest {
  protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

// Follows one document from its creation through both export answers to the downloaded bytes, with
// a viewer as the caller to show that reading rights are enough to print.
TEST_F(DocumentPdf, TheDownloadIsARealPdfWithTheChineseTitle) {
    const User owner = make_user("pdf"), viewer = make_user("pdfviewer"),
               outsider = make_user("pdfout");
    const std::string base = create_base(owner);
    add_member(owner, base, viewer, "viewer");
    // In a delta, the attributes of a line sit on the newline that ends it, so header 2 applies to
    // "Quarterly goals", while bold sits on its own run of text.
    const json content = {{"ops",
                           {{{"insert", "Quarterly goals"}},
                            {{"insert", "\n"}, {"attributes", {{"header", 2}}}},
                            {{"insert", "Ship the print"}, {"attributes", {{"bold", true}}}},
                            {{"insert", "\n"}}}}};
    const json doc = ok(owner, "POST", "/api/bases/" + base + "/documents",
                        {{"name", "季度计划"}, {"content", content.dump()}}, 201)["data"];
    const std::string d = "/api/documents/" + doc["id"].get<std::string>();

    // The backend export only tells where to download; the PDF itself comes from the GET further
    // down. The frontend export hands over the document's content instead.
    const json backend =
        ok(viewer, "POST", d + "/export-pdf", {{"export_type", "backend"}})["data"];
    EXPECT_EQ(backend, json({{"download_url", d + "/download-pdf"}, {"filename", "季度计划.pdf"}}));
    const json frontend =
        ok(viewer, "POST", d + "/export-pdf", {{"export_type", "frontend"}})["data"];
    EXPECT_EQ(frontend["type"], "frontend");
    EXPECT_EQ(frontend["document"]["content"], content.dump());

    HttpReply r = call(viewer, "GET", d + "/download-pdf");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("content-type"), "application/pdf");
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
    // The file name is percent-encoded UTF-8: four characters of three bytes each give twelve
    // escapes, and 季 becomes %E5%AD%A3.
    EXPECT_NE(r.header("content-disposition")
                  .find("filename*=UTF-8''%E5%AD%A3%E5%BA%A6%E8%AE%A1%E5%88%92.pdf"),
              std::string::npos)
        << r.header("content-disposition");
    const std::string text = pdf_text(r.body);
    EXPECT_NE(text.find("季度计划"), std::string::npos) << text;
    EXPECT_NE(text.find("Quarterly goals"), std::string::npos) << text;
    EXPECT_NE(text.find("Ship the print"), std::string::npos) << text;

    expect_refusal(call(outsider, "GET", d + "/download-pdf"),
                   {403, zh("no_permission_access"), "", false});

    // Nothing of the server's temporary folders is left behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(own_temp_folder()))
        EXPECT_EQ(entry.path().filename().string().rfind("quorvel-pdf-", 0), std::string::npos)
            << entry.path();
}

TEST_F(DocumentPdf, WithoutAUsableRendererTheDownloadAnswers503) {
    const User owner = make_user("norender");
    const std::string base = create_base(owner);
    const std::string d = "/api/documents/" + ok(owner, "POST", "/api/bases/" + base + "/documents",
                                                 {{"name", "N"}}, 201)["data"]["id"]
                                                  .get<std::string>();
    TempDir dir;
    // A runner whose renderer module cannot be imported.
    std::string runner =
        read_file(std::string(std::getenv("QUORVEL_SOURCE_DIR")) + "/resources/render_pdf.py");
    // The replacement below counts on this exact text, 17 characters long. Should the runner word
    // its import differently, the assertion stops the test here.
    const auto at = runner.find("import weasyprint");
    ASSERT_NE(at, std::string::npos);
    runner.replace(at, 17, "import weasyprint_not_installed_here");
    write_file(dir.path() + "/render.py", runner);
    for (const std::string& setting : {std::string("/nowhere/render_pdf.py"), std::string(""),
                                       dir.path(), dir.path() + "/render.py"}) {
        SCOPED_TRACE(setting);
        // Destroyed at the end of each round, so every round saves and restores the original
        // settings and not those of the round before.
        RunnerSetting use(setting);
        expect_refusal(call(owner, "GET", d + "/download-pdf"),
                       {503, zh("pdf_renderer_not_installed"), "", false});
    }
    // A runner that fails otherwise is a server fault, answered by the frame with the request id
    // (the failure's text is shown only in debug mode, which the testing configuration is).
    write_file(dir.path() + "/broken.py", "import sys\nsys.exit(1)\n");
    RunnerSetting use(dir.path() + "/broken.py");
    // The script prints nothing, so no text follows the last colon; status 1 is its own
    // sys.exit(1).
    expect_refusal(call(owner, "GET", d + "/download-pdf"),
                   {500, "PDF rendering failed: the renderer failed (status 1, signal 0): ",
                    "internal_server_error", true});
}

TEST_F(DocumentPdf, NothingNamedInADocumentIsFetched) {
    // Every address below points at this listener, so one count covers both the print over HTTP
    // and the direct rendering.
    Listener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    const User owner = make_user("nofetch");
    const std::string base = create_base(owner);
    // Puts the address in each place a document can carry one: a link, a colour with a second CSS
    // declaration behind it, a background, an image, and markup typed as plain text. The name
    // below adds a stylesheet tag.
    const json content = {
        {"ops",
         {{{"insert", "link"}, {"attributes", {{"link", url + "/link"}}}},
          {{"insert", "colour"}, {"attributes", {{"color", "red;background:url(" + url + "/c)"}}}},
          {{"insert", "back"}, {"attributes", {{"background", "url(" + url + "/b)"}}}},
          {{"insert", {{"image", url + "/image.png"}}}},
          {{"insert", "<img src=\"" + url + "/text.png\"> " + url + "/plain\n"}}}}};
    const std::string d =
        "/api/documents/" + ok(owner, "POST", "/api/bases/" + base + "/documents",
                               {{"name", "<link rel=stylesheet href=\"" + url + "/name.css\">"},
                                {"content", content.dump()}},
                               201)["data"]["id"]
                                .get<std::string>();
    HttpReply r = call(owner, "GET", d + "/download-pdf");
    // The print has to succeed as well, because a rendering that failed early would also leave the
    // count at zero.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);

    // The runner refuses every URL even in a page that names them as resources.
    const std::string page =
        "<html><head><link rel=stylesheet href=\"" + url + "/s.css\"><style>@import url(\"" + url +
        "/i.css\"); body { background: url(" + url + "/bg.png) }</style></head><body><img src=\"" +
        url + "/img.png\"><img src=\"file:///etc/hostname\"></body></html>";
    files::PdfRender direct = files::DocumentExportService::render_pdf(page);
    EXPECT_EQ(direct.outcome, files::PdfRender::Outcome::Rendered) << direct.reason;
    // The kernel completes a connection before accept returns it, so the count can lag. 200 ms
    // gives the thread several 50 ms polls to catch up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.connections(), 0);
}

}  // namespace
}  // namespace quorvel::testing::files_tests

namespace quorvel::testing::files_tests {
namespace {

TEST(FilesSettings, TheRunnerAndTheRegionFolderDefaultToTheProgramFolder) {
    const std::string program = app::program_folders().program_folder;
    {
        // The inner block ends this environment before the next one is set, so the defaults are
        // read with neither variable present, whatever the caller's shell exports.
        ScopedEnv unset(Env{}, {"PDF_RENDERER", "GEO_DATA_DIR"});
        const app::Config c = app::load_config("testing");
        EXPECT_EQ(c.pdf_renderer, program + "/resources/render_pdf.py");
        EXPECT_EQ(c.geo_data_dir, program + "/resources/geo");
    }
    ScopedEnv set(Env{{"PDF_RENDERER", "/opt/render.py"}, {"GEO_DATA_DIR", "/srv/geo"}});
    const app::Config c = app::load_config("testing");
    EXPECT_EQ(c.pdf_renderer, "/opt/render.py");
    EXPECT_EQ(c.geo_data_dir, "/srv/geo");
}

}  // namespace
}  // namespace quorvel::testing::files_tests
