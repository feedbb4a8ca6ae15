#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "../files.hpp"
#include "unique_fd.hpp"

namespace tavrisol::platform {

namespace {

// Flushes the folder that holds `path`, so a rename into it survives a power cut.
Expected<void, OsError> sync_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected(last_os_error());
  if (::fsync(dir.get()) != 0) return unexpected(last_os_error());
  return {};
}

}  // namespace

Expected<void, OsError> write_private_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp creates the file with mode 0600.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(last_os_error());

  auto fail = [&](OsError error) -> Expected<void, OsError> {
    ::unlink(temp.c_str());
    return unexpected(std::move(error));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    OsError error = last_os_error();
    ::close(fd);
    return fail(error);
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      OsError error = last_os_error();
      ::close(fd);
      return fail(error);
    }
    written += static_cast<size_t>(n);
  }
  // The content is on the disk before the name points at it: otherwise a power cut can
  // leave the new name on an empty file.
  if (::fsync(fd) != 0) {
    OsError error = last_os_error();
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(last_os_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error());
  return sync_folder_of(path);
}

Expected<void, OsError> append_private_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // A link put in the file's place is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return unexpected(last_os_error());
  Expected<void, OsError> outcome;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) outcome = unexpected(last_os_error());
  for (size_t written = 0; outcome && written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = unexpected(last_os_error());
    } else {
      written += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && outcome) outcome = unexpected(last_os_error());
  return outcome;
}

Expected<std::string, OsError> read_private_file(const std::filesystem::path& path,
                                                 std::size_t limit) {
  // Not blocking: a FIFO opens at once (and is then refused) instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return unexpected(text_error("a symbolic link"));
    return unexpected(last_os_error());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(last_os_error());
  if (!S_ISREG(info.st_mode)) return unexpected(text_error("not a regular file"));
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return unexpected(text_error(too_large));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    if (n == 0) return text;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > limit) return unexpected(text_error(too_large));
    text.append(buffer, static_cast<size_t>(n));
  }
}

void create_private_folder(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  const std::filesystem::path relative =
      path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || relative == ".") return;
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : relative) {
    if (!dir || part == "..") return;
    if (::mkdirat(dir.get(), part.c_str(), S_IRWXU) != 0 && errno != EEXIST) return;
    // Opened without following a link; the mode is changed on what was opened, so it is
    // never a link's target.
    UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) (void)::fchmod(next.get(), S_IRWXU);
    dir = std::move(next);
  }
}

}  // namespace tavrisol::platform
