/*
 * Tests unpack_archive by writing a tar archive from a list of ArchiveEntry values with
 * make_archive, unpacking it into an empty "out" folder beside the archive, and checking either
 * the resulting tree or the UnpackFailure returned. Each unpack reads the archive through an
 * opened descriptor and passes UnpackLimits along unchanged. The cases cover three compressions,
 * the mode bits that are kept, paths and links that leave the folder directly or through other
 * links, hard links, a full disk, the entry and byte bounds, and input that is no archive.
 * Refusals are told apart by words in the error text and by whether os is set.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/archive_maker.hpp"
#include "ollama/archive_unpack.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velloran::testing::ArchiveEntry;
using velloran::testing::Compression;
using velloran::testing::make_archive;
using velloran::testing::read_file;
using velloran::testing::SmallDisk;
using velloran::testing::TempDir;

using Entries = std::vector<ArchiveEntry>;

// The archive file, read through a descriptor as the installer reads it.
std::expected<void, UnpackFailure> unpack_file(const fs::path& archive, const fs::path& dest,
                                               const UnpackLimits& limits = {}) {
  // An archive that cannot be opened throws instead of returning an UnpackFailure, so a broken
  // test setup cannot pass as an expected refusal.
  const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + archive.string());
  return unpack_archive(fd.get(), dest, limits);
}

std::expected<void, UnpackFailure> unpack(const TempDir& dir, const Entries& entries,
                                          Compression compression = Compression::zstd, UnpackLimits limits = {}) {
  // The archive and "out" sit side by side in the temporary folder, so an entry that climbs one
  // level out of "out" lands where the tests look for "escaped" and "outside".
  make_archive(dir / "a.tar", entries, compression);
  fs::create_directory(dir / "out");
  return unpack_file(dir / "a.tar", dir / "out", limits);
}

// Every path below `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  // The iterator's order is unspecified, so the names are sorted before they are compared. Links
  // to folders are listed but not descended into, so each link appears once, under its own name.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Unpack, AnOrdinaryTreeInEachCompression) {
  for (Compression c : {Compression::none, Compression::gzip, Compression::zstd}) {
    TempDir dir;
    const Entries entries = {ArchiveEntry::folder("./bin"),
                             ArchiveEntry::file("./bin/ollama", "#!/bin/sh\n", 04777),
                             ArchiveEntry::folder("lib/ollama"),
                             ArchiveEntry::file("lib/ollama/libx.so.1.2", "elf", 0666),
                             ArchiveEntry::symlink("lib/ollama/libx.so.1", "libx.so.1.2"),
                             ArchiveEntry::symlink("lib/ollama/up", "../../bin/./ollama"),
                             ArchiveEntry::hardlink("lib/ollama/copy", "lib/ollama/libx.so.1.2")};
    ASSERT_TRUE(unpack(dir, entries, c));
    const fs::path out = dir / "out";
    // A leading "./" is dropped from names. "lib" exists although only "lib/ollama" was listed, so
    // parent folders are made as needed.
    EXPECT_EQ(tree(out), (std::vector<std::string>{"bin", "bin/ollama", "lib", "lib/ollama", "lib/ollama/copy",
                                                   "lib/ollama/libx.so.1", "lib/ollama/libx.so.1.2", "lib/ollama/up"}));
    EXPECT_EQ(read_file(out / "lib/ollama/libx.so.1"), "elf");
    EXPECT_EQ(read_file(out / "lib/ollama/copy"), "elf");
    // A symlink keeps its target text exactly as written, "./" included.
    EXPECT_EQ(fs::read_symlink(out / "lib/ollama/up"), "../../bin/./ollama");
    // No set-id bits, nothing writable by others.
    struct stat st {};
    ASSERT_EQ(::stat((out / "bin/ollama").c_str(), &st), 0);
    // 04777 loses its set-user-id bit and the write bits of group and others, leaving 0755. In the
    // same way, 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((out / "lib/ollama/libx.so.1.2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(Unpack, RefusesEveryEntryThatCouldLandOutside) {
  const ArchiveEntry fifo{ArchiveEntry::Kind::fifo, "pipe", {}, {}, 0644};
  const ArchiveEntry device{ArchiveEntry::Kind::char_device, "null", {}, {}, 0644};
  const struct {
    Entries entries;
    std::string why;
  } cases[] = {
      {{ArchiveEntry::file("../escaped", "x")}, "would land outside"},
      {{ArchiveEntry::file("a/../../escaped", "x")}, "would land outside"},
      {{ArchiveEntry::file("/tmp/escaped-absolute", "x")}, "would land outside"},
      {{ArchiveEntry::symlink("out", "/etc")}, "points outside"},
      {{ArchiveEntry::symlink("a/out", "../../x")}, "points outside"},
      {{ArchiveEntry::symlink("out", "..")}, "points outside"},
      {{ArchiveEntry::symlink("a", "b"), ArchiveEntry::hardlink("c", "../outside")}, "points outside"},
      {{ArchiveEntry::hardlink("c", "/etc/passwd")}, "points outside"},
      {{ArchiveEntry::hardlink("c", "missing")}, "no earlier file"},
      {{fifo}, "neither a file"},
      {{device}, "neither a file"},
  };
  // Each case gets a fresh folder with "outside" as a sibling of "out". That folder is the place
  // the "../outside" hard link reaches for.
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    auto r = unpack(dir, c.entries);
    ASSERT_FALSE(r) << c.entries.back().path;
    // With os unset, the refusal came from the unpacker's own checks and not from a failed system
    // call.
    EXPECT_FALSE(r.error().os);
    EXPECT_THAT(r.error().text, HasSubstr(c.why)) << c.entries.back().path;
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
  }
}

// A link is judged by where it leads through the links made before it, and
// the finished tree once more: a later link can change where an earlier one
// leads.
TEST(Unpack, RefusesLinksThatLeadOutThroughOtherLinks) {
  const struct {
    Entries entries;
    std::string refused;  // the link named
  } cases[] = {
      {{ArchiveEntry::symlink("l1", "."), ArchiveEntry::symlink("l2", "l1/.."), ArchiveEntry::symlink("l3", "l2/..")},
       "l2"},
      {{ArchiveEntry::folder("a/b"), ArchiveEntry::symlink("a/up", "b/../.."), ArchiveEntry::symlink("y", "a/up/..")},
       "y"},
      // The first is judged before "d" is a link; the tree as it ends shows it.
      {{ArchiveEntry::symlink("e", "d/.."), ArchiveEntry::symlink("d", ".")}, "e"},
      {{ArchiveEntry::symlink("loop1", "loop2"), ArchiveEntry::symlink("loop2", "loop1")}, "loop"},
  };
  // "l1" points at ".", so "l1/.." is the parent of "out" and "l2" escapes. "a/up" resolves to
  // "out" itself, so "a/up/.." escapes. "e" is inside when it is judged, because "d" does not
  // exist yet; once "d" points at ".", only the check of the finished tree catches it. The loop
  // case matches "loop" in either link's name.
  for (const auto& c : cases) {
    TempDir dir;
    auto r = unpack(dir, c.entries);
    ASSERT_FALSE(r) << c.refused;
    EXPECT_FALSE(r.error().os);
    EXPECT_THAT(r.error().text, HasSubstr("link \"" + c.refused)) << r.error().text;
    EXPECT_THAT(r.error().text, HasSubstr("points outside the folder"));
  }

  // Links through links that stay inside are kept.
  TempDir dir;
  // "lib/y" resolves as "lib/../cur/f", then "cur/f", then "lib/x/f". "z" follows "cur" to "lib/x"
  // before ".." is applied, which also gives "lib/x/f". A purely textual reading of "cur/../x/f"
  // would give "x/f", which does not exist.
  ASSERT_TRUE(unpack(dir, {ArchiveEntry::folder("lib/x"), ArchiveEntry::file("lib/x/f", "f"),
                           ArchiveEntry::symlink("cur", "lib/x"), ArchiveEntry::symlink("lib/y", "../cur/f"),
                           ArchiveEntry::symlink("z", "cur/../x/f")}));
  EXPECT_EQ(read_file(dir / "out/lib/y"), "f");
  EXPECT_EQ(read_file(dir / "out/z"), "f");
}

// A hard link's target is reached through folders alone.
TEST(Unpack, RefusesAHardLinkThroughALink) {
  TempDir dir;
  // "real/f" exists, but reaching it as "l/f" crosses the symlink "l", so "h" is refused.
  auto r = unpack(dir, {ArchiveEntry::folder("real"), ArchiveEntry::file("real/f", "f"),
                        ArchiveEntry::symlink("l", "real"), ArchiveEntry::hardlink("h", "l/f")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("hard link \"h\" points to no earlier file"));
}

// A disk that fills up fails the unpack: libarchive reports the failed write
// as a warning only. With the space free looked at, the bound comes first
// and says so.
TEST(Unpack, AFullDiskFailsTheUnpack) {
  TempDir dir;
  // The file system is 8 << 20, or 8 MiB, while the archive holds 32 << 20, or 32 MiB, of zeros.
  SmallDisk disk(dir / "disk", 8 << 20);
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  make_archive(dir / "a.tar", {ArchiveEntry::file("small", "s"), ArchiveEntry::zero_file("big", 32 << 20)});
  fs::create_directory(disk.path() / "out");
  UnpackLimits limits;
  // With no space kept free, the free space is not checked first. The write itself fails, and the
  // system's text comes through.
  limits.keep_free = std::nullopt;
  auto r = unpack_file(dir / "a.tar", disk.path() / "out", limits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os);
  EXPECT_THAT(r.error().text, HasSubstr("No space left on device"));

  // The partial "big" file left by the first run still holds the disk's space, so the folder is
  // emptied before the second run.
  fs::remove_all(disk.path() / "out");
  fs::create_directory(disk.path() / "out");
  // 4 << 20 is 4194304, the number that the expected message names.
  limits.keep_free = 4 << 20;
  r = unpack_file(dir / "a.tar", disk.path() / "out", limits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os);
  EXPECT_THAT(r.error().text,
              ::testing::MatchesRegex("more than [0-9]+ bytes of contents: the space free on the file system, less "
                                      "4194304 bytes kept free"));
}

TEST(Unpack, NothingIsWrittenThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "outside");
  // "inside" is a link to a folder inside; writing through it is still refused.
  auto r = unpack(dir, {ArchiveEntry::folder("real"), ArchiveEntry::symlink("inside", "real"),
                        ArchiveEntry::file("inside/x", "x")});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "out/real/x"));
}

TEST(Unpack, BoundsAndBrokenArchives) {
  UnpackLimits limits;
  limits.max_entries = 2;
  TempDir a;
  auto r = unpack(a, {ArchiveEntry::file("1", ""), ArchiveEntry::file("2", ""), ArchiveEntry::file("3", "")},
                  Compression::gzip, limits);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("more than 2 entries"));
  limits = {};
  limits.max_bytes = 1000;
  TempDir b;
  // Gzip shrinks 2000 repeated bytes to far less than 1000, so the bound applies to the unpacked
  // contents and not to the archive's size.
  r = unpack(b, {ArchiveEntry::file("big", std::string(2000, 'x'))}, Compression::gzip, limits);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("more than 1000 bytes"));

  TempDir c;
  velloran::testing::write_file(c / "junk.tar", "this is no archive at all");
  fs::create_directory(c / "out");
  r = unpack_file(c / "junk.tar", c / "out");
  ASSERT_FALSE(r);
  // Input that is no archive fails as a format error, with os unset.
  EXPECT_FALSE(r.error().os);
}

}  // namespace
}  // namespace velloran
