/*
 * Keeps two records of each plugin in step: one unpacked folder per version under the storage
 * root, and the plugin's rows in the database. An upload is parsed for its manifest, compared with
 * the current version, unpacked into a staging folder, renamed into place and only then recorded;
 * a failure on the way undoes the folder moves. A rollback points the plugin's row at a version
 * whose folder still exists. Install, rollback and uninstall each hold the mutex of the plugin id
 * for their whole run, so folder moves and rows of one plugin change together.
 */
#include "plugins/packages.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/model.h"
#include "core/server_config.h"
#include "plugins/entities.h"
#include "plugins/errors.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/clean_text.h"
#include "util/hex.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvel::plugins {

namespace fs = std::filesystem;

namespace {

// Does not return, so a caller can use it as a guard and carry on as if the checked condition
// held. A raw handle must be released before the call, because nothing after it runs.
[[noreturn]] void package_error(const char* key, Json params = Json::object()) {
    throw PluginValidationError(INVALID_PACKAGE, key, std::move(params));
}

// An archive opened read-only from memory; closed with the object.
class Archive {
  public:
    // The zip source reads straight from `bytes` without copying or owning it (the 0 argument), so
    // the string must outlive this object. ZIP_CHECKCONS makes the library compare the directory
    // with the local headers and refuse an archive where they disagree.
    explicit Archive(const std::string& bytes) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source) {
            zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
            // A successful open takes over the source; after a failed one it still belongs to the
            // caller and is freed here.
            if (!zip_) zip_source_free(source);
        }
        zip_error_fini(&error);
        // Thrown only after the error object is finished with. The destructor does not run for a
        // constructor that throws, and here there is no handle left to close.
        if (!zip_) package_error("plugin_package_not_valid_zip");
    }
    ~Archive() {
        if (zip_) zip_discard(zip_);
    }
    // Two copies would discard the same handle twice.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    zip_t* get() const { return zip_; }
    std::uint64_t count() const { return static_cast<std::uint64_t>(zip_get_num_entries(zip_, 0)); }

  private:
    zip_t* zip_ = nullptr;
};

// Turns backslashes into slashes, so that later tests need to know one separator: "a\b.js" and
// "a/b.js" become the same name.
std::string slashed(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// Reads an entry whole, refusing more than `limit` bytes.
std::string read_entry(zip_t* za, std::uint64_t index, std::uint64_t limit) {
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f) package_error("plugin_package_not_valid_zip");
    std::string out;
    char buf[65536];
    while (true) {
        zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) {
            zip_fclose(f);
            package_error("plugin_package_not_valid_zip");
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each piece, so memory grows past the limit by at most one buffer (65536
        // bytes) whatever size the entry declares. The message gives the limit in MiB: 52428800 /
        // 1048576 = 50.
        if (out.size() > limit) {
            zip_fclose(f);
            package_error("plugin_package_too_large", {{"limit", MAX_PACKAGE_SIZE / 1048576}});
        }
    }
    zip_fclose(f);
    return out;
}

// Reads a little-endian number of up to 8 bytes by starting at the highest one: the bytes 34 12
// give 0x12, then 0x12 << 8 | 0x34 = 0x1234. There is no bounds check, so the caller must know
// that `at + bytes` lies within `z`.
std::uint64_t little(const std::string& z, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
    return v;
}

// The entry names as the central directory stores them, in order. The library shows a NUL
// inside a name as a blank, so a name that holds one can only be seen here. Nothing when the
// directory cannot be walked.
std::optional<std::vector<std::string>> raw_entry_names(const std::string& z) {
    const std::string end_sig("PK\x05\x06", 4);
    if (z.size() < 22) return std::nullopt;
    // The end record is 22 bytes followed by a comment of at most 65535 bytes, so it cannot start
    // earlier than this. A shorter archive is searched from its beginning.
    const std::size_t floor = z.size() > 22 + 65535 ? z.size() - 22 - 65535 : 0;
    std::size_t eocd = std::string::npos;
    // Walks backwards so that the last signature in the archive is found first. The decrement
    // happens after the comparison, so the positions tried run from size - 22 down to `floor`
    // inclusive; with exactly 22 bytes only position 0 is tried.
    for (std::size_t at = z.size() - 22 + 1; at-- > floor;)
        if (z.compare(at, 4, end_sig) == 0) {
            eocd = at;
            break;
        }
    if (eocd == std::string::npos) return std::nullopt;
    std::uint64_t count = little(z, eocd + 10, 2);
    std::uint64_t offset = little(z, eocd + 16, 4);
    // These filled-up values mean that the real numbers did not fit and stand in the zip64 end
    // record. Its position comes from the 20-byte locator directly before the ordinary end record.
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {
        if (eocd < 20 || z.compare(eocd - 20, 4, std::string("PK\x06\x07", 4)) != 0)
            return std::nullopt;
        const std::uint64_t at = little(z, eocd - 20 + 8, 8);
        // Tested as a subtraction after `at > z.size()`, because `at + 56` could overflow with a
        // 64-bit value taken from the archive.
        if (at > z.size() || z.size() - at < 56 ||
            z.compare(at, 4, std::string("PK\x06\x06", 4)) != 0)
            return std::nullopt;
        count = little(z, at + 32, 8);
        offset = little(z, at + 48, 8);
    }
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < count; ++i) {
        // A directory header has 46 fixed bytes before its variable parts; the room for them is
        // checked before any length is read from it.
        if (offset > z.size() || z.size() - offset < 46 ||
            z.compare(offset, 4, std::string("PK\x01\x02", 4)) != 0)
            return std::nullopt;
        // Lengths of the name, the extra field and the comment, which follow the fixed part in
        // that order. Each is at most 65535, so their sum cannot overflow.
        const std::uint64_t n = little(z, offset + 28, 2), m = little(z, offset + 30, 2),
                            k = little(z, offset + 32, 2);
        if (z.size() - offset - 46 < n + m + k) return std::nullopt;
        // Copied by length and not as a C string, which is what keeps a NUL inside the name
        // visible to safe_unpack.
        names.push_back(z.substr(offset + 46, n));
        offset += 46 + n + m + k;
    }
    return names;
}

