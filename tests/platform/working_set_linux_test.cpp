// Trimming the working set: the clean pages of a file only this process maps leave its
// memory, and pages it wrote keep what was written.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "helpers/test_support.hpp"
#include "platform/working_set.hpp"

namespace tavrisol::test {
namespace {

constexpr std::size_t kPages = 64;

// The resident size (KiB) of the mapping that starts at `start`, from /proc/self/smaps.
long resident_kib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream head;
  head << std::hex << reinterpret_cast<std::uintptr_t>(start) << '-';
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    if (line.rfind(head.str(), 0) == 0) {
      inside = true;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

class WorkingSet : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto file = dir_.path() / "mapped";
    std::string content(kPages * page_, '\0');
    for (std::size_t i = 0; i < kPages; ++i) content[i * page_] = static_cast<char>('a' + i % 26);
    write_file(file, content);
    fd_ = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    // A tmpfs file's pages live in memory only: without swap they have nowhere to go.
    struct statfs where {};
    ASSERT_EQ(fstatfs(fd_, &where), 0);
    if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the temporary folder is a tmpfs";
    // Written back, so that its pages are clean and can be dropped.
    ASSERT_EQ(fsync(fd_), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  char* map(int protection) {
    void* at = mmap(nullptr, kPages * page_, protection, MAP_PRIVATE, fd_, 0);
    EXPECT_NE(at, MAP_FAILED);
    return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }

  TempDir dir_;
  std::size_t page_ = 4096;
  int fd_ = -1;
};

TEST_F(WorkingSet, CleanFilePagesLeaveAndComeBackWhenRead) {
  char* at = map(PROT_READ);
  ASSERT_TRUE(at);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kPages; ++i) sum += static_cast<unsigned char>(at[i * page_]);
  ASSERT_EQ(resident_kib(at), static_cast<long>(kPages * page_ / 1024));

  EXPECT_GT(platform::trim_working_set(), 0);
  EXPECT_EQ(resident_kib(at), 0);
  unsigned again = 0;
  for (std::size_t i = 0; i < kPages; ++i) again += static_cast<unsigned char>(at[i * page_]);
  EXPECT_EQ(again, sum);
  munmap(at, kPages * page_);
}

TEST_F(WorkingSet, WrittenPagesKeepWhatWasWritten) {
  char* at = map(PROT_READ | PROT_WRITE);
  ASSERT_TRUE(at);
  for (std::size_t i = 0; i < kPages; i += 2) at[i * page_] = 'Z';
  platform::trim_working_set();
  for (std::size_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(at[i * page_], i % 2 == 0 ? 'Z' : static_cast<char>('a' + i % 26)) << "page " << i;
  }
  munmap(at, kPages * page_);
}

}  // namespace
}  // namespace tavrisol::test
