/*
 * Removes profile_id from owned_robot, and on the way down puts it back with one placeholder
 * profile for every row. Both directions take the same path: create a new table, copy the rows,
 * drop the old table, rename the new one, then create the indexes. The original profile ids are
 * lost going up, so a revert restores the column but not its values.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

// A table rebuild in SQLite's own recipe. The runner switches foreign keys off around the
// transaction (the pragma is ignored inside one), so dropping the old table leaves
// command_log.owned_robot_id and training_run.owned_robot_id alone; the copy keeps every id.
Migration m20260219_000001_drop_owned_robot_profile_id() {
  // A plain DROP COLUMN is no option here: SQLite refuses it for a column that is indexed or part
  // of a foreign key, and profile_id is both.
  Migration m{
      "m20260219_000001_drop_owned_robot_profile_id",
      [](Connection& c) {
        // The order matters. The old table is dropped and not renamed aside, because SQLite's
        // rename can rewrite foreign keys in other tables to follow it; this way command_log and
        // training_run go on naming owned_robot. The indexes come last because index names are
        // unique in the database: while the old table still held them, IF NOT EXISTS would skip
        // them silently, and the drop would then remove them. The two indexes containing
        // profile_id are left out, as the column is gone.
        return execute_each(c, {
                                   R"(CREATE TABLE IF NOT EXISTS owned_robot_new (
                                        id TEXT NOT NULL PRIMARY KEY,
                                        robot_id TEXT NOT NULL,
                                        nickname TEXT,
                                        registration_date TIMESTAMP WITH TIME ZONE NOT NULL,
                                        confirmation_date TIMESTAMP WITH TIME ZONE NOT NULL,
                                        last_active_date TIMESTAMP WITH TIME ZONE NOT NULL,
                                        created_at TIMESTAMP WITH TIME ZONE,
                                        updated_at TIMESTAMP WITH TIME ZONE,
                                        deleted_at TIMESTAMP WITH TIME ZONE,
                                        FOREIGN KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE
                                      );)",
                                   R"(INSERT INTO owned_robot_new (
                                        id,
                                        robot_id,
                                        nickname,
                                        registration_date,
                                        confirmation_date,
                                        last_active_date,
                                        created_at,
                                        updated_at,
                                        deleted_at
                                      )
                                      SELECT
                                        id,
                                        robot_id,
                                        nickname,
                                        registration_date,
                                        confirmation_date,
                                        last_active_date,
                                        created_at,
                                        updated_at,
                                        deleted_at
                                      FROM owned_robot;)",
                                   "DROP TABLE owned_robot;",
                                   "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
                                   "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
                                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
                                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
                                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
                                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
                               });
      },
      [](Connection& c) {
        // The placeholder profile is inserted first so that the copied rows have a parent; id and
        // handle are the columns of profile that must have a value. Going up again does not delete
        // it, so OR IGNORE lets a second revert pass. A row with id 'o1' and robot_id 'r1' becomes
        // 'o1', 'local-profile', 'r1'. TIMESTAMP WITH TIME ZONE gives a column numeric affinity in
        // SQLite, but text such as '2026-02-19 10:00:00' is not a well-formed number and is copied
        // unchanged.
        return execute_each(
            c, {
                   R"(INSERT OR IGNORE INTO profile (id, handle)
                      VALUES ('local-profile', 'local');)",
                   R"(CREATE TABLE IF NOT EXISTS owned_robot_new (
                        id TEXT NOT NULL PRIMARY KEY,
                        profile_id TEXT NOT NULL,
                        robot_id TEXT NOT NULL,
                        nickname TEXT,
                        registration_date TIMESTAMP WITH TIME ZONE NOT NULL,
                        confirmation_date TIMESTAMP WITH TIME ZONE NOT NULL,
                        last_active_date TIMESTAMP WITH TIME ZONE NOT NULL,
                        created_at TIMESTAMP WITH TIME ZONE,
                        updated_at TIMESTAMP WITH TIME ZONE,
                        deleted_at TIMESTAMP WITH TIME ZONE,
                        FOREIGN KEY(profile_id) REFERENCES profile(id) ON DELETE CASCADE,
                        FOREIGN KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE
                      );)",
                   R"(INSERT INTO owned_robot_new (
                        id,
                        profile_id,
                        robot_id,
                        nickname,
                        registration_date,
                        confirmation_date,
                        last_active_date,
                        created_at,
                        updated_at,
                        deleted_at
                      )
                      SELECT
                        id,
                        'local-profile',
                        robot_id,
                        nickname,
                        registration_date,
                        confirmation_date,
                        last_active_date,
                        created_at,
                        updated_at,
                        deleted_at
                      FROM owned_robot;)",
                   "DROP TABLE owned_robot;",
                   "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
                   "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id ON owned_robot (profile_id);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
                   "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id_last_active_date ON owned_robot (profile_id, last_active_date);",
               });
      },
  };
  // Needed in both directions, as each drops owned_robot. With foreign keys on, the drop would
  // first delete the rows and so fire ON DELETE SET NULL: a command_log row with owned_robot_id
  // 'o1' would end up with NULL, although 'o1' lives on in the new table.
  m.foreign_keys_off = true;
  return m;
}

}  // namespace studio::migrations