bool is_symlink_entry(zip_t* za, std::uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, so the file
    // type is read after shifting. On other systems these bits have no such meaning and are
    // ignored.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Whether `path` lies inside `folder`, comparing whole path components.
bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        // A path such as "a/b/" ends in an empty component, which would match nothing in `path`.
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// One mutex per plugin id, so that uploads, rollbacks and uninstalls of one plugin never
// interleave their folder moves and rows.
std::shared_ptr<std::mutex> plugin_mutex(const std::string& id) {
    static std::map<std::string, std::weak_ptr<std::mutex>> mutexes;
    std::lock_guard lock(registry_mutex());
    // The map holds weak pointers, so an id's mutex lives only as long as some caller holds it.
    // Callers arriving meanwhile get the same mutex, and a later one gets a new one.
    auto& slot = mutexes[id];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    // Drops the slots that nobody holds any more, so that the map does not grow with each id ever
    // asked for. The slot just filled stays, since `m` keeps it alive.
    for (auto it = mutexes.begin(); it != mutexes.end();)
        it = it->second.expired() ? mutexes.erase(it) : std::next(it);
    return m;
}

// A folder inside the program folder is stored relative to it, so the row stays right when the
// whole program folder moves; another one is stored as an absolute path. resolve_package_path
// turns either form back.
std::string stored_path(const fs::path& folder) {
    const fs::path program = fs::weakly_canonical(fs::path(core::program_folder()));
    const fs::path absolute = fs::weakly_canonical(folder);
    if (inside(program, absolute)) return absolute.lexically_relative(program).generic_string();
    return absolute.string();
}

// Drops errors on purpose of its callers: it runs in catch blocks, where a second exception would
// replace the first, and after commits that can no longer be undone.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

Json plugin_row(store::Session& s, const std::string& id) {
    return store::find_row(s, "plugins", id);
}

Json versions_of(store::Session& s, const std::string& id) {
    Json out = Json::array();
    for (auto& row :
         store::select_rows(s, "plugin_versions", "plugin_id = ?", {id}, "installed_at DESC"))
        out.push_back(version_to_dict(row));
    return out;
}

// The failures of the stored configurations against a new configuration schema.
Json config_failures(store::Session& s, const std::string& plugin_id, const Json& schema) {
    Json failures = Json::array();
    for (const auto& row : store::select_rows(
             s, "plugin_configs", "plugin_id = ? AND scope IN ('GLOBAL', 'BASE')", {plugin_id})) {
        // Each failure reads as the scope, a colon, the base id or "-" when the row has none, and
        // the violation in parentheses. All rows are gone through, so one refusal names every
        // configuration that does not fit.
        if (auto violation = schema_violation(schema, core::member(row, "config"))) {
            const Json& base = core::member(row, "base_id");
            failures.push_back(api_enum(core::member(row, "scope")).get<std::string>() + ":" +
                               (base.is_string() ? base.get<std::string>() : std::string("-")) +
                               " (" + *violation + ")");
        }
    }
    return failures;
}

// `files` holds the cleaned relative paths from safe_unpack, and the comparison is exact. An
// archive entry "./dist/main.js" is listed as "dist/main.js", so a manifest that says
// "./dist/main.js" is refused.
void require_file(const std::vector<std::string>& files, const Json& path, const char* key,
                  const char* param) {
    if (!path.is_string() ||
        std::find(files.begin(), files.end(), path.get<std::string>()) == files.end())
        throw PluginValidationError(ENTRY_MISSING, key, {{param, path}});
}

Json text_member(const Json& m, const char* key) {
    const Json& v = core::member(m, key);
    return v.is_string() ? v : Json(nullptr);
}

Json engines_text(const Json& m) {
    const Json& engines = core::member(m, "engines");
    return text_member(engines, "quorvel");
}

}  // namespace

