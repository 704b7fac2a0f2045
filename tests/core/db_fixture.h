// A fresh database with the whole schema for each test: an SQLite file, or, when
// TEST_DATABASE_URL names a PostgreSQL server, a new PostgreSQL database.
// CTest label: the tests of this binary that use CoreDb need the "database" label.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/tables.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"

namespace quorvel::testing {

class CoreDb : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_shared<store::Database>(fresh_database_url(dir_.path()),
                                                store::PoolOptions{});
        store::set_database(db_);
        core::register_core_tables();
        store::create_all(store::session());
    }
    void TearDown() override {
        store::end_session();
        db_->dispose();
    }
    store::Session& s() { return store::session(); }
    bool pg() const { return db_->dialect() == store::Dialect::PostgreSQL; }

    TempDir dir_;
    std::shared_ptr<store::Database> db_;
};

}  // namespace quorvel::testing
