/*
 * Checks the serialised forms of a TaskPlan against fixed expected text. The forms are pretty JSON
 * in the order sample_plan fills the members, compact JSON with members sorted by name at every
 * nesting level, the ordered JSON of a default plan, and the record-like debug text. One sample
 * plan feeds three of the tests, so changing it means updating every expected string. Its
 * objective holds a quote, a line feed and a backslash, which pins down how each form escapes
 * them.
 */
#include "mission_engine/task_plan.h"

#include <gtest/gtest.h>

namespace tessaly::mission_engine {
namespace {

// The second sub-task repeats the same dependency id, and two dependency records link the same
// pair with only their type differing. Both pass through unchanged, which shows no serialiser
// drops or merges duplicates. Priority 255 and an empty capability list cover a large value and an
// empty array.
TaskPlan sample_plan() {
  TaskPlan plan;
  plan.mission_id = "3f2a9c4e-0000-4000-8000-000000000001";
  plan.main_objective = "Say \"hi\"\nthen \\ leave";
  plan.sub_tasks = {
      {"ab12cd34_0", "First", {"web_search", "x"}, 300, 1, {}},
      {"ab12cd34_1", "Second", {}, 20, 255, {"ab12cd34_0", "ab12cd34_0"}},
  };
  plan.dependencies = {
      {"ab12cd34_1", "ab12cd34_0", DependencyType::Sequential},
      {"ab12cd34_1", "ab12cd34_0", DependencyType::Conditional},
  };
  // 320 equals 300 + 20 from the two sub-tasks, but it is set by hand here and the expected
  // outputs only echo it.
  plan.estimated_duration = 320;
  plan.priority = 4;
  plan.context_tags = {"writing"};
  return plan;
}

// The expected text fixes the exact layout: two-space indentation, one array element per line, and
// empty arrays printed as [] on one line.
TEST(TaskPlanJson, DeclaredOrderPrettyForm) {
  const std::string expected = R"({
  "mission_id": "3f2a9c4e-0000-4000-8000-000000000001",
  "main_objective": "Say \"hi\"\nthen \\ leave",
  "sub_tasks": [
    {
      "id": "ab12cd34_0",
      "description": "First",
      "required_capabilities": [
        "web_search",
        "x"
      ],
      "estimated_duration": 300,
      "priority": 1,
      "dependencies": []
    },
    {
      "id": "ab12cd34_1",
      "description": "Second",
      "required_capabilities": [],
      "estimated_duration": 20,
      "priority": 255,
      "dependencies": [
        "ab12cd34_0",
        "ab12cd34_0"
      ]
    }
  ],
  "dependencies": [
    {
      "dependent_task_id": "ab12cd34_1",
      "prerequisite_task_id": "ab12cd34_0",
      "dependency_type": "Sequential"
    },
    {
      "dependent_task_id": "ab12cd34_1",
      "prerequisite_task_id": "ab12cd34_0",
      "dependency_type": "Conditional"
    }
  ],
  "estimated_duration": 320,
  "priority": 4,
  "context_tags": [
    "writing"
  ]
})";
  EXPECT_EQ(to_pretty_json(sample_plan()), expected);
}

// Sorting also applies inside nested objects: in each sub-task, dependencies comes before
// description and id before priority. Arrays keep their element order.
TEST(TaskPlanJson, SortedFormOrdersMembersAtEveryLevel) {
  const std::string expected =
      R"({"context_tags":["writing"],"dependencies":[{"dependency_type":"Sequential",)"
      R"("dependent_task_id":"ab12cd34_1","prerequisite_task_id":"ab12cd34_0"},)"
      R"({"dependency_type":"Conditional","dependent_task_id":"ab12cd34_1",)"
      R"("prerequisite_task_id":"ab12cd34_0"}],"estimated_duration":320,)"
      R"("main_objective":"Say \"hi\"\nthen \\ leave",)"
      R"("mission_id":"3f2a9c4e-0000-4000-8000-000000000001","priority":4,)"
      R"("sub_tasks":[{"dependencies":[],"description":"First","estimated_duration":300,)"
      R"("id":"ab12cd34_0","priority":1,"required_capabilities":["web_search","x"]},)"
      R"({"dependencies":["ab12cd34_0","ab12cd34_0"],"description":"Second",)"
      R"("estimated_duration":20,"id":"ab12cd34_1","priority":255,"required_capabilities":[]}]})";
  EXPECT_EQ(to_sorted_json(sample_plan()).dump(), expected);
}

// A default TaskPlan still yields every member, with empty arrays and a zero duration rather than
// missing keys. The 0xFF byte is not valid UTF-8, and the pretty form must carry a replacement in
// its place instead of the raw byte.
TEST(TaskPlanJson, EmptyPlanAndInvalidUtf8) {
  TaskPlan plan;
  plan.main_objective = "bad \xff byte";
  const auto j = to_ordered_json(plan);
  EXPECT_EQ(j["sub_tasks"].dump(), "[]");
  EXPECT_EQ(j["dependencies"].dump(), "[]");
  EXPECT_EQ(j["estimated_duration"].dump(), "0");
  EXPECT_NE(to_pretty_json(plan).find("\"main_objective\": \"bad \xEF\xBF\xBD byte\""),
            std::string::npos);
}

// The debug text has the shape Name { field: value, ... }. Strings are quoted and escaped as in
// the JSON forms, and enum values are unquoted. debug_list gives [] for an empty list and escapes
// embedded quotes.
TEST(TaskPlanDebug, NestedRecordsWithEscapes) {
  const std::string expected =
      R"(TaskPlan { mission_id: "3f2a9c4e-0000-4000-8000-000000000001", )"
      R"(main_objective: "Say \"hi\"\nthen \\ leave", sub_tasks: [)"
      R"(SubTask { id: "ab12cd34_0", description: "First", required_capabilities: )"
      R"(["web_search", "x"], estimated_duration: 300, priority: 1, dependencies: [] }, )"
      R"(SubTask { id: "ab12cd34_1", description: "Second", required_capabilities: [], )"
      R"(estimated_duration: 20, priority: 255, dependencies: ["ab12cd34_0", "ab12cd34_0"] }], )"
      R"(dependencies: [TaskDependency { dependent_task_id: "ab12cd34_1", )"
      R"(prerequisite_task_id: "ab12cd34_0", dependency_type: Sequential }, )"
      R"(TaskDependency { dependent_task_id: "ab12cd34_1", prerequisite_task_id: "ab12cd34_0", )"
      R"(dependency_type: Conditional }], estimated_duration: 320, priority: 4, )"
      R"(context_tags: ["writing"] })";
  EXPECT_EQ(debug_text(sample_plan()), expected);
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a\"b", "c"}), R"(["a\"b", "c"])");
}

}  // namespace
}  // namespace tessaly::mission_engine
