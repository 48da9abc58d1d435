/*
 * Tests ChildProcess, which starts a program without a shell and hands back a handle, together
 * with the pipe helpers write_all and LineReader. The helper run forces standard output to a pipe,
 * reads every line to the end and only then waits, so the child cannot stall on a full pipe. The
 * helpers reaped, ended and eventually poll kill and /proc to see what became of a pid. The tests
 * cover how arguments, folder, environment and PATH reach the program, how each stream is wired,
 * what the child does not inherit, start errors and exit statuses. They also cover the ways a
 * handle lets a child go, alone or with its process group, and how LineReader ends, splits or
 * refuses lines.
 */
#include "process/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/pipe_io.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// next_line gives an error, an empty result at the end of input, or a line. An error also ends
// this loop, so a refused line only shortens what is returned.
std::vector<std::string> read_lines(int fd, std::string already_read = {},
                                    std::size_t max_line = LineReader::kNoLineLimit,
                                    LineReader::LongLines long_lines = LineReader::LongLines::fail) {
  LineReader reader(fd, std::move(already_read), max_line, long_lines);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    lines.push_back(std::move(**line));
  }
  return lines;
}

// The lines of `input` written into a pipe by another thread.
std::vector<std::string> lines_through_pipe(const std::string& input, std::string already_read = {},
                                            std::size_t max_line = LineReader::kNoLineLimit,
                                            LineReader::LongLines long_lines = LineReader::LongLines::fail) {
  int fds[2];
  // A failed pipe becomes a one-line result that no case expects, so the comparison fails visibly.
  if (::pipe(fds) != 0) return {"pipe failed"};
  UniqueFd read_end(fds[0]);
  // The writer runs on its own thread because input larger than the pipe's buffer blocks it until
  // the reader drains the pipe. Closing its end is what gives the reader the end of input.
  std::thread writer([&, fd = fds[1]] {
    (void)write_all(fd, input);
    ::close(fd);
  });
  auto lines = read_lines(read_end.get(), std::move(already_read), max_line, long_lines);
  writer.join();
  return lines;
}

// Runs a program with its standard output piped; gives its lines and status.
struct Run {
  std::vector<std::string> lines;
  ExitStatus status;
};
Run run(ChildOptions options) {
  options.stdout_mode = Stdio::pipe;
  auto child = ChildProcess::start(options);
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  Run r;
  r.lines = read_lines(out.get());
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  if (status) r.status = *status;
  return r;
}

// Signal 0 only checks that the pid exists. A zombie still exists, so ESRCH means the process was
// reaped as well as ended.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  // printf receives "%s\n" as its format and prints each further argument on its own line.
  // "$HOME", the quotes, "; echo x" and "*" come back unchanged, so no shell expanded them.
  auto r = run({.program = "printf", .args = {"%s\\n", "a b", "$HOME", "\"q\"", "; echo x", "*"}});
  EXPECT_THAT(r.lines, ElementsAre("a b", "$HOME", "\"q\"", "; echo x", "*"));
  EXPECT_EQ(r.status, (ExitStatus{.code = 0}));
}

TEST(ChildProcess, RunsInItsFolderWithTheEnvironmentLaidOverOurs) {
  testing::TempDir dir;
  ::setenv("VELLORAN_TEST_INHERITED", "kept", 1);
  ::setenv("VELLORAN_TEST_REPLACED", "old", 1);
  // VELLORAN_TEST_REPLACED is given twice. The last value, "new", wins over both the first value
  // and the inherited "old", and variables that are not named pass through from this process.
  auto r = run(
      {.program = "/bin/sh",
       .args = {"-c", "pwd; echo $VELLORAN_TEST_INHERITED $VELLORAN_TEST_REPLACED $VELLORAN_TEST_NEW"},
       .cwd = dir.path().string(),
       .env = {{"VELLORAN_TEST_REPLACED", "first"}, {"VELLORAN_TEST_NEW", "new"}, {"VELLORAN_TEST_REPLACED", "new"}}});
  EXPECT_THAT(r.lines, ElementsAre(dir.path().string(), "kept new new"));
}

TEST(ChildProcess, SearchesTheChildsPathWhenTheEnvironmentSetsOne) {
  testing::TempDir dir;
  testing::write_executable(dir / "velloran-test-tool", "#!/bin/sh\necho found \"$1\"\n");
  const std::string path = dir.path().string() + ":/usr/bin:/bin";
  // The tool exists only in the temporary folder, so it can be found only through the PATH given
  // to the child.
  auto r = run({.program = "velloran-test-tool", .args = {"it"}, .env = {{"PATH", path}}});
  EXPECT_THAT(r.lines, ElementsAre("found it"));
}

