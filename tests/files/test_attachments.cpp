// Attachments over HTTP: the upload checks by extension and content, identity and public-form
// tokens, refusals, deletion rights, a base's listing and its paging, stored files by path
// (escapes refused), file answers' headers, and thumbnails.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "files/attachment_service.h"
#include "files/files_fixture.h"
#include "files/image_fixture.h"

namespace quorvel::testing::files_tests {
namespace {

namespace fs = std::filesystem;

// An unset filename and an empty one are different requests: the first leaves the filename
// parameter out and makes a plain value, the second sends filename="" and is still a file part.
struct Part {
    std::string name;
    std::optional<std::string> filename;  // a file part when set
    std::string content;
};

// Must not occur inside any part's content, because multipart() neither checks nor escapes it.
const std::string kBoundary = "----qvBoundary7MA4YWxk";

// Builds the body by hand so that tests control each byte. The line break after a part's content
// belongs to the next delimiter, so content ending in a newline or holding NUL bytes arrives
// unchanged. Names go between the quotes as they are, so a name with a quote or a line break would
// break the header.
std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n";
        // Every file part declares the same neutral type, so the types the tests expect in answers
        // cannot have come from the client.
        if (p.filename) body += "Content-Type: application/octet-stream\r\n";
        body += "\r\n" + p.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

std::string fresh_ip() {
    static std::atomic<int> n{0};
    const int k = ++n;
    return "10.88." + std::to_string(k / 250 % 250) + "." + std::to_string(k % 250 + 1);
}

const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj<<>>endobj\n";
// The length of 8 is given because the literal holds NUL bytes: built from the pointer alone, the
// string would end at the first of them and lose the rest of the signature.
const std::string kZip = std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "zipped";
const std::string kGzip = std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8) + "gz";
// WAV, AVI and WebP files all start with RIFF and differ in the form name at offset 8, so the
// upload check has to read that far to tell them apart. The explicit length keeps the NUL bytes of
// the size field.
std::string riff(const std::string& form) {
    return "RIFF" + std::string("\x24\x00\x00\x00", 4) + form + std::string(24, '\x01');
}

// The tests share one database and one upload folder, so each makes its own users and bases and
// checks results against those, or against a count taken just before the step under test.
class AttachmentsTest : public FilesTest {
  protected:
    // The upload root is a subfolder of the temporary directory, which leaves room beside it for
    // files that lie outside the root but still belong to the suite.
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        root_ = folder_->path() + "/uploads";
        // A body limit above the service's own 50 MiB, so the service's size test is reached.
        start_server({{"UPLOAD_FOLDER", root_}, {"MAX_CONTENT_LENGTH", "60000000"}});
    }
    // The server stops first, so it is no longer using the folder when the folder is deleted.
    static void TearDownTestSuite() {
        stop_server();
        delete folder_;
        folder_ = nullptr;
    }

    // A multipart upload from a fresh client address; `who` may carry no token.
    static HttpReply upload(const User& who, const std::vector<Part>& parts,
                            const std::string& query = "",
                            std::map<std::string, std::string> headers = {}) {
        headers["Content-Type"] = "multipart/form-data; boundary=" + kBoundary;
        // emplace keeps a value the caller has already passed, so a test can hold one address over
        // many uploads; the content type above is overwritten in any case.
        headers.emplace("X-Forwarded-For", fresh_ip());
        headers.emplace("Accept-Language", "en-US");
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        return server_->request("POST", "/api/attachments/upload" + query, multipart(parts),
                                headers);
    }
    // Returns the attachment object of the answer, or null after a failed upload. The failure is
    // recorded without stopping the test, so later lookups in that null value may fail as well.
    static json upload_ok(const User& who, const std::string& name, const std::string& content) {
        HttpReply r = upload(who, {{"file", name, content}});
        EXPECT_EQ(r.status, 201) << name << ": " << r.body;
        return r.status == 201 ? r.body_json()["data"]["attachment"] : json();
    }
    static HttpReply get(const User& who, const std::string& path,
                         std::map<std::string, std::string> headers = {}) {
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        headers.emplace("Accept-Language", "en-US");
        return server_->request("GET", path, "", headers);
    }
    // Cuts the 8 characters of "/uploads" from the URL and puts the root in their place:
    // /uploads/2025/01/31/x.txt becomes the root followed by /2025/01/31/x.txt. Thumbnail URLs are
    // turned into paths in the same way.
    static std::string on_disk(const json& attachment) {
        return root_ + attachment["url"].get<std::string>().substr(8);
    }
    // Writes the share row straight to the store, which lets a test set up states such as an
    // expired or used-up form without going through the form routes. The owner is recorded as the
    // form's creator, and anonymous uploads through the token are credited to that user. Returns
    // the id of the new base.
    static std::string make_form(const User& owner, const std::string& token,
                                 json settings = json::object()) {
        const std::string base = create_base(owner, "Forms");
        const std::string table =
            ok(owner, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201)["data"]["id"];
        json row = {{"table_id", table}, {"share_token", token},    {"created_by", owner.id},
                    {"is_active", true}, {"allow_anonymous", true}, {"require_captcha", false}};
        // Entries in settings replace the defaults above or add columns, so {"is_active", false}
        // turns the form off and {"expires_at", 1000} gives it an expiry.
        for (auto& [k, v] : settings.items()) row[k] = v;
        auto& s = store::session();
        s.begin();
        store::insert_row(s, "form_shares", row);
        // Committed before any request is sent, because the server can find the token only in a
        // committed row.
        s.commit();
        store::end_session();
        return base;
    }

    static TempDir* folder_;
    static std::string root_;
};

TempDir* AttachmentsTest::folder_ = nullptr;
std::string AttachmentsTest::root_;

