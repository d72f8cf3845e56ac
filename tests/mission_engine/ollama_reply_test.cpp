/*
 * Unit tests for the pure reply helpers: the decomposition prompt text, stripping code fences from
 * a model answer, turning parsed tasks into prefixed SubTasks, reading a whole answer with its
 * error texts, and the generate request body. None of these need a server or runtime, so each test
 * calls the function directly on literal inputs.
 */
#include "mission_engine/ollama_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::mission_engine {
namespace {

// The mission is inserted after "MISSION: " unescaped, so its braces, quotes and newline pass
// through unchanged.
TEST(DecompositionPrompt, TwentyFourLinesWithTheMission) {
  const std::vector<std::string> lines = {
      "Plan the following mission as a JSON array of tasks.",
      "",
      "MISSION: fix {the} \"roof\"\nnow",
      "",
      "OUTPUT ONLY A VALID JSON OBJECT. NO MARKDOWN. NO BACKTICKS.",
      "{",
      R"(  "tasks": [)",
      "    {",
      R"(      "description": "task description",)",
      R"(      "required_capabilities": ["web_search"],)",
      R"(      "estimated_duration": 300,)",
      R"(      "priority": 1,)",
      R"(      "dependencies": [])",
      "    }",
      "  ]",
      "}",
      "",
      "Rules:",
      "- priority: 1-5",
      "- duration: seconds",
      "- dependencies: array of indices (e.g. [0])",
      "- NO duplicate keys.",
      "- NO extra text.",
      "- ONLY valid JSON.",
  };
  std::string expected;
  // The lines are joined with a newline only between them, so the expected prompt has no trailing
  // newline.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) expected += '\n';
    expected += lines[i];
  }
  EXPECT_EQ(decomposition_prompt("fix {the} \"roof\"\nnow"), expected);
}

TEST(ExtractJsonText, Cases) {
  struct Case {
    std::string reply;
    std::string json;
  };
  // Surrounding white space is trimmed. A closed ```json or bare ``` fence yields its trimmed
  // inside, while an unclosed fence or a reply with no fence comes back whole. "JSON" in capitals
  // is not taken as the tag and stays in the text. A json-tagged fence wins over an earlier bare
  // one, and of two json fences the first wins.
  const std::vector<Case> cases = {
      {"```json\n{\"tasks\": []}\n```", "{\"tasks\": []}"},
      {"Here is the plan:\n```json\n {\"a\":1} \n```\nDone.", "{\"a\":1}"},
      {"```\n[1]\n```", "[1]"},
      {"```json\n{\"a\":1}", "```json\n{\"a\":1}"},
      {"  \t{\"a\":1}\n ", "{\"a\":1}"},
      {"Sure: {\"a\":1}", "Sure: {\"a\":1}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```\nfirst\n``` and ```json\nsecond\n```", "second"},
      {"```json\nx\n``` ```json\ny\n```", "x"},
      // Unicode white space around the answer and inside the fences goes too.
      {"\u3000\u00a0```json\u2028{}\u2003```\u0085", "{}"},
      {"\xc2\xa0", ""},
      {"", ""},
      {"   ", ""},
      // Invalid bytes at the ends are not white space.
      {"\xff{}\xfe", "\xff{}\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_json_text(c.reply), c.json) << c.reply;
  }
}

// Ids are prefix_position, and each dependency index becomes prefix_index with no range check or
// de-duplication, so the out-of-range 5 and the repeated 0 stay. Priorities 0 and 255 and duration
// 0 pass through unchanged.
TEST(ToSubTasks, IdsFromPrefixAndPositions) {
  std::vector<LlmSubTask> tasks = {
      {"one", {"web_search"}, 300, 0, {5}},
      {"two", {}, 0, 255, {0, 1, 0}},
  };
  const auto out = to_sub_tasks(tasks, "0a1b2c3d");
  const std::vector<SubTask> expected = {
      {"0a1b2c3d_0", "one", {"web_search"}, 300, 0, {"0a1b2c3d_5"}},
      {"0a1b2c3d_1", "two", {}, 0, 255, {"0a1b2c3d_0", "0a1b2c3d_1", "0a1b2c3d_0"}},
  };
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(to_sub_tasks({}, "0a1b2c3d").empty());
}

// Accepted answers may carry unknown members at either level. The u64 maximum duration and
// priority 255 sit at the top of their ranges.
TEST(ReadDecomposition, AcceptedAnswers) {
  struct Case {
    std::string answer;
    std::vector<SubTask> tasks;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"tasks\": []}\n```", {}},
      {"Here you go:\n```json\n{\"tasks\": [{\"description\": \"Find\", "
       "\"required_capabilities\": [\"web_search\"], \"estimated_duration\": 300, "
       "\"priority\": 0, \"dependencies\": [5], \"note\": {\"x\": [1, null]}}, "
       "{\"description\": \"Sum\", \"required_capabilities\": [], "
       "\"estimated_duration\": 18446744073709551615, \"priority\": 255, "
       "\"dependencies\": [0, 1]}], \"model\": \"m\"}\n```\nEnjoy.",
       {{"p_0", "Find", {"web_search"}, 300, 0, {"p_5"}},
        {"p_1", "Sum", {}, 18446744073709551615ULL, 255, {"p_0", "p_1"}}}},
  };
  for (const auto& c : cases) {
    auto got = read_decomposition(c.answer, "p");
    ASSERT_TRUE(got) << c.answer << "\n" << got.error().message();
    EXPECT_EQ(*got, c.tasks);
  }
}

