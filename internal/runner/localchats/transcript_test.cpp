/*
 * Checks transcript reading with hand-built JSON lines and items. The Claude cases go through
 * ParseClaude, so they cover line splitting, record handling and the summary together, while the
 * Codex cases feed lines straight to a CodexState. Short helpers build the expected items, which
 * are compared whole by kind, text and name. Window, ParseTail and ReadLastExchange are tested at
 * their edges, such as a cut first line or a tail that must grow.
 */
#include "internal/runner/localchats/transcript.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/runner/localchats/transcript_detail.h"
#include "internal/testutil/testutil.h"

namespace vorn::localchats {
namespace {

// The content is pasted in as raw JSON, so a plain text must bring its own quotes. Further record
// fields go in extra without a leading comma, which is added here when extra is not empty.
std::string ClaudeLine(std::string_view type, std::string_view content, std::string_view extra = "",
                       std::string_view ts = "2024-05-01T10:00:00Z") {
  return fmt::format(R"({{"type":"{}","sessionId":"s1","cwd":"/w","timestamp":"{}"{}{},"message":{{"content":{}}}}})",
                     type, ts, extra.empty() ? "" : ",", extra, content);
}

Parsed Claude(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::istringstream in(text);
  return ParseClaude(in);
}

Item U(std::string t) { return {Kind::kUser, std::move(t), ""}; }
Item A(std::string t) { return {Kind::kAssistant, std::move(t), ""}; }
// Takes the name first, the reverse of the text and name order in Item.
Item T(std::string name, std::string t) { return {Kind::kTool, std::move(t), std::move(name)}; }
Item N(std::string t) { return {Kind::kNotice, std::move(t), ""}; }

TEST(ClaudeTranscript, UserContentBecomesItemsAsShown) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<Item> want;
  } cases[] = {
      {"two texts and a picture",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image"}])",
       {U("a\n\nb\n\n[image]")}},
      {"only a picture", R"([{"type":"image"}])", {}},
      {"two pictures", R"([{"type":"image"},{"type":"image"}])", {U("[image]\n\n[image]")}},
      {"injected context", R"("<command-name>x</command-name>")", {}},
      {"caveat", R"([{"type":"text","text":"Caveat: the messages below"}])", {}},
      {"stop notice", R"("[Request interrupted by user for tool use]")", {N("Stopped in the terminal")}},
      {"text then stop notice", R"([{"type":"text","text":"[Request interrupted by user]"},{"type":"text","text":"go"}])",
       {U("go"), N("Stopped in the terminal")}},
      {"tool result", R"([{"type":"tool_result","content":"x"}])", {}},
      {"not a list", R"(12)", {}},
  };
  for (const Case& c : cases) {
    Parsed p = Claude({ClaudeLine("user", c.content)});
    EXPECT_EQ(p.items, c.want) << c.name;
  }
  // A stop notice is no message.
  EXPECT_EQ(Claude({ClaudeLine("user", R"("[Request interrupted by user]")")}).meta.messages, 0);
}

TEST(ClaudeTranscript, AssistantGivesTextAndTools) {
  Parsed p = Claude({ClaudeLine(
      "assistant",
      R"([{"type":"text","text":"  "},{"type":"tool_use","name":"Bash","input":{"command":"","description":"list"}},)"
      R"({"type":"tool_use","name":"Bash","input":{"command":["ls","-la"]}},{"type":"text","text":"done"}])")});
  // The blank text gives no item. The empty command still decides the first detail, so its
  // description "list" is not used, and the second command's list is joined with a space.
  EXPECT_EQ(p.items, (std::vector<Item>{T("Bash", ""), T("Bash", "ls -la"), A("done")}));
  // Tool items are not messages, so just "done" counts.
  EXPECT_EQ(p.meta.messages, 1);
}

