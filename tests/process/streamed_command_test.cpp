#include "process/streamed_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/driver_process.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::RecordingApp;

// The lines of one stream, in order.
std::vector<std::string> lines(const RecordingApp& app, const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, "process-output-event");
    if (e.json()["stream"] == stream) out.push_back(e.json()["line"].get<std::string>());
  }
  return out;
}

// Puts a fake "npm" (a shell script) first on PATH for this test process,
// and the PATH it found back afterwards.
class FakeNpm : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = std::make_unique<testing::TempDir>();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_->path().string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  void script(const std::string& body) { testing::write_executable(*bin_ / "npm", "#!/bin/sh\n" + body); }

  std::expected<StreamedCommandResult, std::string> run(const std::vector<std::string>& args = {},
                                                        const std::optional<std::string>& stdin_data = {}) {
    return run_streamed_command(app_, "req-1", work_.path().string(), "npm", args, stdin_data);
  }
  std::vector<std::string> lines(const std::string& stream) const { return velloran::lines(app_, stream); }

  std::unique_ptr<testing::TempDir> bin_;
  std::string saved_path_;
  testing::TempDir work_;
  RecordingApp app_;
};

TEST_F(FakeNpm, OutputLinesBecomeEventsAndTheExitComesLast) {
  ::setenv("CI", "false", 1);
  script(
      "printf 'cwd %s\\n' \"$(pwd)\"\n"
      "printf 'ci %s\\n' \"$CI\"\n"
      "for a in \"$@\"; do printf 'arg <%s>\\n' \"$a\"; done\n"
      "printf 'crlf one\\r\\ncrlf two\\r\\n'\n"
      "printf '\\n   \\n\\t\\r\\n'\n"  // blank lines
      "printf '  two leading spaces\\n'\n"
      "printf '\\033[1m\\033[32madded 12 packages\\033[0m\\n'\n"  // colours
      "printf '\\033]0;a window title\\007done\\n'\n"             // a title
      "printf '\\033[2K\\033[1G\\n'\n"                            // only escapes
      "printf 'progress 1%%\\rprogress 50%%\\rprogress 100%%\\n'\n"
      "printf 'bad \\377 byte\\n'\n"
      "printf 'after the bad line\\n'\n"
      "printf 'to stderr\\n' >&2\n"
      "printf 'no final line feed'\n"
      "exit 3\n");
  auto result = run({"run", "a b", "$HOME", "--flag=\"x\""});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(write_json(to_reply(*result)), R"({"success":false,"exitCode":3})");

  EXPECT_THAT(lines("stdout"),
              ElementsAre("cwd " + work_.path().string(), "ci true", "arg <run>", "arg <a b>", "arg <$HOME>",
                          "arg <--flag=\"x\">", "crlf one", "crlf two", "  two leading spaces", "added 12 packages",
                          "done", "progress 1%\rprogress 50%\rprogress 100%", "bad \xEF\xBF\xBD byte",
                          "after the bad line", "no final line feed"));
  EXPECT_THAT(lines("stderr"), ElementsAre("to stderr"));
  const auto events = app_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().json(), Json::parse(R"({"requestId":"req-1","stream":"exit","line":"3"})"));
}

// Output without line feeds goes out in pieces of the line limit, in order
// and whole: nothing is lost, and a character is never cut in two.
TEST_F(FakeNpm, OverlongLineArrivesInPieces) {
  script(fmt::format(
      "head -c {0} /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c {1} /dev/zero | tr '\\0' b; printf 'end\\n'\n",
      kMaxProcessLineBytes - 1, kMaxProcessLineBytes));
  ASSERT_TRUE(run());
  const auto pieces = lines("stdout");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(kMaxProcessLineBytes - 1, 'a'));
  EXPECT_EQ(pieces[1], "\xc3\xa9" + std::string(kMaxProcessLineBytes - 2, 'b'));
  EXPECT_EQ(pieces[2], "bbend");
}

