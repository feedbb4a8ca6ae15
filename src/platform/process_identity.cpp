// The process table of every OS, on the per-OS functions of process_identity.hpp.
#include "process_identity.hpp"
#include "platform_services.hpp"

namespace tavrisol::platform {
namespace {

class SystemProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessIdentity> identify(std::int64_t pid) override {
    return process_identity(pid);
  }
  ProcessIdentity own_identity() override { return own_process_identity(); }
  Expected<EndOutcome, OsError> end_if_same(
      std::int64_t pid, std::uint64_t start_time,
      const std::vector<std::filesystem::path>& programs) override {
    // A killed process is gone within milliseconds; a stuck one is reported, not waited on.
    return end_process_if_same(pid, start_time, programs, std::chrono::seconds(5));
  }
};

}  // namespace

std::unique_ptr<ProcessTable> make_process_table() {
  return std::make_unique<SystemProcessTable>();
}

}  // namespace tavrisol::platform
