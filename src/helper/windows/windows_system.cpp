/*
 * Carries out on Windows what the adapter logic asks for: it runs tun2socks, waits for its network
 * device, calls system tools, applies the firewall and keeps the journal on disk. The running
 * child is held in adapter_, which start_adapter fills and stop_adapter or a noticed exit clears.
 * Nothing here locks, so callers on several threads must take turns. The journal written here is
 * what a later start or the uninstall reads to undo leftovers.
 */
#include "windows_system.hpp"

#include <winsock2.h>
#include <shlobj.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "core/firewall_plan.hpp"
#include "core/tunnel_children.hpp"
#include "platform/files.hpp"
#include "platform/platform_services.hpp"
#include "platform/process_identity.hpp"
#include "platform/windows/wide_text.hpp"

namespace tavrisol::helper {

namespace fs = std::filesystem;

namespace {

constexpr auto kAdapterWait = std::chrono::seconds(10);
const std::vector<std::string> kAdapterArgs = {"-device", "tun://" + std::string(kAdapterName),
                                               "-proxy", "socks5://127.0.0.1:10808"};

// The status is that of the entry itself, so a symbolic link is refused even if it points to a
// file.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// `inner` as a path inside `outer`, compared without regard to case, after both are made
// absolute and normal ("..", ".", repeated separators).
bool inside(const fs::path& inner, const fs::path& outer) {
  std::wstring a = fs::absolute(inner).lexically_normal().native();
  std::wstring b = fs::absolute(outer).lexically_normal().native();
  while (!b.empty() && (b.back() == L'\\' || b.back() == L'/')) b.pop_back();
  if (b.empty() || a.size() <= b.size()) return false;
  if (a[b.size()] != L'\\' && a[b.size()] != L'/') return false;
  return CompareStringOrdinal(a.data(), static_cast<int>(b.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Expected<fs::path, std::string> program_files_folder() {
  wchar_t* known = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &known))) {
    // The shell requires the pointer to be freed on failure as well; freeing null does nothing.
    CoTaskMemFree(known);
    return unexpected(std::string("the Program Files folder is not known"));
  }
  fs::path folder(known);
  CoTaskMemFree(known);
  return folder;
}

// Returns an empty text when the folder is acceptable, otherwise the message to log. An unknown
// Program Files folder counts as a problem.
std::string program_folder_problem(const fs::path& folder) {
  const auto program_files = program_files_folder();
  if (!program_files) return program_files.error();
  if (inside(folder, *program_files)) return {};
  return "the helper runs only from a folder inside " + platform::narrow(program_files->native()) +
         ", not from " + platform::narrow(folder.native());
}

WindowsSystem::WindowsSystem(WindowsSystemOptions options)
    : options_(std::move(options)), firewall_(platform::make_system_firewall()) {}

// Gives an empty list for an IPv6 literal and for a name that cannot be resolved, so callers
// cannot tell the two apart.
std::vector<std::string> WindowsSystem::resolve_ipv4(const std::string& host) {
  if (auto literal = parse_ip_literal(host)) {
    if (literal->family == IpAddress::Family::v4) return {literal->text()};
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    // The hints ask for AF_INET only, which is what makes this cast valid.
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.push_back(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

// Returns once the network device is present, with the identity that the journal needs to
// recognise this process later. An adapter from an earlier call is let go first.
Expected<Journal::Engine, std::string> WindowsSystem::start_adapter() {
  stop_adapter();
  const fs::path program = adapter_path();
  if (!is_file(program)) return unexpected(std::string("tun2socks not found"));
  // tun2socks loads the driver's library from its own folder.
  if (!is_file(options_.program_dir / kAdapterDriver))
    return unexpected(std::string("wintun.dll not found"));
  auto child = platform::start_hidden_process(program, kAdapterArgs, {}, options_.program_dir);
  if (!child) return unexpected("tun2socks failed to start: " + child.error().text());
  const auto identity = platform::process_identity(child->id());
  Journal::Engine engine{
      child->id(), identity ? identity->start_time : 0, platform::narrow(program.native()), {}};
  // From here the object owns the child, so the exit check and stop_adapter below work on it.
  adapter_ = std::move(*child);
  // The callback captures the event handle by value and not this object. The accept loop wakes on
  // the event and asks adapter_exit_text for the reason.
  if (HANDLE event = options_.adapter_ended) (void)adapter_->watch([event] { SetEvent(event); });
  const auto deadline = std::chrono::steady_clock::now() + kAdapterWait;
  const auto devices = platform::make_network_devices();
  while (!devices->present(kAdapterName)) {
    // A child that ends early is reported at once with its exit text, without waiting out the 10
    // s.
    if (auto why = adapter_exit_text()) return unexpected(*why);
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_adapter();
      return unexpected("adapter " + std::string(kAdapterName) + " not found");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return engine;
}

// Reports an exit once: the child is dropped with it, so the next call returns nothing. A failed
// check also gives a text but keeps the child.
std::optional<std::string> WindowsSystem::adapter_exit_text() {
  if (!adapter_) return std::nullopt;
  auto ended = adapter_->try_wait();
  if (!ended) return "Failed to check tun2socks: " + ended.error().text();
  if (!*ended) return std::nullopt;
  const std::string why = exit_text("tun2socks", **ended);
  adapter_.reset();
  return why;
}

void WindowsSystem::stop_adapter() { adapter_.reset(); }

std::string WindowsSystem::default_gateway() {
  auto gateway = platform::make_gateway_reader()->read();
  return gateway ? *gateway : std::string();
}

Expected<std::string, std::string> WindowsSystem::run(const CommandLine& line) {
  // Only the system folder's tools: a bare name, never a path.
  if (line.empty() || fs::path(line.front()).has_parent_path())
    return unexpected(std::string("not a system tool"));
  auto output = platform::run_hidden_command(line.front(), {line.begin() + 1, line.end()});
  if (!output) return unexpected(line.front() + ": " + output.error().text());
  return std::move(output->stdout_bytes);
}

Expected<void, std::string> WindowsSystem::apply_firewall(const platform::FirewallRules& rules) {
  return platform::as_text(firewall_->apply(rules));
}

Expected<void, std::string> WindowsSystem::remove_firewall() {
  return platform::as_text(firewall_->remove());
}

Expected<void, std::string> WindowsSystem::write_journal(const AdapterJournal& journal) {
  // An empty journal is stored as no file at all, which repair_at_start takes as nothing to
  // repair. Removing a file that is not there is no error.
  if (journal.empty()) {
    std::error_code error;
    fs::remove(journal_path(), error);
    if (error) return unexpected("cannot remove the journal: " + error.message());
    return {};
  }
  auto written = platform::write_private_file(journal_path(), adapter_journal_json(journal).dump());
  if (!written) return unexpected("cannot write the journal: " + written.error().text());
  return {};
}

}  // namespace tavrisol::helper