// The bound holds for what is sent: invalid bytes become U+FFFD (three bytes
// each) before a piece is cut, and the cut never falls inside one.
TEST_F(FakeNpm, OverlongInvalidOutputIsBoundedAfterDecoding) {
  script(fmt::format("head -c {} /dev/zero | tr '\\0' '\\377'; printf '\\n'\n", 2 * kMaxProcessLineBytes));
  ASSERT_TRUE(run());
  const auto pieces = lines("stdout");
  ASSERT_GE(pieces.size(), 6u);
  const std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t characters = 0;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), kMaxProcessLineBytes);
    ASSERT_EQ(piece.size() % replacement.size(), 0u);
    for (std::size_t at = 0; at < piece.size(); at += replacement.size()) {
      ASSERT_EQ(std::string_view(piece).substr(at, replacement.size()), replacement);
    }
    characters += piece.size() / replacement.size();
  }
  EXPECT_EQ(characters, 2 * kMaxProcessLineBytes);  // one for each byte: nothing lost
}

// Lines are sent as they are read, not held until the output ends: the
// first line reaches the page while the program waits before its second.
TEST_F(FakeNpm, ALineArrivesWhileTheProgramStillRuns) {
  const std::filesystem::path go = work_.path() / "go";
  script(fmt::format("echo first\necho first error >&2\nwhile [ ! -e '{}' ]; do sleep 0.02; done\necho second\n",
                     go.string()));
  std::expected<StreamedCommandResult, std::string> result;
  std::thread runner([&] { result = run(); });
  const bool both = app_.wait_for_count(2);
  const std::size_t before_go = app_.events().size();
  testing::write_file(go, "");
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(both);
  EXPECT_EQ(before_go, 2u);
  EXPECT_THAT(lines("stdout"), ElementsAre("first", "second"));
  EXPECT_THAT(lines("stderr"), ElementsAre("first error"));
}

TEST_F(FakeNpm, StandardInputIsANullDeviceOrAPipeClosedAfterTheData) {
  script("readlink /proc/self/fd/0 | cut -c1-5\nwc -c\n");
  struct Case {
    std::optional<std::string> stdin_data;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"/dev/", "0"}},
      {"", {"pipe:", "0"}},
      {"h\xC3\xA9llo\n", {"pipe:", "7"}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    ASSERT_TRUE(run_streamed_command(app, "r", work_.path().string(), "npm", {}, c.stdin_data).has_value());
    EXPECT_EQ(velloran::lines(app, "stdout"), c.lines);
  }
}

TEST_F(FakeNpm, LargeInputToAProgramThatWritesFirstDoesNotStall) {
  // 1 MiB of output before any input is read, far more than a pipe holds,
  // then 4 MiB of input.
  script(
      "i=0; while [ $i -lt 16384 ]; do echo 'line of sixty-four bytes ............................'; "
      "i=$((i+1)); done\n"
      "echo err >&2\n"
      "wc -c\n");
  const std::string input(4 << 20, 'x');
  auto result = run({}, input);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto out = lines("stdout");
  ASSERT_EQ(out.size(), 16385u);
  EXPECT_EQ(out.back(), std::to_string(input.size()));
  EXPECT_THAT(lines("stderr"), ElementsAre("err"));
  EXPECT_EQ(lines("exit"), std::vector<std::string>{"0"});
}

// A program that prints more than a pipe holds before it reads its input
// sees it whole, and its output is held only up to a bound meanwhile: past
// it, the lines go out while the input is still being written (here the
// program reads nothing until a line has arrived), so what it prints first
// takes no memory without end.
TEST_F(FakeNpm, OutputPastTheHeldBoundGoesOutWhileTheInputIsWritten) {
  const std::filesystem::path go = work_.path() / "go";
  const std::string line(63, 'o');
  const std::size_t count = 2 * kHeldOutputBytes / (line.size() + 1);
  script(fmt::format("yes {} | head -n {}\nwhile [ ! -e '{}' ]; do sleep 0.02; done\nwc -c\n", line, count,
                     go.string()));
  std::expected<StreamedCommandResult, std::string> result;
  std::thread runner([&] { result = run({}, std::string(1 << 20, 'x')); });
  const bool seen = app_.wait_for_count(1, std::chrono::seconds(30));
  testing::write_file(go, "");
  runner.join();
  EXPECT_TRUE(seen) << "no line went out while the input was written";
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto out = lines("stdout");
  ASSERT_EQ(out.size(), count + 1);
  EXPECT_EQ(out.front(), line);
  EXPECT_EQ(out.back(), std::to_string(1 << 20));
}