// Takes the checksum over the archive's bytes as uploaded and reads just the manifest, without
// writing to disk. The manifest's content is not validated here; install_or_upgrade does that
// next.
PackageContents read_package(const std::string& zip_bytes) {
    PackageContents out;
    out.checksum = util::sha256_hex(zip_bytes);
    Archive archive(zip_bytes);
    zip_t* za = archive.get();
    std::optional<std::uint64_t> manifest_index;
    for (std::uint64_t i = 0; i < archive.count(); ++i) {
        const char* raw = zip_get_name(za, i, 0);
        if (!raw) continue;
        const std::string name = slashed(raw);
        // Only a manifest at the top level counts, and the first match wins. A manifest inside a
        // wrapping folder is not found and the package is refused.
        if (name == "manifest.json" || name == "./manifest.json") {
            manifest_index = i;
            break;
        }
    }
    if (!manifest_index) package_error("plugin_manifest_missing_in_package");
    const std::string text = read_entry(za, *manifest_index, MAX_PACKAGE_SIZE);
    Json manifest;
    if (util::parse_json(text, manifest) != util::JsonParse::Ok) {
        // This text stays when the plain parse below succeeds, that is, when the document is
        // well-formed JSON that parse_json would not take. Otherwise the parser's own message,
        // with its position, replaces it.
        std::string message = "the document nests too deeply";
        try {
            Json probe = Json::parse(text);
            probe = nullptr;
        } catch (const std::exception& e) {
            message = e.what();
        }
        package_error("plugin_manifest_parse_error", {{"error", message}});
    }
    out.manifest = std::move(manifest);
    return out;
}

