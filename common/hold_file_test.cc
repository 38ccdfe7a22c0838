/*
 * Tests the hold with a fake sleep that counts its calls and clears the path on the third, and
 * tests hold_file_holds against owners, links and missing paths.
 */
#include "common/hold_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int sleeps = 0;
std::string held_path;
// Both rmdir and unlink are tried because the path is a plain file in one case and a directory in
// the other; the call that does not match fails. Each held wait therefore ends after exactly three
// sleeps.
unsigned fake_sleep(unsigned) {
  if (++sleeps == 3) {
    rmdir(held_path.c_str());
    unlink(held_path.c_str());
  }
  return 0;
}

TEST(WaitWhileHeld, WaitsWhileAnythingOfOursExistsAtThePath) {
  char dir[] = "/tmp/holdtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  held_path = std::string(dir) + "/hold";

  sleeps = 0;
  common::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 0) << "no file: no wait";

  // The count is not reset here because the first wait left it at 0.
  FILE* f = fopen(held_path.c_str(), "w");
  fclose(f);
  common::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 3) << "plain file";

  sleeps = 0;
  mkdir(held_path.c_str(), 0700);
  common::wait_while_held(held_path.c_str(), fake_sleep);
  EXPECT_EQ(sleeps, 3) << "directory";
  rmdir(dir);
}

TEST(HoldFileHolds, OnlyForRootOrTheAgentsOwnUser) {
  char dir[] = "/tmp/holdtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/hold";
  const std::string link = std::string(dir) + "/link";
  fclose(fopen(file.c_str(), "w"));
  // The link points to the root-owned "/", but lstat reports the link's own owner, so another
  // user's link must not hold.
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  // As root, hand them to "nobody", so that they belong to someone else.
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  }
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  const uid_t owner = st.st_uid;
  // A nonzero owner keeps both the owner and owner + 1 from being root, so the file rows test
  // ownership alone.
  ASSERT_NE(owner, 0u);
  const uid_t other = owner + 1;
  struct Row {
    const char* name;
    std::string path;
    uid_t euid;
    bool want;
  };
  // "/" belongs to root, so it holds even for a foreign euid.
  const Row rows[] = {
      {"our own file", file, owner, true},
      {"someone else's file", file, other, false},
      {"someone else's link to a root directory", link, other, false},
      {"a root directory", "/", other, true},
      {"nothing there", file + ".missing", owner, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(common::hold_file_holds(r.path.c_str(), r.euid), r.want) << r.name;
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
