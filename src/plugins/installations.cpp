// Installations of ui plugins in bases, and the global and per-base configurations.
#include "core/model.h"
#include "plugins/entities.h"
#include "plugins/errors.h"
#include "plugins/packages.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"

namespace quorvel::plugins {

namespace {

// The install and enable methods call this first in their write unit for its checks alone and drop
// the returned row, so a bad plugin id throws before anything is changed. An unknown id is
// reported as not found, and only then is the type looked at.
Json ui_plugin(store::Session& s, const std::string& plugin_id) {
    Json plugin = store::find_row(s, "plugins", plugin_id);
    if (plugin.is_null()) throw PluginNotFoundError(plugin_id);
    // The stored type is the upper-case "UI", while the manifest check compares with the
    // lower-case "ui".
    if (plugin["type"] != "UI")
        throw PluginValidationError(PLUGIN_TYPE_NOT_INSTALLABLE, "plugin_type_not_installable");
    return plugin;
}

// Answers null when the plugin is not installed in the base; callers must test for that before
// they use row["id"].
Json installation(store::Session& s, const std::string& plugin_id, const Json& base_id) {
    auto rows = store::select_rows(s, "plugin_installations", "plugin_id = ? AND base_id = ?",
                                   {plugin_id, base_id});
    return rows.empty() ? Json(nullptr) : rows.front();
}

// Throws in every case, so callers may use the row right after their null test. A string base id
// is joined as it stands, because dump() would put quotes round it: plugin p and base b1 give
// "installation p@b1", and a null base gives "p@null".
[[noreturn]] void installation_missing(const std::string& plugin_id, const Json& base_id) {
    throw PluginNotFoundError("installation " + plugin_id + "@" +
                              (base_id.is_string() ? base_id.get<std::string>() : base_id.dump()));
}

// Turns the caller's scope into its stored spelling, or throws. It has to run before config_row,
// which compares with "BASE" exactly and treats any other text as a scope without a base.
std::string scope_name(const Json& scope) {
    auto stored = stored_enum(plugin_config_scopes(), scope);
    if (!stored)
        throw PluginValidationError(MANIFEST_INVALID, "plugin_invalid_scope",
                                    {{"scope", scope.is_string() ? scope : Json(scope.dump())}});
    return *stored;
}

// The row of one scope: the global row has no base; a base row belongs to the given base.
Json config_row(store::Session& s, const std::string& plugin_id, const std::string& scope,
                const Json& base_id) {
    std::vector<Json> rows;
    if (scope == "BASE")
        rows =
            store::select_rows(s, "plugin_configs", "plugin_id = ? AND scope = ? AND base_id = ?",
                               {plugin_id, scope, base_id});
    else
        rows = store::select_rows(s, "plugin_configs", "plugin_id = ? AND scope = ?",
                                  {plugin_id, scope});
    // Null tells set_config to insert a row instead of updating one; the reading methods take it
    // as an empty configuration.
    return rows.empty() ? Json(nullptr) : rows.front();
}

}  // namespace

// Installing twice is allowed: an existing row is enabled again and keeps its id and its first
// installed_by, and user_id is then unused. Only a missing row is inserted.
Json PluginService::install_to_base(const std::string& plugin_id, const Json& base_id,
                                    const Json& user_id) {
    return store::write_unit(
        [&](store::Session& s) {
            ui_plugin(s, plugin_id);
            Json row = installation(s, plugin_id, base_id);
            if (!row.is_null()) {
                store::update_row(s, "plugin_installations", row["id"], {{"enabled", true}});
                // The row in memory was read before the update, so it is changed by hand to make
                // the answer show the new state without a second read.
                row["enabled"] = true;
                return installation_to_dict(row);
            }
            return installation_to_dict(store::insert_row(s, "plugin_installations",
                                                          {{"plugin_id", plugin_id},
                                                           {"base_id", base_id},
                                                           {"enabled", true},
                                                           {"installed_by", user_id}}));
        },
        store::Retry::Never, store::Begin::Deferred);
}

// Changes an existing installation only. Where install_to_base would insert a row, this throws, so
// enabling can't install a plugin by accident.
Json PluginService::set_base_enabled(const std::string& plugin_id, const Json& base_id,
                                     bool enabled) {
    return store::write_unit(
        [&](store::Session& s) {
            ui_plugin(s, plugin_id);
            Json row = installation(s, plugin_id, base_id);
            if (row.is_null()) installation_missing(plugin_id, base_id);
            store::update_row(s, "plugin_installations", row["id"], {{"enabled", enabled}});
            row["enabled"] = enabled;
            return installation_to_dict(row);
        },
        store::Retry::Never, store::Begin::Deferred);
}

// Does not call ui_plugin, so an installation can be removed whatever the plugin's type is. The
// result is true whenever the method returns; a missing installation is reported by exception, not
// by false.
bool PluginService::uninstall_from_base(const std::string& plugin_id, const Json& base_id) {
    return store::write_unit(
        [&](store::Session& s) {
            Json row = installation(s, plugin_id, base_id);
            if (row.is_null()) installation_missing(plugin_id, base_id);
            s.execute("DELETE FROM plugin_installations WHERE id = ?", {row["id"]});
            return true;
        },
        store::Retry::Never, store::Begin::Deferred);
}

// Merges the two scopes by top-level key, with the base's values winning. A nested object is
// replaced whole: global {"a":1,"b":{"x":1}} and base {"b":{"y":2}} give {"a":1,"b":{"y":2}}. The
// plugin itself isn't looked up, so without any config row the answer is an empty object.
Json PluginService::get_effective_config(const std::string& plugin_id, const Json& base_id) {
    auto& s = store::session();
    Json effective = Json::object();
    Json global = config_row(s, plugin_id, "GLOBAL", nullptr);
    if (global.is_object() && global["config"].is_object())
        for (auto& [k, v] : global["config"].items()) effective[k] = v;
    // Without a string base id the answer is the global configuration alone.
    if (base_id.is_string()) {
        Json base = config_row(s, plugin_id, "BASE", base_id);
        if (base.is_object() && base["config"].is_object())
            for (auto& [k, v] : base["config"].items()) effective[k] = v;
    }
    // These reads run outside write_unit, so a transaction still open on the session is ended here
    // and not left behind for the next user of it.
    if (s.in_transaction()) s.commit();
    return effective;
}

// Answers what one scope holds itself, without merging; a missing row gives an empty object. With
// both a wrong plugin and a wrong scope, the plugin is reported.
Json PluginService::get_scope_config(const std::string& plugin_id, const Json& scope,
                                     const Json& base_id) {
    auto& s = store::session();
    if (store::find_row(s, "plugins", plugin_id).is_null()) throw PluginNotFoundError(plugin_id);
    const std::string stored = scope_name(scope);
    Json row = config_row(s, plugin_id, stored, base_id);
    if (s.in_transaction()) s.commit();
    return row.is_object() && row["config"].is_object() ? row["config"] : Json::object();
}

// Replaces the scope's whole configuration: keys left out of `config` are gone afterwards, not
// kept from the old row.
Json PluginService::set_config(const std::string& plugin_id, const Json& scope, const Json& base_id,
                               const Json& config, const Json& user_id) {
    // Checked before the write unit starts, so a bad scope is refused without touching the
    // database.
    const std::string stored = scope_name(scope);
    return store::write_unit(
        [&](store::Session& s) {
            Json plugin = store::find_row(s, "plugins", plugin_id);
            if (plugin.is_null()) throw PluginNotFoundError(plugin_id);
            // The given config is checked by itself, not merged with the other scope, so a key the
            // schema requires must be present in every config that is saved. Without an object
            // here nothing is checked. A schema that cannot be compiled also refuses the config,
            // since schema_violation reports that as a violation.
            const Json& schema = core::member(plugin["manifest"], "configSchema");
            if (schema.is_object())
                if (auto violation = schema_violation(schema, config))
                    throw PluginValidationError(CONFIG_INCOMPATIBLE, "plugin_config_schema_invalid",
                                                {{"error", *violation}});
            // A base id passed along with the global scope is dropped, so the global row is stored
            // without a base.
            const Json base = stored == "BASE" ? base_id : Json(nullptr);
            Json row = config_row(s, plugin_id, stored, base);
            if (row.is_null()) {
                row = store::insert_row(s, "plugin_configs",
                                        {{"plugin_id", plugin_id},
                                         {"scope", stored},
                                         {"base_id", base},
                                         {"config", config},
                                         {"updated_by", user_id}});
            } else {
                store::update_row(s, "plugin_configs", row["id"],
                                  {{"config", config}, {"updated_by", user_id}});
                // Read again so that the answer is built from the row as stored, with the new
                // config and updated_by.
                row = store::find_row(s, "plugin_configs", row["id"]);
            }
            return config_to_dict(row);
        },
        store::Retry::Never, store::Begin::Deferred);
}

}  // namespace quorvel::plugins
