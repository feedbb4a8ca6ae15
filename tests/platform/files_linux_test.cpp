// The private files on Linux: the folders below the user's own are never reached through a
// link, neither created nor secured there; a write is on the disk before its name is (file
// flushed, renamed, folder flushed); a read never follows a link or waits on a FIFO.
#if defined(__linux__)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/test_support.hpp"
#include "platform/files.hpp"

namespace {

// The file-system calls of a write, in order, while `recording` is set. This program's own
// fsync and rename stand in for the C library's (calls go on to the kernel unchanged).
std::atomic<bool> recording{false};
std::mutex calls_mutex;
std::vector<std::string> calls;

std::string fd_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

void note(std::string call) {
  if (!recording) return;
  std::lock_guard guard(calls_mutex);
  calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  note("fsync " + fd_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  note(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace tavrisol {
namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(PrivateFilesLinux, AWriteIsFlushedBeforeAndAfterItsRename) {
  test::TempDir folder;
  const fs::path file = fs::canonical(folder.path()) / "1.json";
  recording = true;
  const auto written = platform::write_private_file(file, "{\"version\":1}\n");
  recording = false;
  ASSERT_TRUE(written) << written.error().text();
  std::vector<std::string> seen;
  {
    std::lock_guard guard(calls_mutex);
    seen = std::exchange(calls, {});
  }
  ASSERT_EQ(seen.size(), 3u) << testing::PrintToString(seen);
  // The temporary file is flushed, renamed over the file, and the folder flushed.
  const std::string temp = seen[0].substr(6);
  EXPECT_EQ(seen[0].rfind("fsync " + file.string() + ".", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1], "rename " + temp + " " + file.string());
  EXPECT_EQ(seen[2], "fsync " + file.parent_path().string());
  EXPECT_EQ(test::read_file(file), "{\"version\":1}\n");
}

TEST(PrivateFilesLinux, FoldersBelowTheUsersAreNeverReachedThroughALink) {
  test::TempDir root;
  const fs::path base = root.path() / "share";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside / "journal");
  fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(outside / "journal", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
  const auto open_mode = mode(outside);

  // Made anew, each folder below the base is its owner's alone; an existing one is made so.
  platform::create_private_folder(base / "app" / "journal", base);
  EXPECT_EQ(mode(base / "app"), fs::perms::owner_all);
  EXPECT_EQ(mode(base / "app" / "journal"), fs::perms::owner_all);
  fs::permissions(base / "app", open_mode);
  platform::create_private_folder(base / "app" / "xray", base);
  EXPECT_EQ(mode(base / "app"), fs::perms::owner_all);
  EXPECT_EQ(mode(base / "app" / "xray"), fs::perms::owner_all);

  // A link as the application's folder, and as the journal folder: nothing is created
  // through it and its target keeps its mode.
  const struct {
    const char* name;
    fs::path link, target, wanted;
  } links[] = {
      {"the application's folder", base / "linked", outside, base / "linked" / "journal"},
      {"the journal folder", base / "app" / "journal2", outside / "journal",
       base / "app" / "journal2"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    fs::create_directory_symlink(c.target, c.link);
    platform::create_private_folder(c.wanted, base);
    platform::create_private_folder(c.wanted / "deeper", base);
    EXPECT_EQ(mode(outside), open_mode);
    EXPECT_EQ(mode(outside / "journal"), open_mode);
    EXPECT_FALSE(fs::exists(outside / "journal" / "deeper"));
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
  // The base itself is the user's: a link there is followed.
  const fs::path linked_base = root.path() / "linked-share";
  fs::create_directory_symlink(outside, linked_base);
  platform::create_private_folder(linked_base / "app2", linked_base);
  EXPECT_EQ(mode(outside / "app2"), fs::perms::owner_all);
  EXPECT_EQ(mode(outside), open_mode);
}

TEST(PrivateFilesLinux, AReadTakesOnlyARegularFileWithinItsLimit) {
  test::TempDir folder;
  const fs::path dir = folder.path();
  test::write_file(dir / "good.json", "{}");
  test::write_file(dir / "big.json", std::string(101, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(dir / "good.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"fifo.json", "not a regular file"},   {"zero.json", "a symbolic link"},
      {"link.json", "a symbolic link"},      {"folder.json", "not a regular file"},
      {"big.json", "larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = platform::read_private_file(dir / c.name, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.error);
  }
  const auto good = platform::read_private_file(dir / "good.json", 100);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, "{}");
  EXPECT_EQ(*platform::read_private_file(dir / "big.json", 101), std::string(101, 'x'));
  EXPECT_FALSE(platform::read_private_file(dir / "absent.json", 100));
}

}  // namespace
}  // namespace tavrisol
#endif