std::vector<std::string> safe_unpack(const std::string& zip_bytes, const std::string& folder_text) {
    Archive archive(zip_bytes);
    zip_t* za = archive.get();
    const std::uint64_t count = archive.count();
    // Refused before the directory is walked and before anything is written.
    if (count > MAX_FILE_COUNT)
        package_error("plugin_package_too_many_files",
                      {{"count", count}, {"limit", MAX_FILE_COUNT}});
    const auto raw_names = raw_entry_names(zip_bytes);
    // The raw names are used by index next to the library's entries, so both views must hold the
    // same number of them.
    if (!raw_names || raw_names->size() != count) package_error("plugin_package_not_valid_zip");
    // Resolves links and ".." in the folder once, so that the containment test further down
    // compares like with like. This throws when the folder does not exist.
    const fs::path folder = fs::canonical(folder_text);
    const Json too_large = {{"limit", MAX_PACKAGE_SIZE / 1048576}};
    std::uint64_t declared_total = 0, written_total = 0;
    std::vector<std::string> files;
    for (std::uint64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, 0, &st) != 0 || !st.name)
            package_error("plugin_package_not_valid_zip");
        const std::string stored_name = st.name;
        const std::string name = slashed(stored_name);
        const Json unsafe = {{"path", stored_name}};
        const bool drive =
            name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
        // Absolute names, drive letters such as "C:" and names starting with two dots are refused
        // outright, even a harmless "..notes.txt". The NUL test uses the raw name because the
        // library's copy no longer shows it.
        if (name.rfind("/", 0) == 0 || name.rfind("..", 0) == 0 || drive ||
            (*raw_names)[i].find('\0') != std::string::npos || is_symlink_entry(za, i))
            package_error("plugin_package_unsafe_path", unsafe);
        std::vector<std::string> parts;
        {
            // Splits the name and drops empty and "." parts, so "a//./b.js" becomes "a" and
            // "b.js". A ".." in any position refuses the package below, even where it would cancel
            // out.
            std::string part;
            std::istringstream in(name);
            while (std::getline(in, part, '/'))
                if (!part.empty() && part != ".") parts.push_back(part);
        }
        for (const auto& p : parts)
            if (p == "..") package_error("plugin_package_unsafe_path", unsafe);
        // An entry without a declared size counts as 0 here, and the write loop then refuses it at
        // its first byte.
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        declared_total += size;
        if (declared_total > MAX_PACKAGE_SIZE) package_error("plugin_package_too_large", too_large);
        // With a ratio of 200, an entry packed into 1000 bytes may declare up to 200000 bytes and
        // is refused from 200001 on. An entry with no packed size is left to the total limits.
        if (packed > 0 && size > MAX_ENTRY_RATIO * packed)
            package_error("plugin_package_suspicious_compression", {{"path", stored_name}});
        // Names such as "./" have no parts left and stand for the folder itself. From here on
        // `name` is not empty, which `name.back()` below relies on.
        if (parts.empty()) continue;
        fs::path target = folder;
        std::string relative;
        for (const auto& p : parts) {
            target /= p;
            relative += (relative.empty() ? "" : "/") + p;
        }
        target = target.lexically_normal();
        if (!inside(folder, target)) package_error("plugin_package_unsafe_path", unsafe);
        std::error_code ec;
        // A trailing slash marks a folder entry; it is created but not listed in the result, so a
        // manifest cannot name a folder as its entry file.
        if (name.back() == '/') {
            fs::create_directories(target, ec);
            if (ec || !fs::is_directory(target))
                package_error("plugin_package_unsafe_path", unsafe);
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        // Opening a link for writing would write to wherever it points, so an existing link at the
        // target is refused first. A plain file is allowed: a second entry of the same name
        // overwrites it and is listed twice.
        if (ec || fs::is_symlink(target) || fs::is_directory(target))
            package_error("plugin_package_unsafe_path", unsafe);
        zip_file_t* in = zip_fopen_index(za, i, 0);
        if (!in) package_error("plugin_package_not_valid_zip");
        // Both handles are owned from here on, so each package_error in the loop closes them on
        // its way out.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(in, zip_fclose);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"),
                                                            std::fclose);
        if (!out) package_error("plugin_package_unsafe_path", unsafe);
        std::uint64_t written = 0;
        char buf[65536];
        while (true) {
            zip_int64_t n = zip_fread(in, buf, sizeof buf);
            if (n < 0) package_error("plugin_package_not_valid_zip");
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            written_total += static_cast<std::uint64_t>(n);
            // Counted from what is actually written, whatever the directory declares.
            if (written > size || written_total > MAX_PACKAGE_SIZE)
                package_error("plugin_package_too_large", too_large);
            if (std::fwrite(buf, 1, static_cast<std::size_t>(n), out.get()) !=
                static_cast<std::size_t>(n))
                throw std::runtime_error("writing " + target.string() + " failed");
        }
        files.push_back(relative);
    }
    return files;
}

std::string PluginService::storage_root() {
    auto config = core::server_config();
    fs::path upload = config && !config->upload_folder.empty() ? fs::path(config->upload_folder)
                                                               : fs::path("uploads");
    // A relative upload folder is taken from the program folder and not from the working
    // directory, so the result does not depend on where the server was started.
    if (upload.is_relative()) upload = fs::path(core::program_folder()) / upload;
    fs::path root = upload / PLUGIN_STORAGE_ROOT_NAME;
    fs::create_directories(root);
    return root.string();
}

// The reverse of stored_path. It does not look at the disk, so the caller must test that the
// folder is there.
std::string PluginService::resolve_package_path(const std::string& stored) {
    fs::path p(stored);
    if (p.is_relative()) p = fs::path(core::program_folder()) / p;
    return p.string();
}

