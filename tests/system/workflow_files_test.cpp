/*
 * Tests the read and write workflow-file commands through the harness, and in one case calls
 * write_workflow_file directly inside a forked child. Reads must return the bytes as stored,
 * refuse non-regular and oversized files without blocking, and name the path and the cause on
 * failure. Writes must create missing folders, replace content whole, follow links while keeping
 * the target's permissions, leave no extra files beside the target, and leave the old content
 * untouched when writing fails. Both commands refuse paths that hold a NUL byte before any file or
 * folder is made.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "system/system_commands.hpp"
#include "workflow_files.hpp"

namespace velloran {
namespace {

using testing::invoke;
using testing::read_file;
using testing::read_workflow;
using testing::TempDir;
using testing::within;
using testing::write_file;
using testing::write_workflow;

// Builds a JSON object with one string member per pair; when a key repeats, the later pair
// overwrites the earlier one.
Json args(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

TEST(ReadWorkflowFile, GivesTheTextExactlyAsStored) {
  TempDir dir;
  // A byte-order mark and CRLF line endings must survive the read unchanged.
  write_file(dir / "bom.json", "\xEF\xBB\xBF{\r\n}\r\n");
  auto r = read_workflow(dir / "bom.json");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "\xEF\xBB\xBF{\r\n}\r\n");
}

TEST(ReadWorkflowFile, FailuresNameThePathAndTheCause) {
  TempDir dir;
  // The lone byte 0xE9 is not valid UTF-8, so this read must fail instead of returning text.
  write_file(dir / "latin1.json", "caf\xE9");
  const std::string p = dir.path().string();
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c :
       {Case{p + "/latin1.json", "stream did not contain valid UTF-8"},
        Case{p + "/missing.json", "No such file or directory (os error 2)"}, Case{p, "Is a directory (os error 21)"}}) {
    auto r = read_workflow(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Could not read workflow '" + c.path + "': " + c.cause);
  }
}

TEST(ReadWorkflowFile, RefusesAtOnceWhatIsNotARegularFileAndWhatIsTooLarge) {
  TempDir dir;
  const std::filesystem::path fifo = dir / "pipe.json";
  // A FIFO with no writer would block a plain open for reading, so the command has to reject it by
  // its file type first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir / "link-to-pipe.json");
  {
    // Sparse: its size is over the bound, its blocks are not.
    std::ofstream(dir / "huge.json").close();
    // One byte over 64 MiB: 64 << 20 is 67,108,864, so the file is 67,108,865 bytes.
    std::filesystem::resize_file(dir / "huge.json", (std::uintmax_t{64} << 20) + 1);
  }
  struct Case {
    std::filesystem::path path;
    std::string cause;
  };
  for (const Case& c :
       {Case{fifo, "not a regular file"}, Case{dir / "link-to-pipe.json", "not a regular file"},
        Case{"/dev/zero", "not a regular file"}, Case{dir / "huge.json", "the file is larger than 64 MiB"}}) {
    SCOPED_TRACE(c.path);
    // Each read runs under a ten-second limit, so a command stuck on the pipe fails the test
    // instead of hanging it.
    auto r = within([&] { return read_workflow(c.path); }, std::chrono::seconds(10));
    if (!r) {
      // Unblock a reader that waits for a writer of the pipe, then fail.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the read did not end";
    }
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, "Could not read workflow '" + c.path.string() + "': " + c.cause);
  }
}

TEST(WorkflowFiles, APathWithANulByteIsRefusedWholeNotCutShort) {
  TempDir dir;
  write_file(dir / "a", "the file a NUL would cut the name to");
  const std::string nul(1, '\0');
  // Cut at the NUL, this path would name the existing file a, so a success here would mean the
  // name had been shortened.
  const std::string read_path = (dir / "a").string() + nul + ".json";
  auto r = invoke("read_workflow_file", write_json(args({{"path", read_path}})));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Could not read workflow '" + read_path + "': the path contains a NUL byte");

  // One path puts the NUL in a folder name that would have to be created, and the other puts it in
  // the file name.
  for (const std::string& path : {(dir / "new").string() + nul + "/x.json", (dir / "b").string() + nul + ".json"}) {
    auto w = write_workflow(path, "{}");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.value, "Could not write workflow '" + path + "': the path contains a NUL byte");
  }
  // Nothing was made: no folder "new", no file "b".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteWorkflowFile, CreatesFoldersAndReplacesContentWhole) {
  TempDir dir;
  const std::string file = (dir / "a/b/c/flow.corvek.json").string();
  // The longer first content must leave no tail after the shorter one, and empty content must give
  // an empty file.
  ASSERT_TRUE(write_workflow(file, "a much longer first content\r\n").ok);
  ASSERT_TRUE(write_workflow(file, "short\n").ok);
  EXPECT_EQ(read_file(file), "short\n");
  ASSERT_TRUE(write_workflow(file, "").ok);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b/c"), {}), 1);
}

TEST(WriteWorkflowFile, ABareNameLandsInTheCurrentFolder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  // The current folder applies to the whole process, so it is restored straight after the call,
  // before any assertion can end the test.
  std::filesystem::current_path(dir.path());
  auto r = write_workflow("bare.json", "{}");
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(read_file(dir / "bare.json"), "{}");
}

TEST(WriteWorkflowFile, AFileWhereAFolderShouldBeWritesNothing) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file sits where a parent folder must go, so folder creation fails with ENOTDIR and
  // the file keeps its content.
  const std::string parent = (dir / "file/sub").string();
  auto r = write_workflow(parent + "/flow.json", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Could not create folder '" + parent + "': Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(WriteWorkflowFile, KeepsPermissionsAndWritesThroughLinks) {
  TempDir dir;
  write_file(dir / "real.json", "old");
  ::chmod((dir / "real.json").c_str(), 0640);
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked-dir");
  // This relative link is reached through a linked folder, so the write must resolve both to
  // replace the content of real.json while link.json stays a link.
  std::filesystem::create_symlink("real.json", dir / "link.json");
  ASSERT_TRUE(write_workflow((dir / "linked-dir/link.json").string(), "new").ok);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(dir / "real.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real.json").c_str(), &st), 0);
  // The replaced file must keep its mode of 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteWorkflowFile, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string file = (dir / "flow.json").string();
  write_file(file, "the user's previous workflow");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The size limit and the signal setting are changed only in a forked child, so the test process
  // is never affected by them.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file size limit stands in for a full disk: writing fails part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 10-byte limit against 4096 bytes of content forces the write to fail part-way through.
    rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_workflow_file(file, std::string(4096, 'x'));
    // On success the child sends an empty message, so the comparison below fails and shows the
    // actual text.
    const std::string message = r ? "" : r.error();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[512];
  // One read is taken as the whole message; a child that wrote nothing gives n of 0 and so an
  // empty string.
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "Could not write workflow '" + file + "': File too large (os error 27)");
  EXPECT_EQ(read_file(file), "the user's previous workflow");
  // The old file keeps its text, and no partial or temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteWorkflowFile, AFolderAtThePathIsAnError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "taken");
  auto r = write_workflow((dir / "taken").string(), "{}");
  // A folder at the target path is refused with EISDIR.
  EXPECT_EQ(r.value, "Could not write workflow '" + (dir / "taken").string() + "': Is a directory (os error 21)");
}

}  // namespace
}  // namespace velloran