// The extension decides whether a file is accepted and which type is recorded; the content is only
// checked against it. That check is loose in places: a PNG named .jpg passes and is recorded as
// image/jpeg, a ZIP passes as .docx and .rar but not as .jpg, and .txt takes bytes that are not
// text. WebP content named .wav is refused although both formats start with RIFF.
TEST_F(AttachmentsTest, UploadsAreCheckedByExtensionAndContent) {
    const User u = make_user("checks");
    const std::string png = make_image(40, 30, Encoding::Png);
    const std::string jpeg = make_image(40, 30, Encoding::Jpeg);
    const std::string webp = make_image(8, 8, Encoding::Webp);
    const struct {
        const char* name;
        std::string content;
        const char* refusal;  // nullptr: stored
        const char* mime_type;
    } cases[] = {
        {"Photo.JPG", jpeg, nullptr, "image/jpeg"},
        {"png-named.jpg", png, nullptr, "image/jpeg"},
        {"archive.tar.gz", kGzip, nullptr, "application/gzip"},
        {"README", "text", "Unsupported file type: README", nullptr},
        {".env", "A=1", "Unsupported file type: .env", nullptr},
        {"drawing.svg", "<svg/>", "Unsupported file type: drawing.svg", nullptr},
        {"app.js", "alert(1)", "Unsupported file type: app.js", nullptr},
        {"setup.EXE", "MZ", "Unsupported file type: setup.EXE", nullptr},
        {"empty.png", "", "File validation failed: The file content is empty", nullptr},
        {"report.docx", kPdf,
         "File validation failed: File content does not match extension (detected: "
         "application/pdf)",
         nullptr},
        {"zipped.docx", kZip, nullptr,
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"zipped.rar", kZip, nullptr, "application/vnd.rar"},
        {"zipped.jpg", kZip,
         "File validation failed: File content does not match extension (detected: "
         "application/zip)",
         nullptr},
        {"bytes.txt", std::string("\xFF\x00\x01\xFE", 4), nullptr, "text/plain"},
        {"letter.rtf", "{\\rtf1 hi}", nullptr, "application/rtf"},
        {"legacy.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), nullptr,
         "application/msword"},
        {"data.bz2", "BZh91AY&SY", nullptr, "application/octet-stream"},
        {"sound.wav", riff("WAVE"), nullptr, "audio/x-wav"},
        {"clip.avi", riff("AVI LIST"), nullptr, "video/x-msvideo"},
        {"webp.wav", webp,
         "File validation failed: File content does not match extension (detected: "
         "image/webp)",
         nullptr},
        {"voice.m4a", std::string("\0\0\0\x20", 4) + "ftypM4A " + std::string(20, '\0'), nullptr,
         "audio/mp4"},
        {"paper.pdf", kPdf, nullptr, "application/pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = upload(u, {{"file", std::string(c.name), c.content}});
        // A refused case has no attachment in its answer, so the checks below are skipped for it.
        if (c.refusal) {
            expect_refusal(r, {400, c.refusal, ""});
            continue;
        }
        ASSERT_EQ(r.status, 201) << r.body;
        const json j = r.body_json();
        EXPECT_EQ(j["message"], "File uploaded successfully");
        const json a = j["data"]["attachment"];
        EXPECT_EQ(a["original_name"], c.name);
        // For png-named.jpg this is image/jpeg although the bytes are PNG: the recorded type
        // follows the name.
        EXPECT_EQ(a["mime_type"], c.mime_type);
        EXPECT_EQ(a["file_size"], c.content.size());
        EXPECT_EQ(a["uploaded_by"], u.id);
        // An upload alone ties the file to no record.
        EXPECT_TRUE(a["record_id"].is_null());
        // Reads the stored file back from disk, so a change of even one byte on the way, such as a
        // lost NUL in bytes.txt, shows up here.
        EXPECT_EQ(read_file(on_disk(a)), c.content);
    }
}

// Checks how the stored name, the dated folder and the thumbnail's path are built from one
// another, then which images get a thumbnail and at what size.
TEST_F(AttachmentsTest, StoredNamesUrlsAndThumbnails) {
    const User u = make_user("store");
    const json photo = upload_ok(u, "Photo.JPG", make_image(4000, 1000, Encoding::Jpeg));
    const std::string stored = photo["filename"];
    // 20250131_084502_ and 16 hexadecimal digits, the extension as written.
    ASSERT_EQ(stored.size(), 16u + 16u + 4u) << stored;
    // The name splits at fixed places: 8 date digits, an underscore at 8, 6 time digits, an
    // underscore at 15, then the hexadecimal digits at 16 to 31.
    EXPECT_EQ(stored[8], '_');
    EXPECT_EQ(stored[15], '_');
    // Searching from 16, the first character that is not a hexadecimal digit must be the dot at
    // 32, which proves that the 16 before it are all digits of that kind.
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 16), 32u);
    EXPECT_EQ(stored.substr(32), ".JPG");
    // The folder comes from the name itself: 20250131 gives 2025/01/31. Taking the day from the
    // stored name rather than from the clock keeps the test right when it runs across midnight.
    const std::string day =
        stored.substr(0, 4) + "/" + stored.substr(4, 2) + "/" + stored.substr(6, 2);
    EXPECT_EQ(photo["url"], "/uploads/" + day + "/" + stored);
    // The thumbnail keeps the 32 characters before the extension and ends in .jpg whatever the
    // original was, in a thumbnails folder below the day's folder.
    EXPECT_EQ(photo["thumbnail_url"],
              "/uploads/" + day + "/thumbnails/" + stored.substr(0, 32) + "_thumb.jpg");

    // The longer side is brought down to 300 and the other follows in proportion: 4000 by 1000 is
    // scaled by 300/4000 to 300 by 75. Smaller images keep their size, so 100 by 50 stays as it
    // is. The 5000 by 4000 JPEG has 20 million pixels against 4 million in wide.jpg.
    const struct {
        const char* name;
        std::string content;
        int width, height;  // 0: no thumbnail
    } cases[] = {
        {"wide.jpg", make_image(4000, 1000, Encoding::Jpeg), 300, 75},
        {"small.png", make_image(100, 50, Encoding::Png), 100, 50},
        {"rgba.png", make_image(500, 500, Encoding::Png, true), 300, 300},
        {"png-named.jpg", make_image(90, 60, Encoding::Png), 90, 60},
        {"tiny.gif", make_image(20, 10, Encoding::Gif), 20, 10},
        {"truncated.png", make_image(300, 200, Encoding::Png).substr(0, 200), 0, 0},
        // More pixels than one decode may hold: stored and served, without a thumbnail.
        {"huge.jpg", blank_jpeg(5000, 4000), 0, 0},
        {"notes.txt", "not an image", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json a = upload_ok(u, c.name, c.content);
        const std::string path = "/api/attachments/" + a["id"].get<std::string>() + "/thumbnail";
        // An image that cannot be made into a thumbnail is not an upload error: the attachment is
        // stored with a null thumbnail URL, and its download still returns the exact bytes sent.
        if (!c.width) {
            EXPECT_TRUE(a["thumbnail_url"].is_null());
            expect_refusal(get(u, path), {404, c.width ? "" : "The file has no thumbnail", ""});
            HttpReply file = get(u, "/api/attachments/" + a["id"].get<std::string>() + "/download");
            EXPECT_EQ(file.status, 200);
            EXPECT_EQ(file.body, c.content);
            continue;
        }
        HttpReply r = get(u, path);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "image/jpeg");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        // The size is read from the JPEG that was served, not from the answer's JSON, so it shows
        // what the thumbnail really is.
        auto info = jpeg_info(r.body);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        // Three components for every source, including the half-transparent PNG: the thumbnail is
        // a colour JPEG without an alpha channel.
        EXPECT_EQ(info->components, 3);
    }

    // A thumbnail removed by hand.
    fs::remove(root_ + photo["thumbnail_url"].get<std::string>().substr(8));
    // The row still names a thumbnail, so the message differs from the one for a file that never
    // had any.
    expect_refusal(get(u, "/api/attachments/" + photo["id"].get<std::string>() + "/thumbnail"),
                   {404, "Thumbnail does not exist", ""});
}