// Reading and validating need no lock; the id that selects the mutex comes from the manifest.
// After that the order is version check, staging, file and configuration checks, folder rename,
// database unit. Refusals throw, and a success returns the action and the stored plugin.
Json PluginService::install_or_upgrade(const std::string& zip_bytes, const Json& operator_id) {
    PackageContents package = read_package(zip_bytes);
    ManifestCheck check = _validate_manifest(package.manifest);
    if (!check.ok) throw PluginValidationError(check.error_code, check.key, check.params);
    const Json& m = package.manifest;
    const std::string id = m["id"].get<std::string>();
    const std::string version = m["version"].get<std::string>();

    // Declared before the lock, so it is destroyed after it: the mutex must still exist when the
    // lock releases it.
    auto guard = plugin_mutex(id);
    std::lock_guard lock(*guard);
    auto& s = store::session();
    const Json existing = plugin_row(s, id);
    // Ends the transaction that the read may have opened, so that none stays open while the
    // archive is unpacked.
    if (s.in_transaction()) s.commit();
    if (!existing.is_null()) {
        const std::string current = core::string_or_empty(existing["current_version"]);
        if (version == current)
            throw PluginValidationError(VERSION_EXISTS, "plugin_version_already_installed",
                                        {{"plugin_id", id}, {"version", version}});
        // Compares with the current version, not with the highest ever installed. After a rollback
        // from 1.2.0 to 1.1.0, an upload of 1.2.0 is accepted again although its folder still
        // exists.
        if (!semver_gt(version, current))
            throw PluginValidationError(DOWNGRADE_FORBIDDEN, "plugin_downgrade_forbidden",
                                        {{"current", current}, {"uploaded", version}});
    }

    // Unpacked into a staging folder first: a version kept from before a rollback is replaced
    // only once the new package has passed every check.
    const fs::path plugin_folder = fs::path(storage_root()) / id;
    const fs::path target = plugin_folder / version;
    // Lies next to the target, so that the later rename stays within one directory and needs no
    // copying. The random suffix keeps it apart from leftovers of an interrupted upload.
    const fs::path staging = plugin_folder / (".staging-" + util::uuid4());
    // A refused upload leaves no folder: the plugin's own folder goes again when this upload
    // made it and nothing else is in it.
    std::error_code exists_ec;
    const bool made_plugin_folder = !fs::exists(plugin_folder, exists_ec);
    auto remove_plugin_folder_if_made = [&] {
        if (!made_plugin_folder) return;
        std::error_code ec;
        fs::remove(plugin_folder, ec);  // only when empty
    };
    fs::path retired;
    try {
        fs::create_directories(staging);
        std::vector<std::string> files = safe_unpack(zip_bytes, staging.string());
        // The manifest's entry, its assets and its endpoint entries must all be among the unpacked
        // files before the folder goes live.
        require_file(files, m["entry"], "plugin_entry_missing", "entry");
        const Json& assets = core::member(m, "assets");
        for (const char* kind : {"styles", "scripts"})
            for (const auto& p :
                 core::member(assets, kind).is_array() ? core::member(assets, kind) : Json::array())
                require_file(files, p, "plugin_asset_missing", "path");
        const Json& endpoints = core::member(m, "endpoints");
        for (const auto& e : endpoints.is_array() ? endpoints : Json::array())
            require_file(files, core::member(e, "entry"), "plugin_endpoint_entry_missing", "path");
        // Only an upgrade can have stored configurations, and a manifest without a schema has
        // nothing to hold them against.
        if (!existing.is_null() && core::member(m, "configSchema").is_object()) {
            Json failures = config_failures(s, id, m["configSchema"]);
            if (s.in_transaction()) s.commit();
            if (!failures.empty())
                throw PluginValidationError(CONFIG_INCOMPATIBLE, "plugin_config_incompatible",
                                            {{"detail", failures}});
        }
        // The folder is already there when the version is uploaded again after a rollback. It is
        // set aside and not deleted, because the database unit may still fail.
        if (fs::exists(target)) {
            retired = plugin_folder / (".retired-" + util::uuid4());
            fs::rename(target, retired);
        }
        fs::rename(staging, target);
    } catch (...) {
        remove_quietly(staging);
        // `retired` is set before its rename, so it can be filled while the old folder is still in
        // place. The test on `target` tells the cases apart and moves the folder back only when it
        // has really gone.
        if (!retired.empty() && !fs::exists(target)) fs::rename(retired, target);
        remove_plugin_folder_if_made();
        throw;
    }

    Json plugin;
    try {
        plugin = store::write_unit(
            [&](store::Session& tx) {
                Json fields = {{"name", m["name"]},
                               {"description", text_member(m, "description")},
                               {"icon", text_member(m, "icon")},
                               {"manifest", m},
                               {"current_version", version},
                               {"engines_text", engines_text(m)}};
                if (existing.is_null()) {
                    fields["id"] = id;
                    fields["type"] = *stored_enum(plugin_types(), m["type"]);
                    fields["status"] = "INSTALLED";
                    store::insert_row(tx, "plugins", fields);
                } else {
                    // An upgrade clears an error state; any other status is kept, so an enabled
                    // plugin stays enabled on its new version.
                    if (existing["status"] == "ERROR") fields["status"] = "INSTALLED";
                    store::update_row(tx, "plugins", id, fields);
                }
                store::insert_row(tx, "plugin_versions",
                                  {{"plugin_id", id},
                                   {"version", version},
                                   {"package_path", stored_path(target)},
                                   {"checksum", package.checksum}});
                return plugin_row(tx, id);
            },
            store::Retry::Never, store::Begin::Deferred);
    } catch (...) {
        // The rows were not written, so the new folder goes and the old one returns. The order
        // matters: a folder cannot be renamed onto one that has files in it.
        remove_quietly(target);
        if (!retired.empty()) fs::rename(retired, target);
        remove_plugin_folder_if_made();
        throw;
    }
    // The old copy is given up only now that the rows are committed.
    if (!retired.empty()) remove_quietly(retired);
    const char* action = existing.is_null() ? "installed" : "upgraded";
    QV_INFO(std::string("plugin ") + action + ": " + id + " " + version + " by " +
            (operator_id.is_string() ? operator_id.get<std::string>() : std::string("-")));
    return {{"action", action}, {"plugin", plugin_to_dict(plugin)}};
}