TEST(ClaudeTranscript, SummaryFollowsTheRecords) {
  Parsed p = Claude({
      R"({"type":"ai-title","aiTitle":"Generated"})",
      ClaudeLine("user", R"("first")", R"("entrypoint":"cli")", "2024-05-01T10:00:00Z"),
      ClaudeLine("assistant", R"([{"type":"text","text":"hi"}])", "", "2024-05-01T10:01:00Z"),
      ClaudeLine("user", R"("side")", R"("isSidechain":true)", "2024-05-09T00:00:00Z"),
      R"({"type":"custom-title","customTitle":"One"})",
      R"({"type":"custom-title","customTitle":"Two"})",
      R"({"type":"custom-title","customTitle":"  "})",
      ClaudeLine("user", R"("second")", "", "2024-05-01T09:00:00Z"),
      "not json",
  });
  EXPECT_EQ(p.meta.session_id, "s1");
  EXPECT_EQ(p.meta.cwd, "/w");
  // The blank third title does not erase "Two", and the generated title stays unused while a
  // custom one exists.
  EXPECT_EQ(p.meta.title, "Two");
  EXPECT_EQ(p.meta.first_prompt, "first");
  // Counts "first", "hi" and "second"; the sidechain text is left out.
  EXPECT_EQ(p.meta.messages, 3);
  EXPECT_EQ(p.meta.driver, "cli");
  EXPECT_TRUE(DrivenByPerson(p.meta));
  // The last user record is dated before the first, so it moves started back but leaves last_user
  // at 10:00.
  EXPECT_EQ(base::FormatRFC3339(p.meta.started), "2024-05-01T09:00:00Z");
  // The sidechain record moved nothing.
  EXPECT_EQ(base::FormatRFC3339(p.meta.updated), "2024-05-01T10:01:00Z");
  EXPECT_EQ(base::FormatRFC3339(p.meta.last_user), "2024-05-01T10:00:00Z");

  Parsed generated = Claude({R"({"type":"ai-title","aiTitle":"Generated"})"});
  EXPECT_EQ(generated.meta.title, "Generated");
  EXPECT_FALSE(DrivenByPerson(Meta{.driver = "sdk-cli"}));
  EXPECT_FALSE(DrivenByPerson(Meta{}));
}

// The arguments field is a JSON string, so args is quoted as one. That also lets a case pass
// arguments that are not JSON themselves.
std::string CodexCall(std::string_view name, std::string_view args) {
  std::string quoted;
  base::AppendJSONString(quoted, args);
  return fmt::format(
      R"({{"type":"response_item","timestamp":"2024-05-01T10:00:00Z","payload":{{"type":"function_call","name":"{}","arguments":{}}}}})",
      name, quoted);
}

// Gives a default notice item unless the line yields exactly one item. No expected tool item
// equals it, so a missing or extra item fails the case.
Item CodexTool(std::string_view line) {
  CodexState s;
  auto items = s.Line(line);
  return items.size() == 1 ? items[0] : Item{};
}

TEST(CodexTranscript, FunctionCallsAreNamedAndDetailed) {
  struct Case {
    std::string name, args;
    Item want;
  } cases[] = {
      {"shell", R"({"command":["bash","-lc","make test"]})", T("shell", "make test")},
      {"shell", R"({"command":["git","status"]})", T("shell", "git status")},
      {"exec_command", R"({"cmd":"ls\nmore"})", T("shell", "ls …")},
      {"exec_command", R"({"workdir":"/x"})", T("shell", "")},
      {"sleep", R"({"duration_ms":90000})", T("sleep", "90s")},
      {"sleep", R"({"duration_ms":120000})", T("sleep", "2m")},
      {"sleep", R"({"duration_ms":500})", T("sleep", "1s")},
      {"sleep", R"({"duration_ms":0,"query":"q"})", T("sleep", "q")},
      {"js", R"({"title":"Count"})", T("js", "Count")},
      {"spawn_agent", R"({"task_name":"fix_the_bug"})", T("spawn_agent", "fix the bug")},
      {"request_user_input_v2", R"({"questions":[{"title":"Which?"}]})", T("request_user_input_v2", "Which?")},
      {"wait", R"({"path":"x"})", T("wait", "")},
      {"read_file", R"({"path":"a.txt"})", T("read_file", "a.txt")},
      {"read_file", R"(not json)", T("read_file", "")},
  };
  // The sleep cases pin the units: 90000 ms stays "90s", 120000 ms becomes "2m", 500 ms is raised
  // to "1s", and 0 ms is passed over for the query. Arguments that are not JSON still give an item
  // with the name and an empty detail.
  for (const Case& c : cases) EXPECT_EQ(CodexTool(CodexCall(c.name, c.args)), c.want) << c.name << " " << c.args;
}

TEST(CodexTranscript, CustomToolCalls) {
  // The input of a custom call is plain text, such as a script or a patch, quoted to fit into the
  // record.
  auto custom = [](std::string_view name, std::string_view input) {
    std::string quoted;
    base::AppendJSONString(quoted, input);
    return CodexTool(fmt::format(
        R"({{"type":"response_item","payload":{{"type":"custom_tool_call","name":"{}","input":{}}}}})", name, quoted));
  };
  EXPECT_EQ(custom("exec", "const x = 1;"), T("ToolSearch", ""));
  // The raw literal holds a backslash and a t, the expected text a real tab, so this checks that
  // escapes are decoded.
  EXPECT_EQ(custom("exec", R"(await tools.exec_command({ "cmd": "ls -la\tx" }))"), T("shell", "ls -la\tx"));
  EXPECT_EQ(custom("exec", R"(tools.web__run({q: 'weather \'today\''}))"), T("web_search", "weather 'today'"));
  EXPECT_EQ(custom("exec", "tools.other_fn(1)"), T("other_fn", ""));
  // The paths come from the patch's file headers in order, with the trailing space after b.go
  // removed.
  EXPECT_EQ(custom("apply_patch", "*** Begin Patch\n*** Update File: a.go\n*** Add File: b.go \n"), T("edit", "a.go, b.go"));
  EXPECT_EQ(custom("mystery", "  text  "), T("mystery", "text"));
}