// 52,428,800 is 50 times 1024 times 1024, and a file of exactly that size passes, so the limit is
// inclusive. The suite's body limit of 60,000,000 leaves room for the extra byte and the multipart
// headers, so the refusal below comes from the file check and not from the server's body limit.
TEST_F(AttachmentsTest, FileOfExactlyTheLimitIsStoredAndOneByteMoreRefused) {
    const User u = make_user("size");
    const json a = upload_ok(u, "big.txt", std::string(52428800, 'a'));
    EXPECT_EQ(a["file_size"], 52428800);
    EXPECT_EQ(a["human_size"], "50.0 MB");
    expect_refusal(upload(u, {{"file", std::string("bigger.txt"), std::string(52428801, 'a')}}),
                   {400, "File size exceeds the limit (50.0MB)", ""});
}

// Calls the service directly with an uploader id that HTTP requests would not supply, to make the
// insert fail after the files are on disk. The number of files under the root must be the same
// before and after.
TEST_F(AttachmentsTest, AFailedInsertLeavesNoFileBehind) {
    auto stored_files = [] {
        // The directory iterator throws when the root does not exist, which can be so when this
        // test runs alone.
        fs::create_directories(root_);
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file()) ++n;
        return n;
    };
    TempDir received;
    const std::string path = received.path() + "/part";
    // Lies in a separate temporary directory, so the received file itself never enters the count
    // under the root. A real image is used so that a thumbnail is written too.
    write_file(path, make_image(40, 40, Encoding::Png));
    const std::size_t before = stored_files();
    // The uploader's id is refused by its column, after the file and its thumbnail were written.
    EXPECT_THROW(files::AttachmentService::upload_attachment({path, "p.png"}, json::object(),
                                                             std::string("not-a-uuid")),
                 std::exception);
    // The service was called outside any request, so the test itself ends the session after the
    // failed insert.
    store::end_session();
    EXPECT_EQ(stored_files(), before);
}

// A stored name is enough to find the file in its dated folder. A well-formed name that is not
// stored does not fail: it gives a path or URL directly below the root, so a result does not prove
// that the file exists.
TEST_F(AttachmentsTest, StoredFilesAreFoundByNameAlone) {
    const User u = make_user("finder");
    const json a = upload_ok(u, "found.txt", "found");
    using files::AttachmentService;
    const std::string stored = a["filename"];
    EXPECT_EQ(AttachmentService::get_file_path(stored), on_disk(a));
    EXPECT_EQ(AttachmentService::get_file_url(stored), a["url"]);
    EXPECT_EQ(AttachmentService::get_file_path("absent.txt"), root_ + "/absent.txt");
    EXPECT_EQ(AttachmentService::get_file_url("absent.txt"), "/uploads/absent.txt");
    // Names with a slash, a backslash, a NUL or two dots in a row give no path, and neither does
    // an empty one. "x..txt" is refused although it names no parent folder. The length of 7 keeps
    // the NUL inside the string.
    for (const std::string& name :
         std::vector<std::string>{"../found.txt", "a/b.txt", "a\\b.txt", "..", "x..txt",
                                  std::string("a\0b.txt", 7), std::string()})
        EXPECT_FALSE(AttachmentService::get_file_path(name).has_value()) << name;
}

