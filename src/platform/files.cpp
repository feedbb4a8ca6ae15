// The private files of every OS, on the per-OS functions of files.hpp.
#include "files.hpp"

#include "paths.hpp"
#include "platform_services.hpp"

namespace tavrisol::platform {
namespace {

class SystemFiles final : public PrivateFiles {
 public:
  Expected<void, OsError> write(const std::filesystem::path& path,
                                std::string_view bytes) override {
    return write_private_file(path, bytes);
  }
  Expected<std::string, OsError> read(const std::filesystem::path& path,
                                      std::size_t limit) override {
    return read_private_file(path, limit);
  }
  // The user's data folder (the parent of the application's own) is the user's; the
  // folders from the application's own down are ours. Elsewhere only the last one is.
  void create_folder(const std::filesystem::path& path) override {
    std::filesystem::path base = path.parent_path();
    if (const auto own = user_data_dir(kAppIdentifier)) {
      const auto inside = path.lexically_normal().lexically_relative(own->lexically_normal());
      if (!inside.empty() && *inside.begin() != "..") base = own->parent_path();
    }
    create_private_folder(path, base);
  }
};

}  // namespace

std::unique_ptr<PrivateFiles> make_private_files() { return std::make_unique<SystemFiles>(); }

}  // namespace tavrisol::platform