TEST(ChildProcess, StreamsArePipesOrTheNullDevice) {
  // Streams left unset get /dev/null. Both stdin and stderr resolve to it, and cat reads nothing
  // and exits at once.
  auto nulls = run({.program = "/bin/sh", .args = {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2; cat"}});
  EXPECT_THAT(nulls.lines, ElementsAre("/dev/null", "/dev/null"));

  auto child = ChildProcess::start(
      {.program = "cat", .stdin_mode = Stdio::pipe, .stdout_mode = Stdio::pipe, .stderr_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  EXPECT_TRUE(child->take_stderr().valid());
  EXPECT_FALSE(child->take_stdin().valid());  // taken already
  ASSERT_TRUE(write_all(in.get(), "one\ntwo").has_value());
  // "two" has no line feed, yet it still comes back as the last line once cat's input ends.
  in.reset();  // the end of cat's input
  EXPECT_THAT(read_lines(out.get()), ElementsAre("one", "two"));
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0}));
}

TEST(ChildProcess, OutputToAFileInASessionOfItsOwn) {
  testing::TempDir dir;
  const auto log = dir / "out.log";
  // The leftover line must be gone afterwards, so the output file is truncated when it is opened.
  testing::write_file(log, "left from an earlier run\n");
  auto child = ChildProcess::start({.program = "/bin/sh",
                                    .args = {"-c", "echo out; echo err >&2; ps -o sid= -p $$ | tr -d ' '; echo $$"},
                                    .stdout_mode = Stdio::file,
                                    .stderr_mode = Stdio::file,
                                    .output_file = log.string(),
                                    .new_session = true});
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0}));
  const std::string text = testing::read_file(log);
  // Emptied first; both streams in order; the child leads its own session.
  const std::string pid = std::to_string(child->pid());
  // Both streams share the file in the order they were written. The session id and $$ both equal
  // the pid of the started process.
  EXPECT_EQ(text, "out\nerr\n" + pid + "\n" + pid + "\n");

  // Asking for file output without an output_file fails when the child starts.
  EXPECT_FALSE(ChildProcess::start({.program = "true", .stdout_mode = Stdio::file}).has_value());
}

TEST(ChildProcess, InheritsNoOtherDescriptor) {
  // A descriptor opened without O_CLOEXEC survives a plain exec, yet the child must see only 0, 1,
  // 2 and the one that ls opens.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaky.valid());
  // ls opens the folder it lists as descriptor 3 itself.
  auto r = run({.program = "ls", .args = {"/proc/self/fd"}});
  EXPECT_THAT(r.lines, ElementsAre("0", "1", "2", "3"));
}

