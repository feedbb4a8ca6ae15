// The helper's machine on Linux: the engine started through setpriv as the engine user with
// CAP_NET_ADMIN as its only capability, our nftables table through nft, the policy routing
// through ip, the journal as a root-only file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "helper/helper_service.hpp"
#include "platform/process.hpp"

namespace tavrisol::helper {

struct LinuxSystemOptions {
  std::filesystem::path state_dir;
  std::uint32_t engine_uid = 0;
  std::uint32_t engine_gid = 0;
  // The engine chosen by whoever started the helper (TAVRISOL_HELPER_ENGINE); empty: the
  // first of the package's, /usr/local/bin/xray and /usr/bin/xray, looked for at each
  // connect (see find_helper_engine).
  std::filesystem::path engine_program;
  // Called on a thread of the platform's when the engine ends by itself.
  std::function<void()> engine_ended;
  // The package's resources folder: its engine and data files.
  std::filesystem::path resources_dir;
  // This boot's id, written into the journal (empty: unknown).
  std::string boot_id;
};

class LinuxSystem final : public HelperSystem {
 public:
  explicit LinuxSystem(LinuxSystemOptions options) : options_(std::move(options)) {}

  Expected<std::uint16_t, std::string> free_port() override;
  std::vector<std::string> resolve(const std::string& host) override;
  Expected<Journal::Engine, std::string> start_engine(
      const std::string& config, const std::vector<std::uint16_t>& ports) override;
  void stop_engine() override;
  Expected<void, std::string> apply_rules(const std::string& nft_script) override;
  Expected<void, std::string> remove_rules() override;
  Expected<void, std::string> write_journal(const Journal& journal) override;
  std::uint32_t engine_uid() const override { return options_.engine_uid; }

  // How the engine ended, once it has: "XRay exited with code: ...".
  std::optional<std::string> engine_exit_text();

  std::filesystem::path journal_path() const { return options_.state_dir / "journal.json"; }
  const std::string& boot_id() const { return options_.boot_id; }

 private:
  void remove_routes();

  LinuxSystemOptions options_;
  std::optional<platform::ChildProcess> engine_;
};

// Empty when `program` and every folder above it belong to root and nobody else may write
// them (a folder with the sticky bit, such as /tmp, may be writable by others); else why not.
std::string root_owned_problem(const std::filesystem::path& program);

// The running system's boot id (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string current_boot_id();

// The exit text of a child that ended by itself.
std::string exit_text(std::string_view label, const platform::ExitStatus& status);

}  // namespace tavrisol::helper
