// A full disk: an upload into a full upload folder, and on SQLite a batch of records into a
// database on a full file system, are refused with a clear answer; nothing is left half-written
// and the log names the file. The folder is a small tmpfs mounted by the test (run as root).
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "files/files_fixture.h"
#include "util/log.h"
#include "util/log_writer.h"

namespace quorvel::testing::files_tests {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `megabytes` over a fresh folder, unmounted when the object goes.
class SmallDisk {
  public:
    // A failed mount throws nothing: it only leaves mounted() false, and the fixture then skips
    // the test. A value of 16 gives the mount option "size=16m".
    explicit SmallDisk(int megabytes) {
        path_ = dir_.path() + "/disk";
        fs::create_directories(path_);
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        // A lazy detach succeeds even while a file on the disk is still open. It runs before dir_
        // is destroyed, so by then the folder is no longer a mount point.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    // Writes a file until the disk takes nothing more.
    void fill() {
        std::FILE* f = std::fopen((path_ + "/filler").c_str(), "ab");
        std::string block(65536, 'x');
        // Each block is flushed at once, because fwrite alone may only fill the stdio buffer and
        // report success when the disk has no room left.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && !std::fflush(f)) {
        }
        // The gap left at the end can be smaller than one 64 KiB block, so single bytes follow
        // until even one is refused.
        std::string byte(1, 'x');
        while (std::fwrite(byte.data(), 1, 1, f) == 1 && !std::fflush(f)) {
        }
        std::fclose(f);
    }

  private:
    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
};

// Builds a body with a single part called "file". The boundary is passed without the two dashes
// that start a delimiter, which are added here; the request's Content-Type header must carry the
// same boundary text.
std::string multipart_file(const std::string& boundary, const std::string& name,
                           const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
           boundary + "--\r\n";
}

// The error code ends the walk instead of an exception, so a folder that cannot be opened counts
// as 0 files.
std::size_t files_under(const std::string& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

class FullDisk : public FilesTest {
  protected:
    void SetUp() override {
        // SQLite gets the larger disk because its database shares it with the uploads. Either size
        // would hold the 300000-byte upload when empty, so it is fill() that brings the refusal.
        disk_ = std::make_unique<SmallDisk>(on_postgres() ? 4 : 16);
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
        Env env{{"UPLOAD_FOLDER", disk_->path() + "/uploads"}};
        // On SQLite the database lives on the small disk too.
        if (!on_postgres()) env["TEST_DATABASE_URL"] = "sqlite:///" + disk_->path() + "/quorvel.db";
        start_server(env);
        // The path climbs out of the mount into the folder around it, so the log can still grow
        // once the small disk is full.
        log_ = disk_->path() + "/../quorvel.log";
        util::open_log_file({log_}, util::LogLevel::Info);
    }
    void TearDown() override {
        util::close_log_file();
        // A skip in SetUp still leads here with no server started, hence the check. The server
        // stops before the disk goes, since its upload folder lies there.
        if (server_) stop_server();
        disk_.reset();
    }
    std::string log_text() {
        // Flushed first, because the file is read by name while the logger still has it open.
        util::flush_log();
        return read_file(log_);
    }

    std::unique_ptr<SmallDisk> disk_;
    std::string log_;
};

TEST_F(FullDisk, UploadIsRefusedAsStorageFullAndLeavesNoFile) {
    const User u = make_user("full");
    // User and folder must exist before fill(): on SQLite the user's row needs space on the same
    // disk.
    fs::create_directories(disk_->path() + "/uploads");
    disk_->fill();
    const std::string boundary = "----qvFullDisk";
    HttpReply r = server_->request("POST", "/api/attachments/upload",
                                   multipart_file(boundary, "notes.txt", std::string(300000, 'n')),
                                   {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                    {"Authorization", "Bearer " + u.token},
                                    {"Accept-Language", "en-US"}});
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body_json()["message"], i18n::translate_to("en-US", "storage_full"));
    EXPECT_EQ(r.body_json()["error"], "insufficient_storage");
    EXPECT_EQ(files_under(disk_->path() + "/uploads"), 0u);
    // The refusal must leave no database row either, or the list would show an attachment without
    // a file.
    EXPECT_TRUE(store::select_rows(store::session(), "attachments").empty());
    store::end_session();
    EXPECT_NE(log_text().find("No space left to write " + disk_->path() + "/uploads/"),
              std::string::npos)
        << log_text();
}

TEST_F(FullDisk, SqliteBatchIsRefusedAsStorageFullAndNothingIsStored) {
    if (on_postgres()) GTEST_SKIP() << "the PostgreSQL server's disk is not the test's";
    const User u = make_user("batch");
    const std::string base = create_base(u);
    const std::string table =
        ok(u, "POST", "/api/bases/" + base + "/tables", {{"name", "T"}}, 201)["data"]["id"];
    const std::string field =
        ok(u, "POST", "/api/tables/" + table + "/fields",
           {{"name", "Text"}, {"type", "single_line_text"}}, 201)["data"]["id"];
    // Base, table and field are stored while there is still room, so the batch is the first write
    // to meet the full disk.
    disk_->fill();
    json records = json::array();
    // 1000 values of 2000 characters make about 2 MB, far more than any free space left inside the
    // database file's pages.
    for (int i = 0; i < 1000; ++i)
        records.push_back({{"values", {{field, std::string(2000, 'a' + i % 26)}}}});
    HttpReply r = call(u, "POST", "/api/tables/" + table + "/records/batch", {{"records", records}},
                       {{"Accept-Language", "en-US"}});
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body_json()["error"], "insufficient_storage");
    // Space freed: nothing of the refused batch was stored, and writes work again.
    fs::remove(disk_->path() + "/filler");
    // A count of 0 shows the batch is undone as a whole, not cut off at the record where space ran
    // out.
    EXPECT_EQ(store::select_rows(store::session(), "records", "table_id = ?", {table}).size(), 0u);
    store::end_session();
    ok(u, "POST", "/api/tables/" + table + "/records", {{"values", {{field, "after"}}}}, 201);
    EXPECT_NE(log_text().find("No space left to write " + disk_->path() + "/quorvel.db"),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace quorvel::testing::files_tests
