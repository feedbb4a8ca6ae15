// The adapter's counters from sysfs: /sys/class/net/Tavrisol/statistics/{rx,tx}_bytes.
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "../adapter_counters.hpp"
#include "../platform_services.hpp"

namespace tavrisol::platform {
namespace {

// Clears errno first because a failed stream open need not set it; a leftover value would
// otherwise be reported as the reason. With errno still 0, EIO stands in.
Expected<std::string, OsError> read_counter_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return unexpected(os_error(errno != 0 ? errno : EIO));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return unexpected(os_error(errno != 0 ? errno : EIO));
  // The kernel writes the number and a line feed; the caller parses the joined text.
  while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
  return content;
}

}  // namespace

// Joins the two counters as received|sent: files holding 1500 and 320 give "1500|320". The numbers
// stay text here and are not checked.
Expected<std::string, OsError> read_adapter_counters_in(
    const std::filesystem::path& class_net_dir) {
  const std::filesystem::path adapter = class_net_dir / std::string(kAdapterName);
  std::error_code error;
  if (!std::filesystem::exists(adapter, error)) {
    // A false result means either that the adapter is absent or that the lookup failed; only a
    // real failure is an error, and an absent adapter counts as no traffic.
    if (error && error != std::errc::no_such_file_or_directory) {
      return unexpected(os_error(error.value()));
    }
    return std::string("0|0");
  }
  // The two files are read one after the other, so the pair is not a single snapshot.
  auto received = read_counter_file(adapter / "statistics" / "rx_bytes");
  if (!received) return unexpected(received.error());
  auto sent = read_counter_file(adapter / "statistics" / "tx_bytes");
  if (!sent) return unexpected(sent.error());
  return *received + "|" + *sent;
}

namespace {

class LinuxAdapterCounters final : public AdapterCounters {
 public:
  Expected<std::string, OsError> read() override {
    return read_adapter_counters_in("/sys/class/net");
  }
};

}  // namespace

std::unique_ptr<AdapterCounters> make_adapter_counters() {
  return std::make_unique<LinuxAdapterCounters>();
}

}  // namespace tavrisol::platform