// A valid sign-in comes first and makes any form token irrelevant. Without one, whether the access
// token is missing, expired or belongs to a suspended user, the form token decides, and the upload
// is credited to the form's creator.
TEST_F(AttachmentsTest, IdentityAndPublicFormTokens) {
    const User owner = make_user("formowner");
    const User outsider = make_user("outsider");
    make_form(owner, "tok-open");
    make_form(owner, "tok-closed", {{"allow_anonymous", false}});
    make_form(owner, "tok-off", {{"is_active", false}});
    // 1000 is a time long past, so the form counts as expired.
    make_form(owner, "tok-old", {{"expires_at", 1000}});
    // Two of two submissions used: reaching the limit is enough to be refused, it need not be
    // exceeded.
    make_form(owner, "tok-full", {{"max_submissions", 2}, {"current_submissions", 2}});
    const std::string owners_base = create_base(owner, "Owner's");

    // The same user with a token whose lifetime ended 5 seconds before it was made, so the expiry
    // is the only difference from a valid sign-in.
    User expired = outsider;
    expired.token = access::create_token(outsider.id, "access", -5, {{"token_version", 0}});
    User suspended = make_user("suspended");
    // The token is properly signed and still valid, but its id belongs to no user made here, so
    // the refusal has to come from looking the user up.
    User vanished{"", "",
                  access::create_token("8d3b9c4e-1f2a-4b5c-9d6e-7f8091a2b3c4", "access", 600,
                                       {{"token_version", 0}})};
    {
        auto& s = store::session();
        s.begin();
        // Suspended after the token was issued. The token is unchanged, so the refusal shows that
        // the user's status is read at each request and not taken from the token.
        store::update_row(s, "users", suspended.id, {{"status", "SUSPENDED"}});
        s.commit();
        store::end_session();
    }
    const User nobody{"", "", ""};
    const User forged{"", "", "not.a.token"};

    // A null message marks a case that must be stored, and then uploader says whom it is credited
    // to. In the last case the closed form would refuse an anonymous caller, so the 201 credited
    // to the outsider proves that the form token was not consulted.
    const struct {
        const char* name;
        const User* who;
        std::string form_token;  // sent as a form value
        std::string query;
        int status;
        const char* message;
        const char* error;
        const User* uploader;  // for a stored upload
    } cases[] = {
        {"no identity", &nobody, "", "", 401, "Please log in first", "unauthorized", nullptr},
        {"expired token", &expired, "", "", 401, "Please log in first", "unauthorized", nullptr},
        {"forged token", &forged, "", "", 401, "Please log in first", "unauthorized", nullptr},
        {"suspended user", &suspended, "", "", 401, "Please log in first", "unauthorized", nullptr},
        {"user gone", &vanished, "", "", 401, "Please log in first", "unauthorized", nullptr},
        {"expired token, open form", &expired, "tok-open", "", 201, nullptr, nullptr, &owner},
        {"suspended user, open form", &suspended, "tok-open", "", 201, nullptr, nullptr, &owner},
        {"form token in the query", &nobody, "", "?form_share_token=tok-open", 201, nullptr,
         nullptr, &owner},
        {"anonymous with a base", &nobody, "tok-open", "?base_id=" + owners_base, 201, nullptr,
         nullptr, &owner},
        {"unknown form", &nobody, "tok-none", "", 404, "Form share does not exist", "", nullptr},
        {"inactive form", &nobody, "tok-off", "", 403, "The form share has been invalidated", "",
         nullptr},
        {"expired form", &nobody, "tok-old", "", 403, "The form share has expired", "", nullptr},
        {"form at its limit", &nobody, "tok-full", "", 403, "Submission limit reached", "",
         nullptr},
        {"form without anonymous uploads", &nobody, "tok-closed", "", 403,
         "The form does not allow anonymous file uploads", "forbidden", nullptr},
        {"signed in, form token ignored", &outsider, "tok-closed", "", 201, nullptr, nullptr,
         &outsider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Part> parts;
        // An empty form_token leaves the part out altogether, instead of sending an empty value.
        if (!c.form_token.empty())
            parts.push_back({"form_share_token", std::nullopt, c.form_token});
        parts.push_back({"file", std::string("note.txt"), "hello"});
        HttpReply r = upload(*c.who, parts, c.query);
        if (c.message) {
            expect_refusal(r, {c.status, c.message, c.error});
            continue;
        }
        ASSERT_EQ(r.status, 201) << r.body;
        // For anonymous uploads this is the form's owner, who can later delete the file as its
        // uploader.
        EXPECT_EQ(r.body_json()["data"]["attachment"]["uploaded_by"], c.uploader->id);
    }
}

// The same user is only a viewer in the first base and the owner of the second, so the difference
// between 403 and 201 comes from the role alone.
TEST_F(AttachmentsTest, UploadRefusals) {
    const User u = make_user("refusals");
    const User admin = make_user("baseadmin");
    const std::string base = create_base(admin, "Shared");
    add_member(admin, base, u, "viewer");
    const std::string editable = create_base(u, "Mine");
    // The base id is taken from a form value or from the query, with the same check for both. An
    // id that is no UUID gets the same 403 as a base without upload rights, not a server error.
    // The last case shows that the checks let a permitted upload through.
    const struct {
        const char* name;
        std::vector<Part> parts;
        std::string query;
        int status;
        const char* message;
        const char* error;
    } cases[] = {
        {"no file part",
         {{"other", std::nullopt, "x"}},
         "",
         400,
         "Please select a file to upload",
         ""},
        {"file as a plain value",
         {{"file", std::nullopt, "x"}},
         "",
         400,
         "Please select a file to upload",
         ""},
        {"empty file name",
         {{"file", std::string(""), "x"}},
         "",
         400,
         "File name cannot be empty",
         ""},
        {"viewer's base",
         {{"file", std::string("a.txt"), "x"}, {"base_id", std::nullopt, base}},
         "",
         403,
         "You do not have permission to upload files to this base",
         "forbidden"},
        {"base in the query",
         {{"file", std::string("a.txt"), "x"}},
         "?base_id=" + base,
         403,
         "You do not have permission to upload files to this base",
         "forbidden"},
        {"base id that is no UUID",
         {{"file", std::string("a.txt"), "x"}, {"base_id", std::nullopt, "b-1"}},
         "",
         403,
         "You do not have permission to upload files to this base",
         "forbidden"},
        {"own base",
         {{"file", std::string("a.txt"), "x"}, {"base_id", std::nullopt, editable}},
         "",
         201,
         nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each upload() call takes a fresh address, so these refusals do not add up to the upload
        // limit.
        HttpReply r = upload(u, c.parts, c.query);
        if (c.message)
            expect_refusal(r, {c.status, c.message, c.error});
        else
            EXPECT_EQ(r.status, c.status) << r.body;
    }
}

// Bodies that are cut, mislabelled or too large in number of parts must end in a 4xx answer. Which
// one is left open; a 5xx would mean that a parsing error got past the handling of bad requests.
TEST_F(AttachmentsTest, MalformedUploadBodiesAreRefusedWithout5xx) {
    const User u = make_user("malformed");
    // 150 small fields with correct headers and a closing boundary: the body is well formed, so
    // only the number of its parts can be the reason for refusing it.
    std::string many;
    for (int i = 0; i < 150; ++i)
        many += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f" +
                std::to_string(i) + "\"\r\n\r\nv\r\n";
    many += "--" + kBoundary + "--\r\n";
    // A complete, valid body that several cases cut or mislabel. The first 60 characters end
    // inside the word "name" of the part's header, and cutting 3 characters after the start of
    // "hello" leaves "hel" as the file's content.
    const std::string good = multipart({{"file", std::string("a.txt"), "hello"}});
    const struct {
        const char* name;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"json body", "application/json", R"({"file":"a.txt"})"},
        {"no content type", "", "file=a.txt"},
        {"form encoded", "application/x-www-form-urlencoded", "file=a.txt"},
        {"no boundary", "multipart/form-data", good},
        {"other boundary", "multipart/form-data; boundary=zzz", good},
        {"truncated", "multipart/form-data; boundary=" + kBoundary, good.substr(0, 60)},
        {"file cut short", "multipart/form-data; boundary=" + kBoundary,
         good.substr(0, good.find("hello") + 3)},
        {"no closing boundary", "multipart/form-data; boundary=" + kBoundary,
         good.substr(0, good.rfind("--" + kBoundary))},
        {"empty", "multipart/form-data; boundary=" + kBoundary, ""},
        {"too many fields", "multipart/form-data; boundary=" + kBoundary, many},
        {"header without end", "multipart/form-data; boundary=" + kBoundary,
         "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent without upload(), which would replace the content type with a correct one and the
        // body with a well-formed one.
        std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + u.token},
                                                      {"X-Forwarded-For", fresh_ip()}};
        // An empty content type stands for a request without that header.
        if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
        HttpReply r = server_->request("POST", "/api/attachments/upload", c.body, headers);
        EXPECT_GE(r.status, 400) << r.body;
        EXPECT_LT(r.status, 500) << r.body;
    }
    // Nothing of a cut or broken body is stored.
    auto rows =
        store::session().execute("SELECT COUNT(*) FROM attachments WHERE uploaded_by = ?", {u.id});
    // The user is new to this test, so the count covers exactly the requests above, including
    // those whose file part was partly readable.
    EXPECT_EQ(rows.front()[0], 0);
    store::end_session();
}