TEST(ChildProcess, SignalsStartAtTheirDefaults) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto r = run({.program = "grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ASSERT_EQ(r.lines.size(), 2u);
  // The standard signals 1 to 31; the C library keeps its own above them.
  for (const auto& line : r.lines) {
    const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    // In these masks, bit n - 1 stands for signal n, so 0x7fffffff covers signals 1 to 31.
    EXPECT_EQ(mask & 0x7fffffffu, 0u) << line;
  }
}

TEST(ChildProcess, StartFailuresCarryTheOperatingSystemsText) {
  testing::TempDir dir;
  const auto plain_file = dir / "not-executable";
  testing::write_file(plain_file, "#!/bin/sh\n");
  struct Case {
    ChildOptions options;
    std::string error;
  };
  // Each error reads as the system's text followed by "(os error N)". An empty name is not found,
  // a file without execute permission is refused, an argument with an embedded NUL or a variable
  // name containing "=" is invalid, and the folder must exist and be a folder.
  const std::vector<Case> cases = {
      {{.program = "velloran-no-such-program"}, "No such file or directory (os error 2)"},
      {{.program = ""}, "No such file or directory (os error 2)"},
      {{.program = plain_file.string()}, "Permission denied (os error 13)"},
      {{.program = "true", .cwd = (dir.path() / "missing").string()}, "No such file or directory (os error 2)"},
      {{.program = "true", .cwd = plain_file.string()}, "Not a directory (os error 20)"},
      {{.program = "echo", .args = {std::string("a\0b", 3)}}, "Invalid argument (os error 22)"},
      {{.program = "true", .env = {{"A=B", "x"}}}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start(c.options);
    ASSERT_FALSE(child.has_value()) << c.options.program;
    EXPECT_EQ(child.error(), c.error) << c.options.program;
  }
}

TEST(ChildProcess, ExitCodesAndSignalsAreReportedAndKept) {
  auto r = run({.program = "sh", .args = {"-c", "exit 3"}});
  EXPECT_EQ(r.status, (ExitStatus{.code = 3}));
  EXPECT_FALSE(r.status.success());

  auto child = ChildProcess::start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  EXPECT_EQ(child->wait(), (ExitStatus{.signal = SIGTERM}));
  // The status is kept, so waiting again gives the same SIGTERM.
  EXPECT_EQ(child->wait(), (ExitStatus{.signal = SIGTERM}));
  EXPECT_TRUE(child->kill().has_value());  // reaped: nothing is sent
  EXPECT_TRUE(reaped(child->pid()));
}

TEST(ChildProcess, KillEndsAWaitRunningOnAnotherThread) {
  auto child = ChildProcess::start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value());
  std::expected<ExitStatus, std::string> waited;
  // The waiter blocks in wait on its own thread, and the 50 ms pause gives it time to get there.
  // kill, with SIGKILL by default, must end that wait and report the signal as the status.
  std::thread waiter([&] { waited = child->wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(child->kill().has_value());
  waiter.join();
  EXPECT_EQ(waited, (ExitStatus{.signal = SIGKILL}));
}

TEST(ChildProcess, AGivenUpChildRunsOnAndIsReapedWhenItEnds) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = ChildProcess::start({.program = "sleep", .args = {"0.3"}, .stdout_mode = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    pids.push_back(child->pid());
    if (i == 0) {
      // Detaching forgets the child: pid becomes -1 and wait has nothing left to wait for.
      child->detach();
      EXPECT_EQ(child->pid(), -1);
      EXPECT_FALSE(child->wait().has_value());
    }
    // The others are given up by dropping the handle.
  }
  // All three children are still running after their handles are gone, so neither detaching nor
  // dropping a handle ends the child.
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : pids) {
    // Nothing in the test waits on these children, yet each must vanish within ten seconds instead
    // of staying a zombie.
    while (!reaped(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reaped(pid)) << "left a zombie";
  }
}

// Whether `done` holds within `limit`, looked at every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool wait_reaped(pid_t pid) {
  return eventually([pid] { return reaped(pid); });
}

TEST(ChildProcess, AKeptChildIsReapedTheMomentItExits) {
  auto child = ChildProcess::start({.program = "sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(child.has_value());
  // No wait call is made, yet the child is reaped once it exits, and try_wait and wait still
  // report its status 7 afterwards.
  child->reap_on_exit();
  EXPECT_TRUE(wait_reaped(child->pid())) << "a zombie until someone waits";
  EXPECT_EQ(child->try_wait().value(), (ExitStatus{.code = 7}));
  EXPECT_EQ(child->wait().value(), (ExitStatus{.code = 7}));
  EXPECT_TRUE(child->kill().has_value()) << "reaped: nothing is sent";
}

TEST(ChildProcess, AChildGivenUpWithAGraceMayFinishAndIsEndedOnlyAfterIt) {
  testing::TempDir dir;
  struct Case {
    std::string name, script, marker;  // what the child wrote, if anything
  };
  // give_up returns at once. Closing the input releases "finishes" from read, and it writes its
  // file 0.2 s later. "obeys" writes its file on SIGTERM. "ignores" writes nothing but must still
  // be ended.
  const Case cases[] = {
      {"finishes", "read x; sleep 0.2; echo finished > finishes", "finished\n"},
      {"obeys", "trap 'echo terminated > obeys; exit 0' TERM; while :; do sleep 0.05; done", "terminated\n"},
      {"ignores", "trap '' TERM; while :; do sleep 0.05; done", ""},
  };
  std::vector<pid_t> pids;
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    auto child = ChildProcess::start(
        {.program = "sh", .args = {"-c", c.script}, .cwd = dir.path().string(), .stdin_mode = Stdio::pipe});
    ASSERT_TRUE(child.has_value());
    pids.push_back(child->pid());
    child->give_up(std::chrono::seconds(2), std::chrono::seconds(1));  // closes its input too
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "giving up does not wait";
  // "finishes" is skipped because it may already have exited by this point. The other two do not
  // end before a signal.
  EXPECT_TRUE(std::all_of(pids.begin() + 1, pids.end(), [](pid_t p) { return !reaped(p); })) << "ended at once";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(wait_reaped(pids[i])) << "still running, or a zombie";
    const bool wrote = std::filesystem::exists(dir / cases[i].name);
    EXPECT_EQ(wrote ? testing::read_file(dir / cases[i].name) : "", cases[i].marker);
  }
}

// Gone, or a zombie that waits for its parent: it runs no more. Read with
// read(2), since the process may end between the open and the read.
bool ended(pid_t pid) {
  UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[4096];
  const ssize_t n = stat ? ::read(stat.get(), buffer, sizeof buffer) : -1;
  // A /proc entry that cannot be opened or read counts as ended.
  if (n <= 0) return true;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  // The state follows the last ")" because the command name in parentheses may itself contain
  // spaces or ")". " Z " marks a zombie.
  const auto close = text.rfind(')');
  return close == std::string_view::npos || text.substr(close + 1, 3) == " Z ";
}

bool wait_ended(pid_t pid) {
  return eventually([pid] { return ended(pid); });
}

// A leader and a process it started, both of its group: the program's output
// names the second one.
TEST(ChildProcess, AProcessGroupEndsWithItsLeader) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string script;  // prints the pid of the member it starts
    std::function<void(ChildProcess&)> end;
    std::chrono::milliseconds at_least;  // before the member has ended
  };
  // In the second case, the trap makes TERM ignored, and the backgrounded sleep inherits that, so
  // the member lasts through end's full 500 ms. The member of "given up" must last at least 300
  // ms. In the last case the leader exits at once and no call is made on the handle, yet the
  // member must still end.
  const Case cases[] = {
      {"ended", "sleep 60 & echo $!; wait", [](ChildProcess& c) { c.end(2s); }, 0ms},
      {"ended, ignoring SIGTERM", "trap '' TERM; sleep 60 & echo $!; wait", [](ChildProcess& c) { c.end(500ms); },
       500ms},
      {"killed", "sleep 60 & echo $!; wait", [](ChildProcess& c) { ASSERT_TRUE(c.kill(SIGKILL)); }, 0ms},
      {"given up", "sleep 60 & echo $!; wait", [](ChildProcess& c) { c.give_up(300ms, 2s); }, 300ms},
      {"leaving on its own", "sleep 60 & echo $!", [](ChildProcess&) {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::start({.program = "sh",
                                      .args = {"-c", c.script},
                                      .stdout_mode = Stdio::pipe,
                                      .own_process_group = true,
                                      .group_grace = 500ms});
    ASSERT_TRUE(child.has_value()) << child.error();
    const pid_t leader = child->pid();
    // With own_process_group, the leader's group id is its own pid, and the member started in the
    // background shares that group.
    EXPECT_EQ(::getpgid(leader), leader) << "a group of its own";
    UniqueFd out = child->take_stdout();
    LineReader reader(out.get());
    auto line = reader.next_line();
    ASSERT_TRUE(line && *line);
    const pid_t member = std::stoi(**line);
    EXPECT_EQ(::getpgid(member), leader);

    const auto start = std::chrono::steady_clock::now();
    c.end(*child);
    EXPECT_TRUE(wait_ended(member)) << "the member runs on";
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    EXPECT_TRUE(wait_reaped(leader)) << "the leader is left a zombie";
  }
}

TEST(ChildProcess, EndingAGroupWaitsForItsLeaderOnly) {
  using namespace std::chrono_literals;
  // The member ignores SIGTERM, and says so once it does; the leader does not.
  auto child = ChildProcess::start({.program = "sh",
                                    .args = {"-c", "(trap '' TERM; echo ignoring; exec sleep 60) & echo $!; wait"},
                                    .stdout_mode = Stdio::pipe,
                                    .own_process_group = true});
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t leader = child->pid();
  UniqueFd out = child->take_stdout();
  LineReader reader(out.get());
  pid_t member = 0;
  // The subshell and the leader write at the same time, so any line that is not the word is taken
  // as the pid.
  for (int i = 0; i < 2; ++i) {  // its pid and its word, in either order
    auto line = reader.next_line();
    ASSERT_TRUE(line && *line);
    if (**line != "ignoring") member = std::stoi(**line);
  }
  ASSERT_GT(member, 0);
  const auto start = std::chrono::steady_clock::now();
  child->end(3s);
  // end returns once the leader, which does not trap SIGTERM, has ended, well before the 3 s grace
  // that the member needs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited for more than the leader";
  EXPECT_TRUE(ended(leader));
  EXPECT_FALSE(ended(member)) << "ended before its grace";
  // Its SIGKILL comes with the grace, and the leader is reaped then.
  EXPECT_TRUE(wait_ended(member));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(wait_reaped(leader));
}

TEST(PipeIo, WritingToAGoneReaderFailsWithoutSigpipe) {
  ::signal(SIGPIPE, SIG_DFL);  // the test process would die of a SIGPIPE
  auto child = ChildProcess::start({.program = "true", .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value());
  UniqueFd in = child->take_stdin();
  // Once true has exited and been waited for, nothing reads the pipe, so the write fails with
  // EPIPE.
  ASSERT_TRUE(child->wait().has_value());
  auto written = write_all(in.get(), "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(PipeIo, LineReaderSplitsAtLineFeeds) {
  struct Case {
    std::string already_read;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string long_line(100'000, 'x');
  // Only "\n" ends a line, and a "\r" just before it is dropped; other "\r" bytes stay, even at
  // the end of input. A last line without a line feed is still returned, and empty input gives no
  // lines. already_read becomes the start of the first line, and bytes that are not UTF-8 pass
  // through. With no limit, a 100000-byte line stays whole.
  const std::vector<Case> cases = {
      {"", "a\r\nb\n", {"a", "b"}},
      {"", "p\rq\rr\n", {"p\rq\rr"}},
      {"", "x\n\n\ny", {"x", "", "", "y"}},
      {"", "tail\r", {"tail\r"}},
      {"", "", {}},
      {"pre", "fix\nrest\n", {"prefix", "rest"}},
      {"", "\xff\xfe\n", {"\xff\xfe"}},
      {"", long_line + "\n" + long_line, {long_line, long_line}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_through_pipe(c.input, c.already_read), c.lines) << c.input.substr(0, 20);
  }
}

TEST(PipeIo, LineReaderSplitsALineOverItsLimitIntoPieces) {
  struct Case {
    std::string input;
    std::vector<std::string> pieces;
  };
  // The limit is 5 bytes, so "1234567890ab" splits into 5, 5 and 2 bytes. "\r\n" is not counted,
  // so "12345" fits while "123456" leaves "6". Cutting "abcd" plus the two bytes of é at 5 would
  // halve é, so the piece is "abcd"; "ab" before a four-byte character splits the same way. Lone
  // continuation bytes form no character, so they are cut at 5.
  const std::vector<Case> cases = {
      {"1234567890ab\n", {"12345", "67890", "ab"}},
      {"12345\r\n123456\r\n", {"12345", "12345", "6"}},
      {"abcd\xc3\xa9xyz\n", {"abcd", "\xc3\xa9xyz"}},                  // é is not cut
      {"ab\xf0\x9f\x98\x80!", {"ab", "\xf0\x9f\x98\x80!"}},            // nor 😀
      {std::string(7, '\x80'), {std::string(5, '\x80'), "\x80\x80"}},  // no character: cut anywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_through_pipe(c.input, {}, 5, LineReader::LongLines::split), c.pieces) << c.input;
  }
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

TEST(PipeIo, LineReaderRefusesALineOverItsLimit) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // before the refusal, if any
    bool refused;
  };
  // The limit is 5 and over-long lines fail by default. "12345\r\n" fits because "\r\n" is not
  // counted. "123456" fails with EMSGSIZE before any line is returned. "12345\r" at the end of
  // input counts its "\r", so it is six bytes. In the last case "ok" comes through before the
  // refusal.
  const std::vector<Case> cases = {
      {"1234\n12345\r\n", {"1234", "12345"}, false},
      {"123456\n", {}, true},
      {"12345\r", {}, true},  // at the end the "\r" ends no line
      {"ok\n" + std::string(20'000, 'x'), {"ok"}, true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    std::thread writer([&, fd = fds[1]] {
      (void)write_all(fd, c.input);
      ::close(fd);
    });
    LineReader reader(read_end.get(), {}, 5);
    std::vector<std::string> lines;
    bool refused = false;
    for (;;) {
      auto line = reader.next_line();
      if (!line) {
        refused = line.error() == EMSGSIZE;
        break;
      }
      if (!*line) break;
      lines.push_back(std::move(**line));
    }
    EXPECT_EQ(refused, c.refused) << c.input.substr(0, 20);
    EXPECT_EQ(lines, c.lines) << c.input.substr(0, 20);
    // Closing the read end first makes a writer still blocked on unread input fail and return, so
    // the join cannot hang.
    read_end.reset();
    writer.join();
  }
}

}  // namespace
}  // namespace velloran