// A failed write of the input ends the run with its message and leaves the
// process running. It sends no event while the output taken in meanwhile is
// held; past the bound, the lines sent before stay sent, but no "exit"
// follows.
TEST_F(FakeNpm, AFailedWriteSendsNoExitAndLeavesTheProcess) {
  struct Case {
    std::size_t output_lines;  // before it closes its input unread
    bool events_allowed;
  };
  for (const Case& c : {Case{1, false}, Case{2 * kHeldOutputBytes / 8, true}}) {
    SCOPED_TRACE(c.output_lines);
    RecordingApp app;
    script(fmt::format("yes 1234567 | head -n {}\nexec 0<&-\nsleep 0.2\necho late\n", c.output_lines));
    auto result = run_streamed_command(app, "r", work_.path().string(), "npm", {}, std::string(4 << 20, 'x'));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not write to the process: Broken pipe (os error 32)");
    if (!c.events_allowed) {
      EXPECT_THAT(app.events(), IsEmpty());
    }
    EXPECT_THAT(velloran::lines(app, "exit"), IsEmpty());
  }
}

TEST_F(FakeNpm, ASignalEndsTheRunWithoutAnExitCode) {
  script("echo before\nkill -9 $$\n");
  auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(write_json(to_reply(*result)), R"({"success":false,"exitCode":null})");
  EXPECT_THAT(lines("stdout"), ElementsAre("before"));
  EXPECT_EQ(app_.events().back().json(), Json::parse(R"({"requestId":"req-1","stream":"exit","line":"-9"})"));
}

TEST_F(FakeNpm, AChildHoldingThePipesHoldsTheExitAndTheReply) {
  script("(sleep 0.4; echo late; echo late error >&2) &\necho first\nexit 0\n");
  auto result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success);
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().json()["stream"], "exit");
  EXPECT_THAT(lines("stdout"), ElementsAre("first", "late"));
  EXPECT_THAT(lines("stderr"), ElementsAre("late error"));
}