// The first 30 requests carry no file and are refused with 400, yet they count. They alternate
// between two users, so neither reaches 30, and the last request comes from a third user with a
// valid file: only the shared address can explain the 429.
TEST_F(AttachmentsTest, TheThirtyFirstUploadFromOneAddressWaits) {
    const std::string ip = fresh_ip();
    const User a = make_user("limit"), b = make_user("limit");
    for (int i = 0; i < 30; ++i) {
        const User& who = i % 2 ? a : b;
        // Passing the address here keeps upload() from adding a fresh one. The 400 also shows that
        // the limit has not struck too early.
        HttpReply r = upload(who, {{"other", std::nullopt, "x"}}, "", {{"X-Forwarded-For", ip}});
        ASSERT_EQ(r.status, 400) << i << " " << r.body;
    }
    HttpReply r = upload(make_user("limit"), {{"file", std::string("a.txt"), "x"}}, "",
                         {{"X-Forwarded-For", ip}});
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.body_json()["error"], "too_many_requests");
}

// Follows one attachment from upload to deletion. Any signed-in user can read it, even without
// access to its base, while deletion needs the uploader: owning the base is not enough.
TEST_F(AttachmentsTest, ReadingIsOpenToSignedInUsersDeletingToTheUploader) {
    const User uploader = make_user("uploader");
    const User base_owner = make_user("owner");
    const std::string base = create_base(base_owner, "Owned");
    // The editor role is what allows the upload into a base that belongs to someone else.
    add_member(base_owner, base, uploader, "editor");
    HttpReply up =
        upload(uploader, {{"file", std::string("pic.png"), make_image(500, 400, Encoding::Png)},
                          {"base_id", std::nullopt, base}});
    ASSERT_EQ(up.status, 201) << up.body;
    const json a = up.body_json()["data"]["attachment"];
    const std::string id = a["id"], file = on_disk(a);
    // The path is taken before the deletion, because afterwards the row that names the thumbnail
    // is gone.
    const std::string thumb = root_ + a["thumbnail_url"].get<std::string>().substr(8);
    ASSERT_TRUE(fs::exists(file));
    ASSERT_TRUE(fs::exists(thumb));

    const User stranger = make_user("stranger");
    HttpReply meta = get(stranger, "/api/attachments/" + id);
    ASSERT_EQ(meta.status, 200) << meta.body;
    EXPECT_EQ(meta.body_json()["message"], "Fetched the attachment successfully");
    // The stranger gets the same object as the uploader got on upload, with no field held back.
    EXPECT_EQ(meta.body_json()["data"], a);
    EXPECT_EQ(get(stranger, "/api/attachments/" + id + "/download").status, 200);

    // These run before the real deletion: the 200 that follows for the uploader shows that the
    // refused attempts left the attachment in place.
    const struct {
        const char* name;
        const User* who;
        int status;
        const char* message;
        const char* error;
    } refusals[] = {
        {"base owner", &base_owner, 403, "You do not have permission to delete this attachment",
         "forbidden"},
        {"stranger", &stranger, 403, "You do not have permission to delete this attachment",
         "forbidden"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        HttpReply r = server_->request(
            "DELETE", "/api/attachments/" + id, "",
            {{"Authorization", "Bearer " + c.who->token}, {"Accept-Language", "en-US"}});
        expect_refusal(r, {c.status, c.message, c.error});
    }
    HttpReply del = server_->request(
        "DELETE", "/api/attachments/" + id, "",
        {{"Authorization", "Bearer " + uploader.token}, {"Accept-Language", "en-US"}});
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.body_json()["message"], "Attachment deleted successfully");
    // The file and its thumbnail go together with the row.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(thumb));
    // After the deletion each route answers that the attachment is not found, and so does a second
    // deletion below, instead of reporting success again.
    for (const char* tail : {"", "/download", "/preview", "/thumbnail"})
        expect_refusal(get(uploader, "/api/attachments/" + id + tail),
                       {404, "Attachment", "not_found"});
    expect_refusal(server_->request("DELETE", "/api/attachments/" + id, "",
                                    {{"Authorization", "Bearer " + uploader.token},
                                     {"Accept-Language", "en-US"}}),
                   {404, "Attachment", "not_found"});

    // Files removed by hand: the row still goes.
    const json gone = upload_ok(uploader, "gone.png", make_image(10, 10, Encoding::Png));
    fs::remove(on_disk(gone));
    // The row is still there, so the answer speaks of the file and not of the attachment, as it
    // does once the row is gone.
    expect_refusal(get(uploader, "/api/attachments/" + gone["id"].get<std::string>() + "/download"),
                   {404, "The file does not exist or has been deleted", ""});
    EXPECT_EQ(server_
                  ->request("DELETE", "/api/attachments/" + gone["id"].get<std::string>(), "",
                            {{"Authorization", "Bearer " + uploader.token}})
                  .status,
              200);
    // The missing file did not stop the deletion from removing the row.
    EXPECT_EQ(get(uploader, "/api/attachments/" + gone["id"].get<std::string>()).status, 404);

    // An anonymous upload belongs to the form's creator.
    const User creator = make_user("creator");
    make_form(creator, "tok-delete");
    HttpReply anon = upload({"", "", ""}, {{"form_share_token", std::nullopt, "tok-delete"},
                                           {"file", std::string("a.txt"), "x"}});
    ASSERT_EQ(anon.status, 201) << anon.body;
    const std::string anon_id = anon.body_json()["data"]["attachment"]["id"];
    // The anonymous sender has no identity to delete with. The form's creator is recorded as the
    // uploader and passes the same check as any other uploader.
    EXPECT_EQ(server_
                  ->request("DELETE", "/api/attachments/" + anon_id, "",
                            {{"Authorization", "Bearer " + creator.token}})
                  .status,
              200);
}

