#include "app/migrations.h"

#include <filesystem>
#include <iostream>

#include "app/config.h"
#include "revisions/runner.h"
#include "store/database.h"
#include "store/record_search.h"
#include "store/schema.h"

namespace quorvel::app {

std::string revision_folder() {
    return (std::filesystem::path(program_folders().entry_folder) / "migrations").string();
}

void init_db() {
    std::cout << "Creating database tables..." << std::endl;
    store::create_all(store::session());
    std::cout << "Database tables created successfully!" << std::endl;
    run_repair_schema_columns();
    store::repair_schema_indexes(store::session());
}

void run_repair_schema_columns() {
    store::repair_schema_columns(store::session());
}

void run_migrations() {
    // The revisions are compiled into the program, so the chain is always at hand.
    std::cout << "[Migrate] 迁移目录: " << revision_folder() << std::endl;
    try {
        auto& s = store::session();
        const bool fresh = store::list_tables(s).empty();
        if (fresh) std::cout << "[Migrate] 检测到全新数据库，执行全部迁移..." << std::endl;
        // The chain alone cannot build today's schema: the declarations create what is missing
        // first (never the tables and columns that only the chain knows).
        store::create_all(s);
        revisions::Runner runner(*store::database());
        runner.backup = !fresh;
        if (!runner.current()) {
            if (!fresh)
                std::cout << "[Migrate] 检测到旧数据库（无 " << revisions::kVersionTable
                          << " 表），先标记基线版本 " << BASELINE_REVISION << "..." << std::endl;
            runner.stamp(BASELINE_REVISION);
            std::cout << "[Migrate] ✅ 已标记当前版本为 " << BASELINE_REVISION << std::endl;
        }
        for (const auto& id : runner.upgrade()) std::cout << "[Migrate] ✅ " << id << std::endl;
        run_repair_schema_columns();
        // Indexes over columns that only the column repair adds come after it.
        store::repair_schema_indexes(s);
        // A revision that rebuilt the records table left it without the search index's triggers.
        store::ensure_record_search(s);
        std::cout << "[Migrate] ✅ 数据库迁移完成" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "[Migrate] ❌ 数据库迁移失败: " << e.what() << std::endl;
        try {
            run_repair_schema_columns();
        } catch (const std::exception& e2) {
            std::cout
                << "[Migrate] ⚠️ 自修复也失败（可忽略，将回退到 init-db）: "
                << e2.what() << std::endl;
        }
        throw;
    }
}

}  // namespace quorvel::app