TEST_F(FakeNpm, RefusalsComeBeforeAnythingRunsAndSendNoEvent) {
  script("echo ran\n");
  const std::string folder = work_.path().string();
  const std::string file = (work_ / "a-file").string();
  testing::write_file(file, "x");
  struct Case {
    std::string program;
    std::string cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NPM", "/no/such/folder", "Program 'NPM' is not allowed."},
      {"npm.cmd", "/no/such/folder", "Program 'npm.cmd' is not allowed."},
      {"/usr/bin/npm", folder, "Program '/usr/bin/npm' is not allowed."},
      {"node", folder, "Program 'node' is not allowed."},
      {"", folder, "Program '' is not allowed."},
      {"npm", "/no/such/folder", "Folder '/no/such/folder' does not exist."},
      {"npm", file, "Folder '" + file + "' does not exist."},
      {"npm", "", "Folder '' does not exist."},
  };
  for (const auto& c : cases) {
    auto result = run_streamed_command(app_, "r", c.cwd, c.program, {}, std::nullopt);
    ASSERT_FALSE(result.has_value()) << c.program << " in " << c.cwd;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_THAT(app_.events(), IsEmpty());
}

TEST_F(FakeNpm, AProgramMissingFromThePathCannotStart) {
  testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto result = run_streamed_command(app_, "r", work_.path().string(), "npx", {}, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not start npx: No such file or directory (os error 2)");
  EXPECT_THAT(app_.events(), IsEmpty());
}

// A relative entry of PATH (an empty one is the current folder) is looked
// at in the back end's folder, and the file found there is what runs when
// the command runs in another folder: not a file of the same name in that
// folder, and no failure when that folder has none. So is what the tool
// looks up itself on the PATH it inherits, as npm's "#!/usr/bin/env node"
// does: the node beside it, not one planted in the folder it runs in (nor
// the system's, which the entries after it would give).
TEST(StreamedCommandPath, ARelativeEntryRunsTheFileFoundInTheBackEndsFolder) {
  testing::TempDir ours;
  testing::TempDir planted;
  testing::TempDir empty;
  testing::write_executable(ours / "npm", "#!/usr/bin/env node\n");
  testing::write_executable(ours / "node", "#!/bin/sh\necho found\n");
  testing::write_executable(planted / "npm", "#!/bin/sh\necho planted\n");
  testing::write_executable(planted / "node", "#!/bin/sh\necho planted node\n");
  // Put back however the test ends, for the tests after it in this process.
  struct Restore {
    std::filesystem::path folder = std::filesystem::current_path();
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      std::filesystem::current_path(folder);
    }
  } restore;
  std::filesystem::current_path(ours.path());
  ::setenv("PATH", ":/usr/bin:/bin", 1);
  for (const auto* cwd : {&planted, &empty}) {
    SCOPED_TRACE(cwd->path());
    RecordingApp app;
    auto result = run_streamed_command(app, "r", cwd->path().string(), "npm", {}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_THAT(lines(app, "stdout"), ElementsAre("found"));
  }
}

TEST_F(FakeNpm, TheDriverSendsTheEventsBeforeTheReply) {
  script("echo hello\necho oops >&2\nexit 1\n");
  velloran::testing::DriverProcess driver;
  const Json reply = driver.call("run_streamed_command", {{"requestId", "req-9"},
                                                          {"cwd", work_.path().string()},
                                                          {"program", "npm"},
                                                          {"args", Json::array()},
                                                          {"stdinData", nullptr}});
  EXPECT_EQ(reply["ok"], Json::parse(R"({"success":false,"exitCode":1})"));
  std::vector<Json> events;
  for (const auto& line : driver.seen) {
    if (line.contains("event")) events.push_back(line);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], Json::parse(R"({"event":"process-output-event",
      "payload":{"requestId":"req-9","stream":"exit","line":"1"}})"));
  EXPECT_THAT(events, ::testing::Contains(Json::parse(R"({"event":"process-output-event",
      "payload":{"requestId":"req-9","stream":"stdout","line":"hello"}})")));
  EXPECT_THAT(events, ::testing::Contains(Json::parse(R"({"event":"process-output-event",
      "payload":{"requestId":"req-9","stream":"stderr","line":"oops"}})")));
}

// The real tools, in a throw-away folder.
TEST(RealNpm, VersionsAndInitInAFolder) {
  testing::TempDir work;
  RecordingApp app;
  // A version such as 11.19.1.
  auto is_version = [](const std::string& v) {
    return !v.empty() && v.find_first_not_of("0123456789.") == std::string::npos &&
           std::count(v.begin(), v.end(), '.') == 2;
  };
  for (const std::string program : {"npm", "npx"}) {
    auto result = run_streamed_command(app, program, work.path().string(), program, {"--version"}, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->success);
    const auto out = lines(app, "stdout");
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(is_version(out.back())) << out.back();
  }

  auto init = run_streamed_command(app, "init", work.path().string(), "npm", {"init", "-y"}, std::nullopt);
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_TRUE(init->success);
  auto parsed = parse_json(testing::read_file(work / "package.json"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value["name"], to_lower_ascii(work.path().filename().string()));
}

TEST(ProcessOutput, PayloadsKeepTheirMemberOrder) {
  EXPECT_EQ(write_json(to_json({"req-1", "stdout", "a \"line\""})),
            R"({"requestId":"req-1","stream":"stdout","line":"a \"line\""})");
  EXPECT_EQ(write_json(to_reply(StreamedCommandResult{.success = true, .exit_code = 0})),
            R"({"success":true,"exitCode":0})");
}

TEST(StripAnsiCodes, RemovesTerminalEscapeSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x1b[1m\x1b[32madded 12 packages\x1b[0m", "added 12 packages"},
      {"\x1b]0;title\x07"
       "done",
       "done"},
      {"\x1b]0;title\x1b\\done", "done"},
      {"\x1b]0;ti\x1bxtle\x07"
       "done",
       "done"},                             // ESC x inside does not end it
      {"\x1b]0;ti\x1b\x1b\\done", "done"},  // ESC ESC \ ends it at the second
      {"\x1b]0;never ends", ""},
      {"a\x1b[12;34", "a"},  // no final character
      {"\x1b[?25lx", "x"},
      {"\x1b"
       "7saved\x1b"
       "8",
       "saved"},  // ESC and one character
      {"\x1b\xC3\xA9"
       "x",
       "x"},  // that character takes two bytes
      {"end\x1b", "end"},
      {"plain \xE2\x9C\x93 text", "plain \xE2\x9C\x93 text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_codes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velloran
