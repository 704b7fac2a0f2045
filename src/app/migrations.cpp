#include "app/migrations.h"

#include <filesystem>
#include <iostream>

#include "app/config.h"
#include "store/database.h"
#include "store/schema.h"

namespace quorvel::app {

const std::vector<Revision>& revisions() {
    static const std::vector<Revision> chain;
    return chain;
}

std::string revision_folder() { return (std::filesystem::path(program_folders().entry_folder) / "migrations").string(); }

void init_db() {
    std::cout << "Creating database tables..." << std::endl;
    store::create_all(store::session());
    std::cout << "Database tables created successfully!" << std::endl;
    run_repair_schema_columns();
}

void run_repair_schema_columns() { store::repair_schema_columns(store::session()); }

void stamp(const std::string& revision) { store::stamp_revision(store::session(), revision); }

void upgrade() {
    auto& s = store::session();
    auto current = store::current_revision(s);
    const auto& chain = revisions();
    std::size_t start = 0;
    if (current) {
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].id == *current) start = i + 1;
    }
    if (start >= chain.size()) return;
    store::Transaction tx;
    for (std::size_t i = start; i < chain.size(); ++i) chain[i].upgrade();
    tx.commit();
    store::stamp_revision(s, chain.back().id);
}

void run_migrations() {
    std::cout << "[Migrate] 迁移目录: " << revision_folder() << std::endl;
    if (revisions().empty()) {
        std::cout << "[Migrate] ⚠️ 未找到迁移目录，回退到 init_db" << std::endl;
        init_db();
        return;
    }
    try {
        auto& s = store::session();
        auto tables = store::list_tables(s);
        bool has_revision_table = std::find(tables.begin(), tables.end(), store::kRevisionTable) != tables.end();
        if (!has_revision_table) {
            if (tables.empty()) {
                std::cout << "[Migrate] 检测到全新数据库，执行全部迁移..." << std::endl;
            } else {
                std::cout << "[Migrate] 检测到旧数据库（无 " << store::kRevisionTable << " 表），先标记基线版本 "
                          << BASELINE_REVISION << "..." << std::endl;
                stamp(BASELINE_REVISION);
                std::cout << "[Migrate] ✅ 已标记当前版本为 " << BASELINE_REVISION << std::endl;
            }
        }
        upgrade();
        run_repair_schema_columns();
        std::cout << "[Migrate] ✅ 数据库迁移完成" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "[Migrate] ❌ 数据库迁移失败: " << e.what() << std::endl;
        try {
            run_repair_schema_columns();
        } catch (const std::exception& e2) {
            std::cout << "[Migrate] ⚠️ 自修复也失败（可忽略，将回退到 init-db）: " << e2.what() << std::endl;
        }
        throw;
    }
}

}  // namespace quorvel::app
