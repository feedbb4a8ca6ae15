// The Windows helper's machine: tun2socks and wintun.dll from the helper's own folder, the
// tools from the system folder, the filters through the Windows Filtering Platform, the
// journal as a file in the helper's state folder.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "helper/adapter_service.hpp"
#include "platform/firewall.hpp"
#include "platform/process.hpp"

namespace tavrisol::helper {

inline constexpr char kAdapterProgram[] = "tun2socks.exe";
inline constexpr char kAdapterDriver[] = "wintun.dll";

struct WindowsSystemOptions {
  std::filesystem::path program_dir;  // where tun2socks.exe and wintun.dll are
  std::filesystem::path state_dir;    // the journal's folder
  HANDLE adapter_ended = nullptr;     // an event set when the adapter program ends by itself
};

class WindowsSystem final : public AdapterSystem {
 public:
  explicit WindowsSystem(WindowsSystemOptions options);

  std::vector<std::string> resolve_ipv4(const std::string& host) override;
  Expected<Journal::Engine, std::string> start_adapter() override;
  void stop_adapter() override;
  std::string default_gateway() override;
  Expected<std::string, std::string> run(const CommandLine& line) override;
  Expected<void, std::string> apply_firewall(const platform::FirewallRules& rules) override;
  Expected<void, std::string> remove_firewall() override;
  Expected<void, std::string> write_journal(const AdapterJournal& journal) override;

  // How the adapter program ended, once it has.
  std::optional<std::string> adapter_exit_text();

  std::filesystem::path journal_path() const { return options_.state_dir / "journal.json"; }
  std::filesystem::path adapter_path() const { return options_.program_dir / kAdapterProgram; }

 private:
  WindowsSystemOptions options_;
  std::unique_ptr<platform::Firewall> firewall_;
  std::optional<platform::ChildProcess> adapter_;
};

// The Program Files folder (its known folder, not the environment's say).
Expected<std::filesystem::path, std::string> program_files_folder();

// Empty when `folder` is inside the Program Files folder (where only administrators may
// write), else why not.
std::string program_folder_problem(const std::filesystem::path& folder);

}  // namespace tavrisol::helper