// Downloads are sent as attachments and previews inline. The public route shows pictures and plain
// text without a disposition but sends HTML as an attachment, so that a browser saves the page
// instead of running its script under the site's origin. The nosniff header keeps browsers from
// guessing another type.
TEST_F(AttachmentsTest, FileAnswersCarryTheirDispositionAndNoSniffing) {
    const User u = make_user("headers");
    const json page = upload_ok(u, "page.html", "<script>alert(1)</script>");
    const json pic = upload_ok(u, "pic.png", make_image(10, 10, Encoding::Png));
    const json text = upload_ok(u, "notes.txt", "plain");
    const json named = upload_ok(u, "报告 v1.txt", "plain");
    auto path = [](const json& a, const char* tail) {
        return "/api/attachments/" + a["id"].get<std::string>() + tail;
    };
    // The name with two Chinese characters is given twice. The plain filename replaces each
    // character, not each of its bytes, with an underscore, giving "__ v1.txt"; filename* carries
    // the UTF-8 bytes percent-encoded, three per character, and the space as %20. The public route
    // names the stored file, not the original name.
    const struct {
        const char* name;
        std::string path;
        int status;
        std::string content_type;
        std::string disposition;  // "": none
    } cases[] = {
        {"download page", path(page, "/download"), 200, "text/html; charset=utf-8",
         "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
        {"download picture", path(pic, "/download"), 200, "image/png",
         "attachment; filename=\"pic.png\"; filename*=UTF-8''pic.png"},
        {"download non-ASCII name", path(named, "/download"), 200, "text/plain; charset=utf-8",
         "attachment; filename=\"__ v1.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20v1.txt"},
        {"preview picture", path(pic, "/preview"), 200, "image/png",
         "inline; filename=\"pic.png\"; filename*=UTF-8''pic.png"},
        {"preview text", path(text, "/preview"), 200, "text/plain; charset=utf-8",
         "inline; filename=\"notes.txt\"; filename*=UTF-8''notes.txt"},
        {"public page", page["url"].get<std::string>(), 200, "text/html; charset=utf-8",
         "attachment; filename=\"" + page["filename"].get<std::string>() + "\"; filename*=UTF-8''" +
             page["filename"].get<std::string>()},
        {"public picture", pic["url"].get<std::string>(), 200, "image/png", ""},
        {"public text", text["url"].get<std::string>(), 200, "text/plain; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // URLs in the attachment data start with /uploads/, while the route that serves them lies
        // below /api/attachments, so the prefix is added here. The other paths are complete
        // already.
        const std::string p =
            c.path.rfind("/uploads/", 0) == 0 ? "/api/attachments" + c.path : c.path;
        HttpReply r = get(u, p);
        ASSERT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.header("content-type"), c.content_type);
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        // Checks absence as well as presence: a picture on the public route must have no
        // disposition at all.
        EXPECT_EQ(r.has_header("content-disposition"), !c.disposition.empty());
        if (!c.disposition.empty()) {
            EXPECT_EQ(r.header("content-disposition"), c.disposition);
        }
    }
    // HTML can be downloaded but not previewed, since a preview would be shown inline.
    expect_refusal(get(u, path(page, "/preview")),
                   {400, "This file type does not support preview", ""});
    // The public route needs no sign-in.
    EXPECT_EQ(get({"", "", ""}, "/api/attachments" + pic["url"].get<std::string>()).status, 200);
}

// Paths are judged by where they lead after decoding and following links. Leaving the root gives
// 403, while a path that stays inside but names no file to be served gives 404. The files outside
// really exist, so a wrong check would show their text rather than another error.
TEST_F(AttachmentsTest, StoredFilesByPathStayInsideTheRoot) {
    const User u = make_user("paths");
    const json a = upload_ok(u, "inside.txt", "inside");
    // The folder's name begins with the root's own name, so comparing the two paths as plain text,
    // without a separator at the end, would take it for a part of the root.
    fs::create_directories(folder_->path() + "/uploads2");
    write_file(folder_->path() + "/uploads2/secret.txt", "secret");
    write_file(folder_->path() + "/outside.txt", "outside");
    std::error_code ec;
    // The links lie inside the root and point outside it, so looking at the requested path alone
    // would not reveal them. The error code keeps a failure to create them from throwing here.
    fs::create_symlink(folder_->path() + "/uploads2/secret.txt", root_ + "/link.txt", ec);
    fs::create_directory_symlink(folder_->path() + "/uploads2", root_ + "/linked", ec);
    fs::create_directories(root_ + "/plugins/p1");
    // This file exists below the root, so its 404 shows that plugin packages are kept out of this
    // route on purpose and are not just missing.
    write_file(root_ + "/plugins/p1/index.html", "package");
    // Skips the 9 characters of "/uploads/" and takes the 10 of the day, such as 2025/01/31.
    const std::string day = a["url"].get<std::string>().substr(9, 10);
    // In "deep parent steps" three steps climb from the day's folder to the root and the fourth
    // leaves it, reaching outside.txt. The path starting with %2F decodes to an absolute one but
    // is looked up below the root, so it is merely not found.
    const struct {
        const char* name;
        std::string path;
        int status;
        const char* message;
    } cases[] = {
        {"stored file", a["url"].get<std::string>().substr(9), 200, nullptr},
        {"parent steps", "../outside.txt", 403, "Invalid file path"},
        {"encoded parent steps", "%2e%2e/outside.txt", 403, "Invalid file path"},
        {"deep parent steps", day + "/../../../../outside.txt", 403, "Invalid file path"},
        {"sibling folder", "../uploads2/secret.txt", 403, "Invalid file path"},
        {"symbolic link", "link.txt", 403, "Invalid file path"},
        {"linked folder", "linked/secret.txt", 403, "Invalid file path"},
        {"NUL", "inside%00.txt", 403, "Invalid file path"},
        {"absolute path, taken below the root", "%2Fetc%2Fpasswd", 404, "File does not exist"},
        {"day folder", day, 404, "File does not exist"},
        {"missing", day + "/nothing.txt", 404, "File does not exist"},
        {"plugin package", "plugins/p1/index.html", 404, "File does not exist"},
        {"plugin package by a detour", day + "/../plugins/p1/index.html", 404,
         "File does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent without a token, as the route is public: the path check is what decides these
        // answers.
        HttpReply r = get({"", "", ""}, "/api/attachments/uploads/" + c.path);
        if (!c.message) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.body, "inside");
            continue;
        }
        expect_refusal(r, {c.status, c.message, ""});
    }
}