// Changes the plugin's row only: no files move and no version row is added, so the version rolled
// back from stays available. The target may be newer or older than the current version.
Json PluginService::rollback(const std::string& plugin_id, const std::string& target_version) {
    auto guard = plugin_mutex(plugin_id);
    std::lock_guard lock(*guard);
    return store::write_unit(
        [&](store::Session& s) {
            Json plugin = plugin_row(s, plugin_id);
            if (plugin.is_null()) throw PluginNotFoundError(plugin_id);
            std::vector<Json> rows;
            // Text that fails this test never reaches the query and is answered like an unknown
            // version. When a version was installed more than once, the latest row is used.
            if (util::is_clean_text(target_version))
                rows = store::select_rows(s, "plugin_versions", "plugin_id = ? AND version = ?",
                                          {plugin_id, target_version}, "installed_at DESC", 1);
            if (rows.empty())
                throw PluginValidationError(
                    VERSION_INVALID, "plugin_rollback_version_not_retained",
                    {{"version", target_version}, {"plugin_id", plugin_id}});
            const std::string stored = core::string_or_empty(rows[0]["package_path"]);
            const fs::path folder = resolve_package_path(stored);
            std::error_code ec;
            if (!fs::is_directory(folder, ec))
                throw PluginValidationError(INVALID_PACKAGE, "plugin_package_files_missing",
                                            {{"path", stored}});
            Json changes = {{"current_version", target_version}};
            // The target's own manifest comes back with it, so that entry, assets, endpoints,
            // permissions and configuration schema match the files now served.
            std::ifstream in(folder / "manifest.json", std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            Json manifest;
            // With a missing or unreadable manifest, or one without a text name, only the current
            // version changes and the row keeps the rest.
            if (in && util::parse_json(buffer.str(), manifest) == util::JsonParse::Ok &&
                manifest.is_object() && manifest["name"].is_string()) {
                changes["manifest"] = manifest;
                changes["name"] = manifest["name"];
                changes["description"] = text_member(manifest, "description");
                changes["icon"] = text_member(manifest, "icon");
                changes["engines_text"] = engines_text(manifest);
            }
            store::update_row(s, "plugins", plugin_id, changes);
            QV_INFO("plugin rolled back: " + plugin_id + " to " + target_version);
            return plugin_to_dict(plugin_row(s, plugin_id));
        },
        store::Retry::Never, store::Begin::Deferred);
}

// Sets the global status of a plugin. The value is checked before the unit starts, so an unknown
// status is refused as such even when the plugin does not exist.
Json PluginService::set_status(const std::string& plugin_id, const Json& status) {
    auto stored = stored_enum(plugin_statuses(), status);
    if (!stored)
        throw PluginValidationError(
            MANIFEST_INVALID, "plugin_invalid_status",
            {{"status", status.is_string() ? status : Json(status.dump())}});
    return store::write_unit(
        [&](store::Session& s) {
            if (plugin_row(s, plugin_id).is_null()) throw PluginNotFoundError(plugin_id);
            store::update_row(s, "plugins", plugin_id, {{"status", *stored}});
            return plugin_to_dict(plugin_row(s, plugin_id));
        },
        store::Retry::Never, store::Begin::Deferred);
}

// Rows go first and the folder after the commit. If the unit throws, the files are untouched; if
// removing the files fails, the plugin still counts as uninstalled. An unknown id throws, so the
// only value returned is true.
bool PluginService::uninstall(const std::string& plugin_id) {
    auto guard = plugin_mutex(plugin_id);
    std::lock_guard lock(*guard);
    store::write_unit(
        [&](store::Session& s) {
            if (plugin_row(s, plugin_id).is_null()) throw PluginNotFoundError(plugin_id);
            // Deleted here rather than left to the foreign keys, so every database ends the same.
            s.execute("DELETE FROM plugin_configs WHERE plugin_id = ?", {plugin_id});
            s.execute("DELETE FROM plugin_run_logs WHERE plugin_id = ?", {plugin_id});
            store::delete_with_cascades(s, "plugins", plugin_id);
        },
        store::Retry::Never, store::Begin::Deferred);
    remove_quietly(fs::path(storage_root()) / plugin_id);
    QV_INFO("plugin uninstalled: " + plugin_id);
    return true;
}

// With a base id, each plugin also tells its state in that base; without one, those three members
// are left out.
Json PluginService::list_plugins(const Json& base_id) {
    auto& s = store::session();
    Json out = Json::array();
    std::map<std::string, bool> installs;  // plugin id -> enabled
    if (base_id.is_string())
        for (const auto& row :
             store::select_rows(s, "plugin_installations", "base_id = ?", {base_id}))
            installs[core::string_or_empty(row["plugin_id"])] = row["enabled"] == true;
    for (const auto& row : store::select_rows(s, "plugins", "", {}, "created_at DESC")) {
        Json rep = plugin_to_dict(row);
        if (base_id.is_string()) {
            auto it = installs.find(core::string_or_empty(row["id"]));
            const bool installed = it != installs.end();
            const bool enabled = installed && it->second;
            rep["baseInstalled"] = installed;
            rep["baseInstallEnabled"] = enabled;
            // A plugin is usable in the base only when both switches are on: an enabled
            // installation of a plugin whose global status is not ENABLED gives baseInstallEnabled
            // true and baseEnabled false.
            rep["baseEnabled"] = enabled && row["status"] == "ENABLED";
        }
        out.push_back(std::move(rep));
    }
    if (s.in_transaction()) s.commit();
    return out;
}

Json PluginService::get_plugin(const std::string& plugin_id) {
    auto& s = store::session();
    Json row = plugin_row(s, plugin_id);
    if (row.is_null()) throw PluginNotFoundError(plugin_id);
    Json rep = plugin_to_dict(row);
    rep["versions"] = versions_of(s, plugin_id);
    if (s.in_transaction()) s.commit();
    return rep;
}

// Looks the folder up in the version's row, which may be any kept version and not just the current
// one. An unknown version is reported as "id@version"; whether the folder exists is not tested.
std::string PluginService::get_package_dir(const std::string& plugin_id,
                                           const std::string& version) {
    auto& s = store::session();
    if (plugin_row(s, plugin_id).is_null()) throw PluginNotFoundError(plugin_id);
    auto rows = store::select_rows(s, "plugin_versions", "plugin_id = ? AND version = ?",
                                   {plugin_id, version}, "installed_at DESC", 1);
    if (s.in_transaction()) s.commit();
    if (rows.empty()) throw PluginNotFoundError(plugin_id + "@" + version);
    return resolve_package_path(core::string_or_empty(rows[0]["package_path"]));
}

}  // namespace quorvel::plugins
