// What another local user, or a careless program, can do to a workflow
// file's write: watch for its new content, put a pipe or a link in its way,
// leave it no room for a new file, or kill it half-way.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/child_process.hpp"
#include "process/pipe_io.hpp"
#include "support/driver_process.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "system/files.hpp"
#include "workflow_files.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testing::kAppUid;
using testing::kOtherUid;
using testing::read_file;
using testing::TempDir;
using testing::within;
using testing::write_file;
using testing::write_workflow;

std::string write_error(const fs::path& path, const std::string& cause) {
  return "Could not write workflow '" + path.string() + "': " + cause;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void chown_to(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

// The write of a name where something other than a file stands comes back
// at once, as the read of it does; before, a pipe held it (and every file
// command behind it) until a reader came.
TEST(WriteWorkflowFile, RefusesAtOnceWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "link-to-pipe.json");
  const fs::path socket_path = dir / "socket.json";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<fs::path> paths{fifo, dir / "link-to-pipe.json", socket_path};
  // A device (the null device's numbers), where this user may make one.
  if (::mknod((dir / "device.json").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) paths.push_back(dir / "device.json");

  for (const fs::path& p : paths) {
    SCOPED_TRACE(p);
    auto r = within([&] { return write_workflow(p.string(), "{}"); }, std::chrono::seconds(10));
    if (!r) {
      // Let a write that waits for a reader of the pipe go, then fail.
      ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      FAIL() << "the write did not end";
    }
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, write_error(p, "not a regular file"));
  }
  ::close(sock);
  // Each is still what it was.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socket_path));
  EXPECT_TRUE(fs::is_symlink(dir / "link-to-pipe.json"));
}

// Another name of the same file sees the new content: such a file is
// written in place, not replaced by a new one.
TEST(WriteWorkflowFile, AFileWithSeveralNamesIsWrittenInPlace) {
  TempDir dir;
  write_file(dir / "flow.json", "old");
  fs::create_hard_link(dir / "flow.json", dir / "other-name.json");
  ASSERT_TRUE(write_workflow((dir / "flow.json").string(), "new and longer").ok);
  EXPECT_EQ(read_file(dir / "other-name.json"), "new and longer");
  EXPECT_EQ(fs::hard_link_count(dir / "flow.json"), 2u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"flow.json", "other-name.json"}));
}

// Watches a folder as another user and opens every temporary file the
// moment it appears; prints "ready", then, once a file "stop" appears, how
// many it could open.
constexpr std::string_view kWatcher = R"(
import ctypes, os, struct, sys
folder = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x100) < 0:
    sys.exit("cannot watch: errno %d" % ctypes.get_errno())
print("ready", flush=True)
opened, held, stop = 0, [], False
while not stop:
    data, at = os.read(fd, 65536), 0
    while at < len(data):
        n = struct.unpack_from("iIII", data, at)[3]
        name = data[at + 16:at + 16 + n].rstrip(b"\0").decode()
        at += 16 + n
        stop = stop or name == "stop"
        if name.endswith(".tmp"):
            try:
                held.append(os.open(os.path.join(folder, name), os.O_RDONLY))
                opened += 1
            except OSError:
                pass
print(opened, flush=True)
)";

// The new content of a file that others may not read is never readable by
// them on the way: the temporary file is ours alone until it is whole, and
// takes the target's mode only then.
TEST(WriteWorkflowFile, NewContentIsReadableByNoOneElseOnTheWay) {
  if (auto reason = testing::cannot_switch_users()) GTEST_SKIP() << *reason;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path file = dir / "private.json";
  write_file(file, "first");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  const auto argv = testing::as_user(kOtherUid,
                                     {"/usr/bin/python3", "-I", "-c", std::string(kWatcher), dir.path().string()});
  auto watcher = ChildProcess::start({.program = argv.front(),
                                      .args = {argv.begin() + 1, argv.end()},
                                      .stdout_mode = Stdio::pipe});
  ASSERT_TRUE(watcher) << watcher.error();
  UniqueFd out = watcher->take_stdout();
  LineReader lines(out.get());
  auto next_line = [&] {
    auto line = lines.next_line();
    return line && *line ? **line : std::string("(no line)");
  };
  ASSERT_EQ(next_line(), "ready");

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_workflow(file.string(), "secret " + std::to_string(i)).ok);
  write_file(dir / "stop", "");
  EXPECT_EQ(next_line(), "0") << "temporary files the other user opened";
  EXPECT_EQ(watcher->wait(), ExitStatus{.code = 0});
  EXPECT_EQ(read_file(file), "secret 299");
  EXPECT_EQ(mode_of(file), 0600u);

  // A new file gets the mode that creating it gives.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_workflow((dir / "new.json").string(), "{}").ok);
  EXPECT_EQ(mode_of(dir / "new.json"), 0666u & ~mask);
}