// Checks which attachments a base lists, in what order and how its pages are counted. A viewer's
// role is enough to read the list.
TEST_F(AttachmentsTest, BaseListingShowsTheBasesAttachmentsPageByPage) {
    const User owner = make_user("lister");
    const User viewer = make_user("viewer");
    const User stranger = make_user("stranger");
    const std::string base = create_base(owner, "Listed");
    const std::string other_base = create_base(owner, "Other");
    add_member(owner, base, viewer, "viewer");
    auto table_with_field = [&](const std::string& b) {
        const std::string table =
            ok(owner, "POST", "/api/bases/" + b + "/tables", {{"name", "T"}}, 201)["data"]["id"];
        const std::string field =
            ok(owner, "POST", "/api/tables/" + table + "/fields",
               {{"name", "Files"}, {"type", "attachment"}}, 201)["data"]["id"];
        return std::make_pair(table, field);
    };
    auto [table, field] = table_with_field(base);
    auto [other_table, other_field] = table_with_field(other_base);

    // 130 rows made directly (newest last), referenced from records as objects or id texts.
    std::vector<std::string> ids;
    auto& s = store::session();
    s.begin();
    for (int i = 0; i < 133; ++i) {
        char at[40];
        // One second apart, so the newest-first order has no ties: row 0 is at 10:00:00 and row
        // 129 at 10:02:09.
        std::snprintf(at, sizeof at, "2026-01-01 10:%02d:%02d", i / 60, i % 60);
        // Images have even indexes and PDFs odd ones, so the 130 listed rows split into 65 of
        // each.
        const bool image = i % 2 == 0;
        json row = store::insert_row(s, "attachments",
                                     {{"filename", "f" + std::to_string(i)},
                                      {"original_name", image ? "p.png" : "d.pdf"},
                                      {"mime_type", image ? "image/png" : "application/pdf"},
                                      {"created_at", at}});
        ids.push_back(row["id"]);
    }
    // Every third entry is an object with an id, the others are bare id texts, so both forms must
    // count for the total to reach 130.
    json listed = json::array();
    for (int i = 0; i < 130; ++i)
        listed.push_back(i % 3 ? json(ids[i]) : json{{"id", ids[i]}, {"name", "x"}});
    store::insert_row(s, "records", {{"table_id", table}, {"values", {{field, listed}}}});
    // Neither entry is an attachment id. The listing must pass over them without failing and
    // without changing the total.
    store::insert_row(s, "records",
                      {{"table_id", table}, {"values", {{field, json::array({"not-an-id", 7})}}}});
    // Listed only in another base, and not listed at all.
    store::insert_row(s, "records",
                      {{"table_id", other_table}, {"values", {{other_field, {ids[130]}}}}});
    // The list requests below see the rows only once they are committed.
    s.commit();
    store::end_session();

    auto list = [&](const User& who, const std::string& query) {
        return get(who, "/api/attachments/bases/" + base + query);
    };
    // 130 items at 20 a page make 7 pages. A per_page of 500 is cut to 100, so page 2 starts at
    // index 29 and holds 30. Text, zero and negative values fall back to 20 and 1, but a page past
    // the end is kept and comes back empty. PDFs run 129, 127 and so on, so page 2 of 10 starts at
    // 109.
    const struct {
        std::string query;
        std::size_t items;
        int page, per_page, total, total_pages;
        bool has_next, has_prev;
        int first;  // index in ids of the first item
    } pages[] = {
        {"", 20, 1, 20, 130, 7, true, false, 129},
        {"?per_page=500", 100, 1, 100, 130, 2, true, false, 129},
        {"?per_page=500&page=2", 30, 2, 100, 130, 2, false, true, 29},
        {"?per_page=x&page=y", 20, 1, 20, 130, 7, true, false, 129},
        {"?per_page=0&page=-3", 20, 1, 20, 130, 7, true, false, 129},
        {"?page=99", 0, 99, 20, 130, 7, false, true, -1},
        {"?file_type=image&per_page=100", 65, 1, 100, 65, 1, false, false, 128},
        {"?file_type=document&per_page=10&page=2", 10, 2, 10, 65, 7, true, true, 109},
        {"?file_type=video", 0, 1, 20, 0, 0, false, false, -1},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.query);
        HttpReply r = list(viewer, p.query);
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = r.body_json();
        EXPECT_EQ(j["message"], "Attachment list retrieved successfully");
        EXPECT_EQ(j["data"].size(), p.items);
        EXPECT_EQ(j["meta"]["pagination"], json({{"page", p.page},
                                                 {"per_page", p.per_page},
                                                 {"total", p.total},
                                                 {"total_pages", p.total_pages},
                                                 {"has_next", p.has_next},
                                                 {"has_prev", p.has_prev}}));
        // -1 marks a page with no first item. The size check above has already reported a page
        // that is empty by mistake.
        if (p.first >= 0 && !j["data"].empty()) {
            EXPECT_EQ(j["data"][0]["id"], ids[p.first]);
        }
    }
    HttpReply all = list(owner, "?per_page=100");
    // These two are newer than any listed attachment, so if either belonged to the list it would
    // be on this first page.
    for (const json& a : all.body_json()["data"]) {
        EXPECT_NE(a["id"], ids[130]);
        EXPECT_NE(a["id"], ids[132]);
    }
    expect_refusal(list(stranger, ""), {403, "No permission to access this base", "forbidden"});
    // Here an id that is no UUID is simply a base that does not exist, unlike in an upload, where
    // it gives 403.
    EXPECT_EQ(get(owner, "/api/attachments/bases/not-a-uuid").status, 404);
}

