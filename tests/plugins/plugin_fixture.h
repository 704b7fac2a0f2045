// Shared set-up of the plugin tests: zip archives built in memory (including hostile ones),
// package manifests, and an application over a fresh database whose upload folder lies in the
// test's temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bases.h"
#include "core/users.h"
#include "plugins/packages.h"
#include "store/database.h"
#include "util/uuid.h"
#include "support/harness.h"

namespace quorvel::testing::plugin_tests {

struct ZipEntry {
    std::string name;
    std::string content;
    bool store = false;    // no compression
    bool symlink = false;  // marked as a Unix symbolic link
};

// The bytes of a zip archive holding `entries` in order.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    TempDir dir;
    const std::string path = dir.path() + "/p.zip";
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/' && e.content.empty()) {
            index = zip_dir_add(za, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
            if (index < 0)
                index = zip_file_add(za, e.name.c_str(), zip_source_buffer(za, "", 0, 0),
                                     ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error("zip_file_add failed for " + e.name);
        auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(za, i, e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        if (e.symlink)
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The archive with the declared unpacked size of its last entry rewritten to `size` in both its
// local header and the central directory, so the directory lies about what the entry holds.
inline std::string with_last_size(std::string zip, std::uint32_t size) {
    auto patch = [&](const std::string& signature, std::size_t offset) {
        const std::size_t at = zip.rfind(signature);
        if (at == std::string::npos) throw std::runtime_error("no header " + signature);
        for (int i = 0; i < 4; ++i)
            zip[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    return zip;
}

// The archive with every occurrence of `from` in its entry names (local headers and central
// directory alike) replaced by `to`, a text of the same length: names no archiver would write.
inline std::string with_name_bytes(std::string zip, const std::string& from,
                                   const std::string& to) {
    for (auto at = zip.find(from); at != std::string::npos; at = zip.find(from, at + 1))
        zip.replace(at, from.size(), to);
    return zip;
}

inline json manifest(const std::string& id, const std::string& version,
                     const std::string& type = "ui") {
    json m = {{"id", id},
              {"name", "Plugin " + id},
              {"version", version},
              {"type", type},
              {"apiVersion", "1"},
              {"engines", {{"quorvel", "*"}}},
              {"entry", type == "ui" ? "index.js" : "main.py"},
              {"permissions", {{"records", "read"}}}};
    if (type == "ui") m["extensionPoints"] = {{{"type", "side-panel"}, {"title", "Panel"}}};
    return m;
}

// A package holding the manifest and its entry file, plus `extra` entries.
inline std::string package(const json& m, std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> entries = {{"manifest.json", m.dump()},
                                     {m["entry"].get<std::string>(), "console.log('x')"}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return make_zip(entries);
}

// A plugin script reaches the interpreter's real built-ins through an object's class tree: after
// this, `imp` imports any module and `opn` opens files, as far as the sandbox lets them.
inline constexpr const char* kPluginPrelude =
    "def _find(name):\n"
    "    for c in ().__class__.__base__.__subclasses__():\n"
    "        if c.__name__ == name:\n"
    "            return c\n"
    "_b = _find('_wrap_close').__init__.__globals__['__builtins__']\n"
    "imp = _b['__import__']\n"
    "opn = _b['open']\n";

class PluginsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        uploads_ = new TempDir();
        server_ = new TestServer({{"UPLOAD_FOLDER", uploads_->path()}});
    }
    static void TearDownTestSuite() {
        store::end_session();
        delete server_;
        delete uploads_;
        server_ = nullptr;
    }
    void TearDown() override { store::end_session(); }

    static std::string plugin_folder(const std::string& id) {
        return uploads_->path() + "/plugins/" + id;
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

    static TempDir* uploads_;
    static TestServer* server_;
};
inline TempDir* PluginsTest::uploads_ = nullptr;
inline TestServer* PluginsTest::server_ = nullptr;

using plugins::PluginService;

// A user with `role` in a fresh base holding one table with one record.
struct World {
    json user, base, table, record;
};

inline World make_world(const std::string& role = "owner") {
    auto& s = store::session();
    s.begin();
    json owner = core::create_user(
        s, core::NewUser{"o-" + util::uuid4().substr(0, 8) + "@example.com", "Passw0rd!", "owner"});
    json base = store::insert_row(s, "bases", {{"name", "Plan"}, {"owner_id", owner["id"]}});
    json user = owner;
    if (role != "owner") {
        user = core::create_user(
            s, core::NewUser{"u-" + util::uuid4().substr(0, 8) + "@example.com", "Passw0rd!", "u"});
        core::add_member(s, base["id"], user["id"], role);
    }
    json table = store::insert_row(s, "tables", {{"base_id", base["id"]}, {"name", "Tasks"}});
    json record =
        store::insert_row(s, "records", {{"table_id", table["id"]}, {"values", {{"f1", "hello"}}}});
    s.commit();
    store::end_session();
    return {user, base, table, record};
}

// Installs a script plugin whose main.py is `source` and answers its stored row.
inline json script_plugin(const std::string& id, const std::string& source,
                          json permissions = {{"records", "write"}}, json extra = json::object()) {
    json m = manifest(id, "1.0.0", "script");
    m["permissions"] = permissions;
    m.update(extra);
    std::vector<ZipEntry> entries = {{"manifest.json", m.dump()}, {"main.py", source}};
    if (m.contains("endpoints"))
        for (const auto& e : m["endpoints"])
            entries.push_back({e["entry"].get<std::string>(), source});
    PluginService::install_or_upgrade(make_zip(entries), "tester");
    PluginService::set_status(id, "enabled");
    json row = store::find_row(store::session(), "plugins", id);
    store::end_session();
    return row;
}

}  // namespace quorvel::testing::plugin_tests
