#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "../files.hpp"

namespace tavrisol::platform {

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
  if (::close(fd) != 0) return fail(last_os_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error());
  return {};
}

void create_private_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
}

}  // namespace tavrisol::platform
