/*
 * Tests the pure helpers behind the disk_free and os_version commands, free_bytes_for, describe_os
 * and parse_os_release, on made-up inputs, and calls each command once on the host machine.
 */
#include <gtest/gtest.h>

#include "support/invoke.hpp"
#include "system/system_info.hpp"

namespace velloran {
namespace {

TEST(DiskFree, TakesTheDeepestMountThatHoldsTheTemporaryFolder) {
  // Mounts match by whole path components: /tmp2 and /tm do not hold /tmp, a trailing slash still
  // matches /tmp, and the longest matching mount wins, so /tmp/deep/er/x gets 400.
  const std::vector<Disk> disks = {{"/", 100}, {"/home", 200}, {"/tmp", 300}, {"/tmp/deep/er", 400}, {"/tmp2", 500}};
  struct Case {
    const char* temp;
    std::optional<std::uint64_t> free;
  };
  for (const Case& c : {Case{"/tmp", 300}, Case{"/tmp/", 300}, Case{"/tmp/x/y", 300}, Case{"/tmp2/x", 500},
                        Case{"/tmp/deep/er/x", 400}, Case{"/var/tmp", 100}, Case{"/tm", 100}}) {
    EXPECT_EQ(free_bytes_for(disks, c.temp), c.free) << c.temp;
  }
}

TEST(DiskFree, TiesGoToTheLaterDiskAndNoCandidateToTheFirst) {
  // Equal mounts go to the later disk (2), a list with no matching mount gives the first disk's
  // figure (7), and an empty list gives nothing.
  EXPECT_EQ(free_bytes_for({{"/", 1}, {"/", 2}}, "/tmp"), 2u);
  EXPECT_EQ(free_bytes_for({{"/a", 7}, {"/b", 9}}, "/tmp"), 7u);
  EXPECT_EQ(free_bytes_for({}, "/tmp"), std::nullopt);
  // The disk taken has no free space: no fall-back to another one.
  EXPECT_EQ(free_bytes_for({{"/", 5}, {"/tmp", 0}}, "/tmp/x"), std::nullopt);
}

TEST(DiskFree, AnswersForThisMachine) {
  auto r = testing::invoke("disk_free");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_number_unsigned());
  EXPECT_GT(r.value.get<std::uint64_t>(), 0u);
}

TEST(OsVersion, FallsBackPartByPart) {
  struct Case {
    OsTexts texts;
    const char* text;
  };
  // Each part is trimmed, and blank parts count as missing. The long version is used when present,
  // else the name with the version, else the name with the kernel, and "unknown" when nothing
  // remains.
  const Case cases[] = {
      {{"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux", "12", "6.1.0"}, "Debian GNU/Linux 12 (bookworm)"},
      {{"  ", " Debian ", " 12 ", "6.1.0"}, "Debian 12"},
      {{std::nullopt, "Debian", std::nullopt, "6.1.0"}, "Debian 6.1.0"},
      // A blank version does not bring in the kernel: only an absent one does.
      {{std::nullopt, "Debian", " ", "6.1.0"}, "Debian"},
      {{std::nullopt, std::nullopt, "12", std::nullopt}, "12"},
      {{std::nullopt, "\t", std::nullopt, std::nullopt}, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_os(c.texts), c.text);
}

TEST(OsVersion, ReadsOsRelease) {
  // Comment lines are skipped, and both double and single quotes are stripped from values;
  // os-release text carries no kernel, so that part stays empty.
  const OsTexts t = parse_os_release(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian GNU/Linux'\nVERSION_ID=12\nID=debian\n");
  EXPECT_EQ(t.long_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(t.name, "Debian GNU/Linux");
  EXPECT_EQ(t.version, "12");
  EXPECT_EQ(t.kernel, std::nullopt);
  // On the host machine, the command only has to return a string.
  EXPECT_TRUE(testing::invoke("os_version", "null").value.is_string());
}

}  // namespace
}  // namespace velloran
