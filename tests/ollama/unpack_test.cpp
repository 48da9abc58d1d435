#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/archive_maker.hpp"
#include "ollama/archive_unpack.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velloran::testing::ArchiveEntry;
using velloran::testing::Compression;
using velloran::testing::make_archive;
using velloran::testing::read_file;
using velloran::testing::TempDir;

using Entries = std::vector<ArchiveEntry>;

std::expected<void, UnpackFailure> unpack(const TempDir& dir, const Entries& entries,
                                          Compression compression = Compression::zstd, UnpackLimits limits = {}) {
  make_archive(dir / "a.tar", entries, compression);
  fs::create_directory(dir / "out");
  return unpack_archive(dir / "a.tar", dir / "out", limits);
}

// Every path below `root`, relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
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
    EXPECT_EQ(tree(out), (std::vector<std::string>{"bin", "bin/ollama", "lib", "lib/ollama", "lib/ollama/copy",
                                                   "lib/ollama/libx.so.1", "lib/ollama/libx.so.1.2", "lib/ollama/up"}));
    EXPECT_EQ(read_file(out / "lib/ollama/libx.so.1"), "elf");
    EXPECT_EQ(read_file(out / "lib/ollama/copy"), "elf");
    EXPECT_EQ(fs::read_symlink(out / "lib/ollama/up"), "../../bin/./ollama");
    // No set-id bits, nothing writable by others.
    struct stat st {};
    ASSERT_EQ(::stat((out / "bin/ollama").c_str(), &st), 0);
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
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    auto r = unpack(dir, c.entries);
    ASSERT_FALSE(r) << c.entries.back().path;
    EXPECT_FALSE(r.error().os);
    EXPECT_THAT(r.error().text, HasSubstr(c.why)) << c.entries.back().path;
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
  }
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
  r = unpack(b, {ArchiveEntry::file("big", std::string(2000, 'x'))}, Compression::gzip, limits);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("more than 1000 bytes"));

  TempDir c;
  velloran::testing::write_file(c / "junk.tar", "this is no archive at all");
  fs::create_directory(c / "out");
  r = unpack_archive(c / "junk.tar", c / "out");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().os);
}

}  // namespace
}  // namespace velloran
