/*
 * Fills in a template's id and times; its descriptive fields stay empty.
 */
#include "modules/robot/models/robot.hpp"

#include "database/uuid.hpp"

namespace studio::robot {

Model new_record() {
  Model m;
  m.id = new_uuid_v7();
  m.created_at = Timestamp::now();
  m.updated_at = Timestamp::now();
  return m;
}

}  // namespace studio::robot
