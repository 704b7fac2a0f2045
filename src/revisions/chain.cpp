/*
 * Provides the schema steps that revisions are written with and puts the revisions in order. Most
 * steps first ask the inspector about the live schema and return if the change is already there,
 * so a revision can meet a partly changed database. The chain is assembled from parent links
 * alone, and a broken set of links throws before any revision is returned.
 */
#include "revisions/chain.h"

#include <map>
#include <stdexcept>

namespace quorvel::revisions {

using store::ddl::quote;

std::string Context::foreign_key(const std::string& t, const std::string& ref_table,
                                 const std::vector<std::string>& columns) {
    for (const auto& fk : inspect_.foreign_keys(t))
        if (fk.ref_table == ref_table && fk.columns == columns)
            return fk.name.empty() ? "?" : fk.name;
    return "";
}

void Context::create_table(const store::ddl::Table& t) {
    if (has_table(t.name)) return;
    store::ddl::create_table(c_, t);
}

void Context::create_index(const std::string& table, const std::string& name,
                           const std::vector<std::string>& columns, bool unique) {
    if (has_index(table, name)) return;
    store::ddl::create_index(c_, table, {name, columns, unique});
}

void Context::add_column(const std::string& table, const std::string& notation) {
    const store::ddl::Column col = store::ddl::parse_column(notation);
    // An existing column ends the step here, before the foreign key and index are looked at.
    if (has_column(table, col.name)) return;
    const store::Dialect d = dialect();
    // PostgreSQL adds the column and then its key in two statements; elsewhere a column with a key
    // goes through a table rebuild that brings in both together.
    if (col.fk_table.empty() || pg()) {
        exec("ALTER TABLE " + quote(table) + " ADD COLUMN " + store::ddl::column_sql(col, d));
        if (!col.fk_table.empty())
            exec("ALTER TABLE " + quote(table) + " ADD " + store::ddl::foreign_key_sql(col));
    } else {
        rebuild(table, [&](store::ddl::LiveTable& t) {
            t.columns.push_back({col.name, store::ddl::type_sql(col, d), col.nullable,
                                 col.default_token.empty() ? "" : store::ddl::default_sql(col, d),
                                 0});
            t.foreign_keys.push_back({col.fk_name, {col.name}, col.fk_table, {"id"}, col.fk_rule});
        });
    }
    // For table "tasks" and column "owner_id" the name is ix_tasks_owner_id.
    if (col.index) create_index(table, "ix_" + table + "_" + col.name, {col.name}, col.unique);
}

void Context::add_enum_label(const std::string& type, const std::string& label) {
    if (!pg() || inspect_.enum_labels(type).empty()) return;
    exec("ALTER TYPE " + quote(type) + " ADD VALUE IF NOT EXISTS " + store::ddl::literal(label));
}

void Context::autocommit(const std::function<void()>& fn) {
    if (!pg()) {
        fn();
        return;
    }
    c_.execute_script("COMMIT");
    try {
        fn();
    } catch (...) {
        // The transaction is reopened on failure too, so the caller finds one open either way;
        // work committed before fn stays committed.
        c_.execute_script("BEGIN");
        throw;
    }
    c_.execute_script("BEGIN");
}

const std::vector<Revision>& all_revisions() {
    // Built once and never changed afterwards, since chain() hands out pointers into this vector.
    static const std::vector<Revision> all = [] {
        std::vector<Revision> out;
        add_late_revisions(out);
        add_rewrite_revision(out);
        add_early_revisions(out);
        return out;
    }();
    return all;
}

std::vector<const Revision*> chain() {
    const auto& all = all_revisions();
    std::map<std::string, const Revision*> child_of;
    const Revision* root = nullptr;
    for (const auto& r : all) {
        if (r.parent.empty()) {
            if (root) throw std::logic_error("two roots in the revision chain");
            // Only one revision may have an empty parent, and emplace below refuses a second child
            // of the same parent, so the chain cannot fork.
            root = &r;
        } else if (!child_of.emplace(r.parent, &r).second) {
            throw std::logic_error("two revisions after " + r.parent);
        }
    }
    if (!root) throw std::logic_error("no root in the revision chain");
    std::vector<const Revision*> out{root};
    for (auto it = child_of.find(root->id); it != child_of.end();
         it = child_of.find(out.back()->id))
        out.push_back(it->second);
    // Catches revisions the walk never reached: with A, B after A, and D after an unknown C, the
    // walk finds two of three.
    if (out.size() != all.size()) throw std::logic_error("revisions outside the chain");
    return out;
}

}  // namespace quorvel::revisions