// The listing follows every write of the base's records: created one at a time or in a batch,
// written directly, updated (an attachment taken out), deleted; an attachment field deleted or
// turned into another type and back; a table deleted. Ids held in other fields never count, and ids
// are matched in any spelling a UUID may take.
TEST_F(AttachmentsTest, BaseListingFollowsTheRecordsWrites) {
    const User owner = make_user("follower");
    const std::string base = create_base(owner, "Followed");
    auto new_table = [&] {
        return ok(owner, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}},
                  201)["data"]["id"]
            .get<std::string>();
    };
    auto new_field = [&](const std::string& table, const std::string& type) {
        return ok(owner, "POST", "/api/tables/" + table + "/fields",
                  {{"name", "F" + type}, {"type", type}}, 201)["data"]["id"]
            .get<std::string>();
    };
    // The second table is there to be deleted later. The first has two attachment fields, so that
    // one can go while the other keeps its files.
    const std::string table = new_table(), second = new_table();
    const std::string files = new_field(table, "attachment"), more = new_field(table, "attachment"),
                      note = new_field(table, "single_line_text"),
                      second_files = new_field(second, "attachment");
    // Nine attachments, of which the last two are never put in a record: a listing that took in
    // too much would show them.
    std::vector<std::string> a;
    {
        auto& s = store::session();
        s.begin();
        for (int i = 0; i < 9; ++i)
            a.push_back(store::insert_row(s, "attachments",
                                          {{"filename", "g" + std::to_string(i)},
                                           {"original_name", "g.pdf"},
                                           {"mime_type", "application/pdf"}})["id"]);
        s.commit();
        store::end_session();
    }
    // Gives another spelling of the same UUID, in capitals and braces. The listing must still
    // match it and return the id as it was stored.
    auto upper = [](std::string id) {
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "{" + id + "}";
    };
    auto listed = [&] {
        std::set<std::string> out;
        const json j = ok(owner, "GET", "/api/attachments/bases/" + base + "?per_page=100");
        for (const json& item : j["data"]) out.insert(item["id"]);
        // The set drops repeats, so a total that counted one attachment twice would differ from
        // its size.
        EXPECT_EQ(j["meta"]["pagination"]["total"], out.size());
        return out;
    };
    using Ids = std::set<std::string>;

    // Covers the forms a value can take: an array mixing an object and a bare id, and a single
    // object without an array. a[3] stands in a text field, so it must stay out although it is a
    // real attachment id.
    const std::string r1 = ok(owner, "POST", "/api/tables/" + table + "/records",
                              {{"values",
                                {{files, json::array({{{"id", a[0]}, {"name", "x"}}, upper(a[1])})},
                                 {more, {{"id", a[2]}}},
                                 {note, a[3]}}}},
                              201)["data"]["id"];
    EXPECT_EQ(listed(), (Ids{a[0], a[1], a[2]}));

    const json batch =
        ok(owner, "POST", "/api/tables/" + table + "/records/batch",
           {{"records",
             json::array({{{"values", {{files, {a[4]}}}}}, {{"values", {{files, {a[5]}}}}}})}});
    // The record holding a[4], deleted below; the other record of the batch keeps a[5].
    const std::string r2 = batch["data"]["record_ids"][0];
    {
        auto& direct = store::session();  // as imports and plugin scripts write records
        direct.begin();
        store::insert_row(direct, "records",
                          {{"table_id", second}, {"values", {{second_files, {{{"id", a[6]}}}}}}});
        direct.commit();
        store::end_session();
    }
    EXPECT_EQ(listed(), (Ids{a[0], a[1], a[2], a[4], a[5], a[6]}));

    // The new value leaves out a[1], which drops from the list. The field holding a[2] is not sent
    // and keeps its file, so an update touches only the fields it names.
    ok(owner, "PUT", "/api/records/" + r1, {{"values", {{files, {{{"id", a[0]}}}}}}});
    ok(owner, "DELETE", "/api/records/" + r2);
    EXPECT_EQ(listed(), (Ids{a[0], a[2], a[5], a[6]}));

    // Only a[2] was in this field, so it leaves the list although its record still exists.
    ok(owner, "DELETE", "/api/fields/" + more);
    EXPECT_EQ(listed(), (Ids{a[0], a[5], a[6]}));
    // Takes a[6] with it, the file whose record was written directly and not through a route.
    ok(owner, "DELETE", "/api/tables/" + second);
    EXPECT_EQ(listed(), (Ids{a[0], a[5]}));
    // A field whose type changes (written directly: the routes refuse to convert an attachment
    // field holding files) leaves the listing, and comes back with its values.
    auto retype = [&](const std::string& type) {
        auto& direct = store::session();
        direct.execute("UPDATE fields SET type = ? WHERE id = ?", {type, files});
        store::end_session();
    };
    retype("single_line_text");
    // Both remaining files sit in this one field, so the list is empty while the records and their
    // values are still there.
    EXPECT_EQ(listed(), Ids{});
    retype("attachment");
    EXPECT_EQ(listed(), (Ids{a[0], a[5]}));
    // Changed once more so that the count below finds no attachment field left: the other two went
    // with their field and their table.
    retype("single_line_text");
    // Nothing of the base's fields is left in the index.
    EXPECT_EQ(
        store::session()
            .execute("SELECT COUNT(*) AS n FROM record_attachments WHERE field_id IN (?, ?, ?)",
                     {files, more, second_files})
            .front()
            .integer("n"),
        0);
    store::end_session();
}

}  // namespace
}  // namespace quorvel::testing::files_tests
