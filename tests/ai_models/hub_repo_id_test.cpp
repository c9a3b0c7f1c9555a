// Repository ids by the model hub's own rules: what passes and what never reaches a folder
// name or the download script's arguments.
#include <gtest/gtest.h>

#include <string>

#include "modules/ai_model/services/ai_model_service.hpp"

namespace studio {
namespace {

// Runs is_safe_repo_id over two tables, one of ids that must pass and one of ids that must not.
// The tables meet at the limits: a part of 96 characters passes and one of 97 doesn't,
// "model.gitx" passes and "model.git" doesn't. Each check is an EXPECT, so one wrong id doesn't
// hide the next.
TEST(HubRepoId, AcceptsWhatTheHubAccepts) {
  // The limit holds for each part and not for the whole id, so two such parts and the slash, 193
  // characters, still pass.
  const std::string longest_part(96, 'm');
  const std::string accepted[] = {
      "model-a",
      "org/model-a",
      "Org_1/Model.v2_final-3",
      "7b/0",
      "a.b-c_d/e.f-g_h",
      longest_part,
      longest_part + "/" + longest_part,
      "org/model.gitx",
      "org/model_",
      "_model",
      "_org/_m_",
      "_",
      "o/m",
  };
  for (const auto& id : accepted) EXPECT_TRUE(is_safe_repo_id(id)) << id;
}

TEST(HubRepoId, RefusesWhatTheHubRefuses) {
  const std::string too_long_part(97, 'm');
  struct Case {
    std::string id;
    const char* why;
  };
  // The NUL case gives its length, 10, because a bare literal would end at the NUL and test the
  // valid id "org/mo" instead.
  const Case cases[] = {
      {"", "empty"},
      {"--help", "an option"},
      {"-rf", "a short option"},
      {"org/-rf", "a name beginning with a dash"},
      {"-org/model", "a namespace beginning with a dash"},
      {"org/m.", "a name ending in a dot"},
      {"org/model-", "a name ending in a dash"},
      {"org-/model", "a namespace ending in a dash"},
      {"org./model", "a namespace ending in a dot"},
      {".hidden", "a name beginning with a dot"},
      {"org/.", "a dot for a name"},
      {std::string(5000, 'x'), "5,000 characters"},
      {too_long_part, "a name of 97 characters"},
      {too_long_part + "/model", "a namespace of 97 characters"},
      {"org/model--a", "a double dash"},
      {"org/model..a", "a double dot"},
      {"org/../x", "a parent step"},
      {"org/model.git", "a name ending in .git"},
      {"org.git/model", "a namespace ending in .git"},
      {"org/", "no name"},
      {"/model", "an empty namespace"},
      {"org//model", "an empty part"},
      {"a/b/c", "two slashes"},
      {"org\\model", "a backslash"},
      {"org/my model", "an inner space"},
      {" org/model", "a leading space"},
      {"org/model\n", "a trailing line break"},
      {"org/mod\xc3\xa8le", "a non-ASCII letter"},
      {"org/model:1", "a colon"},
      {std::string("org/mo\0del", 10), "a NUL byte"},
  };
  // Prints the reason and not the id, which may be empty, 5,000 characters long or hold a NUL.
  for (const auto& c : cases) EXPECT_FALSE(is_safe_repo_id(c.id)) << c.why;
}

}  // namespace
}  // namespace studio