TEST(CodexTranscript, SessionAndMessages) {
  CodexState s;
  s.Line(R"({"type":"session_meta","timestamp":"2024-05-01T09:00:00Z","payload":{"id":"t1","cwd":"/c"}})");
  s.Line(R"({"type":"session_meta","payload":{"id":"t2","cwd":"/d"}})");
  // The "<env>" part is hidden on its own, and the rest of the same message is kept.
  auto user = s.Line(
      R"({"type":"response_item","timestamp":"2024-05-01T10:00:00Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<env>"},{"type":"input_text","text":"do it"}]}})");
  auto dev = s.Line(
      R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"x"}]}})");
  s.Line(R"({"type":"event_msg","timestamp":"2024-05-01T11:00:00Z","payload":{}})");
  EXPECT_EQ(user, std::vector<Item>{U("do it")});
  EXPECT_TRUE(dev.empty());
  // The second session_meta does not replace the id or directory of the first.
  EXPECT_EQ(s.meta.session_id, "t1");
  EXPECT_EQ(s.meta.cwd, "/c");
  EXPECT_EQ(s.meta.first_prompt, "do it");
  EXPECT_EQ(s.meta.messages, 1);
  // Every decoded record's time counts, whatever its type.
  EXPECT_EQ(base::FormatRFC3339(s.meta.updated), "2024-05-01T11:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(s.meta.last_user), "2024-05-01T10:00:00Z");
}

TEST(Window, ShowsTheLastMessagesFromAUserMessage) {
  std::vector<Item> chat = {U("1"), A("2"), T("t", ""), U("3"), A("4"), A("5")};
  ChatWindow w = Window(chat, 2);
  // The third message from the end is U("3"), so the window would start at A("4"). No user message
  // follows, which leaves nothing to show, and the tool is not among the five earlier messages.
  EXPECT_TRUE(w.items.empty());
  EXPECT_EQ(w.earlier, 5);

  w = Window({U("1"), A("2"), U("3"), A("4")}, 2);
  EXPECT_EQ(w.items, (std::vector<Item>{U("3"), A("4")}));
  EXPECT_EQ(w.earlier, 2);

  std::vector<Item> twenty(20, U("x"));
  w = Window(twenty, 150);
  EXPECT_EQ(w.items.size(), 20u);
  EXPECT_EQ(w.earlier, 0);
}

TEST(ParseTail, DropsTheCutFirstLine) {
  std::string line = ClaudeLine("user", R"("hello")");
  EXPECT_TRUE(ParseTail("claude", "no line end at all", false).empty());
  EXPECT_EQ(ParseTail("claude", "cut\n" + line + "\n", false), std::vector<Item>{U("hello")});
  EXPECT_EQ(ParseTail("claude", line + "\n", true), std::vector<Item>{U("hello")});
}

TEST(ReadLastExchange, GrowsTheTailUntilAUserMessage) {
  testutil::TempDir dir;
  std::string text = ClaudeLine("user", R"("question")") + "\n";
  // 300 KiB of assistant replies after the only user message.
  std::string reply = ClaudeLine("assistant", R"([{"type":"text","text":")" + std::string(1000, 'r') + R"("}])") + "\n";
  size_t replies = 0;
  // The question ends up more than 256 KiB from the end, so the first try finds no user message
  // and the second reads the whole file.
  for (; text.size() < 300 * 1024; ++replies) text += reply;
  auto path = dir.Write("t.jsonl", text);
  auto items = ReadLastExchange("claude", path.string());
  ASSERT_TRUE(items.has_value());
  ASSERT_FALSE(items->empty());
  EXPECT_EQ(items->front(), U("question"));
  EXPECT_EQ(items->size(), 1 + replies);

  // Without a user message the result is a success with no items, unlike a file that cannot be
  // opened.
  auto none = dir.Write("a.jsonl", reply);
  auto empty = ReadLastExchange("claude", none.string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(ReadLastExchange("claude", (dir.path() / "missing").string()).has_value());
}

TEST(ParseClaude, OverlongLineEndsTheReading) {
  // 33 << 20 is 33 MiB, just over the 32 MiB line limit, so the record "b" behind it must not
  // appear.
  std::string text = ClaudeLine("user", R"("a")") + "\n" + std::string(33 << 20, 'x') + "\n" + ClaudeLine("user", R"("b")") + "\n";
  std::istringstream in(text);
  EXPECT_EQ(ParseClaude(in).items, std::vector<Item>{U("a")});
}

}  // namespace
}  // namespace vorn::localchats
