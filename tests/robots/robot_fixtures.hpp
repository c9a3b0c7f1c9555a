/*
 * Gives a test its own HOME and database, plus helpers that insert rows directly, so a test can
 * set up states such as a soft-deleted template. Members are built in declaration order: HOME
 * points at the temporary directory before the database is opened, and db refers to a connection
 * reached through manager, so manager must stay declared before it. The insert helpers record a
 * failed insert as a test failure and return the id of the new record.
 */
#pragma once
// A temporary HOME (the library cache lives under it) and a fresh, migrated database.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "database/record_mapping.hpp"
#include "modules/log/models/command_log.hpp"
#include "modules/robot/models/owned_robot.hpp"
#include "modules/robot/models/robot.hpp"
#include "support/support.hpp"

namespace studio::test_support {

struct DatabaseFixture : ::testing::Test {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  TempDir data;
  std::shared_ptr<DatabaseManager> manager = open(data.path());
  Connection& db = *manager->connection();

  static std::shared_ptr<DatabaseManager> open(const std::filesystem::path& dir) {
    auto m = DatabaseManager::open_in(dir, Migrator::migrations());
    EXPECT_TRUE(m) << m.error();
    return std::make_shared<DatabaseManager>(std::move(*m));
  }

  std::filesystem::path cache() const { return home.path() / ".cache" / "huggingface" / "lerobot"; }

  std::string add_template(std::optional<std::string> type, std::optional<std::string> name, bool deleted = false) {
    robot::Model r = robot::new_record();
    r.robot_type = std::move(type);
    r.name = std::move(name);
    if (deleted) r.deleted_at = Timestamp::now();
    auto inserted = insert_record(db, r);
    EXPECT_TRUE(inserted) << inserted.error();
    return r.id;
  }

  std::string add_owned(const std::string& robot_id, std::optional<std::string> nickname) {
    owned_robot::Model o = owned_robot::new_record(robot_id);
    o.nickname = std::move(nickname);
    auto inserted = insert_record(db, o);
    EXPECT_TRUE(inserted) << inserted.error();
    return o.id;
  }

  void exec(const std::string& sql) {
    auto done = db.execute(sql);
    // A failed ASSERT returns from exec alone, so the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(done) << done.error();
  }
};

}  // namespace studio::test_support