// Refusals include priority 300 (too large for u8), a missing member, a duplicated key, trailing
// text, a negative index, empty input and positional arrays. The raw text after "- Raw: " is the
// extracted text, so the case with leading and trailing spaces shows it trimmed.
TEST(ReadDecomposition, RefusedAnswers) {
  const std::string task =
      R"("description": "d", "required_capabilities": [], "estimated_duration": 1, )";
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(Sure! {"tasks": []})",
       R"(Failed to parse LLM JSON: expected value at line 1 column 1 - Raw: Sure! {"tasks": []})"},
      {"```json\n{\"tasks\": []}",
       "Failed to parse LLM JSON: expected value at line 1 column 1 - Raw: ```json\n"
       R"({"tasks": []})"},
      {R"({"tasks": [{)" + task + R"("priority": 300, "dependencies": []}]})",
       "Failed to parse LLM JSON: invalid value: integer `300`, expected u8 at line 1 column 101"
       R"( - Raw: {"tasks": [{)" +
           task + R"("priority": 300, "dependencies": []}]})"},
      {R"({"tasks": [{)" + task + R"("priority": 1}]})",
       "Failed to parse LLM JSON: missing field `dependencies` at line 1 column 100 - Raw: "
       R"({"tasks": [{)" +
           task + R"("priority": 1}]})"},
      {R"({"tasks": [], "tasks": []})",
       "Failed to parse LLM JSON: duplicate field `tasks` at line 1 column 21 - Raw: "
       R"({"tasks": [], "tasks": []})"},
      {R"({"tasks": []} extra)",
       "Failed to parse LLM JSON: trailing characters at line 1 column 15 - Raw: "
       R"({"tasks": []} extra)"},
      {R"({"plan": []})",
       "Failed to parse LLM JSON: missing field `tasks` at line 1 column 12 - Raw: "
       R"({"plan": []})"},
      {R"({"tasks": [{)" + task + R"("priority": 1, "dependencies": [-1]}]})",
       "Failed to parse LLM JSON: invalid value: integer `-1`, expected u64 at line 1 column 120"
       R"( - Raw: {"tasks": [{)" +
           task + R"("priority": 1, "dependencies": [-1]}]})"},
      {"", "Failed to parse LLM JSON: EOF while parsing a value at line 1 column 0 - Raw: "},
      // Objects only: neither the record nor its tasks in positional form.
      {R"( {"tasks":[["Positional",["a"],1,2,[]]]} )",
       "Failed to parse LLM JSON: invalid type: sequence, expected struct LlmSubTask at line 1 "
       R"(column 10 - Raw: {"tasks":[["Positional",["a"],1,2,[]]]})"},
      {R"([[]])",
       "Failed to parse LLM JSON: invalid type: sequence, expected struct LlmTaskResponse at "
       "line 1 column 0 - Raw: [[]]"},
  };
  for (const auto& c : cases) {
    auto got = read_decomposition(c.answer, "p");
    ASSERT_FALSE(got) << c.answer;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The raw text goes into a log line: its first 2,000 bytes at most, cut between characters.
TEST(ReadDecomposition, RawTextIsBounded) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string answer;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {std::string(2000, 'x'), std::string(2000, 'x')},
      {std::string(1998, 'x') + e_acute, std::string(1998, 'x') + e_acute},
      {std::string(2001, 'x'), std::string(2000, 'x') + "..."},
      {std::string(1999, 'x') + e_acute, std::string(1999, 'x') + "..."},
      {"```json\n" + std::string(5000, 'x') + "\n```", std::string(2000, 'x') + "..."},
  };
  for (const auto& c : cases) {
    auto got = read_decomposition(c.answer, "p");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "Failed to parse LLM JSON: expected value at line 1 column 1 - Raw: " + c.raw)
        << c.answer.size();
  }
}

TEST(GenerateRequestBody, MembersInOrder) {
  // The members come out in the order model, prompt, stream, and the prompt's quote and newline
  // are JSON-escaped.
  EXPECT_EQ(generate_request_body("llama3.2:1b", "say \"hi\"\n"),
            R"({"model":"llama3.2:1b","prompt":"say \"hi\"\n","stream":false})");
}

}  // namespace
}  // namespace tessaly::mission_engine