// The application as one user, its files in a folder of its own, and a
// shared folder like /tmp in which another user may leave links.
class AnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::cannot_switch_users()) GTEST_SKIP() << *reason;
    driver_exe_ = testing::runnable_copy(testing::driver_path(), top_.path());
    fs::create_directory(shared_);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    fs::create_directory(private_);
    ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
    chown_to(private_, kAppUid);
  }

  // Writes as the application's user, through the driver.
  Json write_as_app(const fs::path& path, const std::string& content) {
    testing::DriverProcess driver({"--store=memory"}, {}, testing::as_user(kAppUid, {driver_exe_.string()}));
    return driver.call("write_workflow_file", {{"path", path.string()}, {"content", content}});
  }

  // A file of the application's user.
  void app_file(const fs::path& p, const std::string& content, mode_t mode = 0600) {
    write_file(p, content);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    chown_to(p, kAppUid);
  }

  TempDir top_;
  fs::path driver_exe_;
  const fs::path shared_ = top_ / "shared";
  const fs::path private_ = top_ / "private";
};

// A link in the shared folder is followed only where the kernel's rule for
// such folders would follow it: when it is the application user's own or
// the folder owner's. Another user's link into the user's private folder
// is refused, and the private file stays as it was.
TEST_F(AnotherUser, LinksInASharedFolderAreFollowedOnlyByTheKernelsRule) {
  const fs::path own = private_ / "own.json";
  app_file(own, "private");
  const fs::path open_folder = top_ / "open";  // anyone may write, but not sticky
  fs::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  struct Case {
    fs::path link;
    uid_t owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {shared_ / "planted.json", kOtherUid, false},
      {shared_ / "own-link.json", kAppUid, true},
      {shared_ / "folder-owners.json", 0, true},
      {open_folder / "planted.json", kOtherUid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(own, c.link);
    chown_to(c.link, c.owner);
    const std::string content = "through " + c.link.string();
    const Json reply = write_as_app(c.link, content);
    if (c.followed) {
      EXPECT_EQ(reply["ok"], nullptr) << reply;
      EXPECT_EQ(read_file(own), content);
      EXPECT_TRUE(fs::is_symlink(c.link));
    } else {
      EXPECT_EQ(reply["error"], write_error(c.link, "Permission denied (os error 13)"));
      EXPECT_EQ(read_file(own), "private");
    }
  }
}

// In the shared folder an existing file is written over only where the
// kernel's rule for such folders would let the user open it so: when it is
// the user's own or the folder owner's. Another user's file, however open
// its mode and whether or not it has a second name, never receives the
// content, and nothing of the write is left beside it.
TEST_F(AnotherUser, AnotherUsersFileInASharedFolderIsNotWrittenOver) {
  struct Case {
    std::string name;
    uid_t owner;
    bool second_name;
    bool written;
  };
  const std::vector<Case> cases = {
      {"theirs.json", kOtherUid, false, false},
      {"theirs-linked.json", kOtherUid, true, false},
      {"own.json", kAppUid, false, true},
      {"folder-owners.json", 0, true, true},
      // The rename over it is refused (by the sticky rule): written in place.
      {"folder-owners-single.json", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = shared_ / c.name;
    write_file(file, "before");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    chown_to(file, c.owner);
    if (c.second_name) fs::create_hard_link(file, top_ / ("second-" + c.name));
    const Json reply = write_as_app(file, "the user's content");
    if (c.written) {
      EXPECT_EQ(reply["ok"], nullptr) << reply;
      EXPECT_EQ(read_file(file), "the user's content");
    } else {
      EXPECT_EQ(reply["error"], write_error(file, "Permission denied (os error 13)"));
      EXPECT_EQ(read_file(file), "before");
    }
  }
  for (const auto& name : names_in(shared_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// A file in the user's own folder is replaced by a new file of the user's,
// with the old one's mode but no set-user-id or set-group-id bit that it
// only had as another's: another user's 06777 file does not become a
// set-id program of the user's. The user's own keeps its bits.
TEST_F(AnotherUser, SetIdBitsStayOnlyWithTheirOwner) {
  struct Case {
    std::string name;
    uid_t owner;
    mode_t before;
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"theirs.json", kOtherUid, 06777, 0777},
      {"own.json", kAppUid, 06755, 06755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = private_ / c.name;
    write_file(file, "before");
    chown_to(file, c.owner);
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);  // after the owner: a change of owner drops the bits
    const Json reply = write_as_app(file, "the user's content");
    EXPECT_EQ(reply["ok"], nullptr) << reply;
    EXPECT_EQ(read_file(file), "the user's content");
    EXPECT_EQ(mode_of(file), c.after);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAppUid);
  }
}

// In a folder the user may not add a file to, a file the user may write is
// still written (in place), and one the user may not write is refused.
TEST_F(AnotherUser, AFolderWithoutRoomForANewFileStillTakesAWritableFile) {
  const fs::path locked = top_ / "locked";  // root's, read-only to the user
  fs::create_directory(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  app_file(locked / "flow.json", "old content", 0640);
  write_file(locked / "roots.json", "root's");

  const Json written = write_as_app(locked / "flow.json", "new");
  EXPECT_EQ(written["ok"], nullptr) << written;
  EXPECT_EQ(read_file(locked / "flow.json"), "new");
  EXPECT_EQ(mode_of(locked / "flow.json"), 0640u);

  const Json refused = write_as_app(locked / "roots.json", "new");
  EXPECT_EQ(refused["error"], write_error(locked / "roots.json", "Permission denied (os error 13)"));
  EXPECT_EQ(read_file(locked / "roots.json"), "root's");
  EXPECT_EQ(names_in(locked), (std::set<std::string>{"flow.json", "roots.json"}));
}

// What killed writes of the target left goes with the next write: only
// regular files of ours under our own name pattern that no live write holds.
TEST(WriteWorkflowFile, RemovesTheLeftoversOfKilledWritesOnly) {
  TempDir dir;
  write_file(dir / "flow.json", "old");
  const std::vector<std::string> leftovers = {".flow.json.0badc0de.tmp", ".flow.json.00000000.tmp"};
  for (const auto& name : leftovers) write_file(dir / name, "half a write");
  std::set<std::string> kept = {
      "flow.json",
      ".flow.json.0BADC0DE.tmp",   // not our pattern
      ".flow.json.0badc0d.tmp",    // nor this
      ".other.json.0badc0de.tmp",  // another target's
      ".flow.json.12345678.tmp",   // a live write's (locked below)
  };
  for (const auto& name : kept) {
    if (name != "flow.json") write_file(dir / name, "kept");
  }
  fs::create_directory(dir / ".flow.json.deadbeef.tmp");
  fs::create_symlink("flow.json", dir / ".flow.json.feedface.tmp");
  kept.insert({".flow.json.deadbeef.tmp", ".flow.json.feedface.tmp"});
  if (::geteuid() == 0) {
    write_file(dir / ".flow.json.abcdef01.tmp", "another user's");
    chown_to(dir / ".flow.json.abcdef01.tmp", kOtherUid);
    kept.insert(".flow.json.abcdef01.tmp");
  }
  const UniqueFd live(::open((dir / ".flow.json.12345678.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(write_workflow((dir / "flow.json").string(), "new").ok);
  EXPECT_EQ(names_in(dir.path()), kept);
  EXPECT_EQ(read_file(dir / "flow.json"), "new");
}

// Two writes of one file at once (two copies of the application): each
// sweeps the leftovers of killed writes while the other makes its temporary
// file. A sweep never takes the other's fresh file between its creation and
// its lock: no temporary file is ever removed, each is renamed into place.
TEST(WriteWorkflowFile, TwoWritesAtOnceNeverSweepEachOthersFile) {
  TempDir dir;
  const fs::path file = dir / "flow.json";
  write_file(file, "old");
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_DELETE), 0);
  std::atomic<int> failed{0};
  auto writes = [&](const std::string& content) {
    for (int i = 0; i < 3'000; ++i) {
      if (!replace_file(file, content)) ++failed;
    }
  };
  std::thread other(writes, "the other's");
  writes("ours");
  other.join();
  EXPECT_EQ(failed, 0);

  int removed = 0;
  alignas(inotify_event) char events[65536];
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) ++removed;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  EXPECT_EQ(removed, 0) << "temporary files that a sweep took";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"flow.json"});
}

// A write killed half-way: while it lives, another write leaves its file;
// once it is dead, the next write removes what it left.
TEST(WriteWorkflowFile, AKilledWritesFileGoesWithTheNextWrite) {
  TempDir dir;
  const fs::path file = dir / "flow.json";
  write_file(file, "old");
  const std::string big(48 << 20, 'x');
  auto temp_files = [&] {
    std::vector<std::string> found;
    for (const auto& name : names_in(dir.path())) {
      if (name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
  };

  // The temporary files that a live write holds locked: the state the test
  // means to catch, whatever the machine's speed (a shared lock is refused
  // while the write holds its own).
  auto held_temp_files = [&] {
    std::vector<std::string> held;
    for (const auto& name : temp_files()) {
      const UniqueFd probe(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
      if (probe && ::flock(probe.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) held.push_back(name);
    }
    return held;
  };

  // Stopped in the middle of its write, its temporary file there and
  // locked; a write that ends first is tried again.
  std::optional<testing::DriverProcess> driver;
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    driver.emplace(std::vector<std::string>{"--store=memory"});
    driver->send("w", "write_workflow_file", {{"path", file.string()}, {"content", big}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held_temp_files().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(::kill(driver->pid(), SIGSTOP), 0);
    left = held_temp_files();
    if (left.empty()) ::kill(driver->pid(), SIGCONT);
  }
  ASSERT_EQ(left.size(), 1u) << "no write was caught on its way";

  ASSERT_TRUE(write_workflow(file.string(), "while it lives").ok);
  EXPECT_EQ(temp_files(), left) << "a live write's file went";

  ASSERT_EQ(::kill(driver->pid(), SIGKILL), 0);
  driver->wait();
  ASSERT_TRUE(write_workflow(file.string(), "after it died").ok);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"flow.json"});
  EXPECT_EQ(read_file(file), "after it died");
}

}  // namespace
}  // namespace velloran
