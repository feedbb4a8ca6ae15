/*
 * Gives tests temporary folders and environment values that are undone on destruction, a core
 * built on real or supplied services, and polling. system_platform starts from the real services
 * and replaces those that would touch the user's folders or firewall; make_core then starts a core
 * on whatever platform it is handed. manager_of goes through the core's runtime, so that runtime
 * must be running and not blocked by the caller.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavrisol::test {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("tavrisol-test-" + std::to_string(random()));
    std::error_code error;
    // A name already taken gives false without an exception, as does a real error, so both lead to
    // another random name, up to 100 times.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::filesystem::path& process_settings_home() {
  static const TempDir folder;
  return folder.path();
}

// The old value is copied before set runs, since the pointer from getenv may not survive a change.
// An absent variable leaves previous_ empty, so the destructor unsets it again.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set(value);
}

void ScopedEnv::set(const std::optional<std::string>& value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so here set to empty and unset come out the
  // same.
  _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
#endif
}

ScopedEnv::~ScopedEnv() { set(previous_); }

namespace {

// The tests that run the real tools on this machine must not change its firewall: that
// is tested in network namespaces of its own. This one has the rights and holds nothing.
class InertFirewall final : public platform::Firewall {
 public:
  bool has_rights() const override { return true; }
  Expected<void, platform::OsError> apply(const platform::FirewallRules&) override { return {}; }
  Expected<void, platform::OsError> remove() override { return {}; }
};

}  // namespace

std::shared_ptr<platform::PlatformServices> system_platform(
    std::optional<std::filesystem::path> app_dir, std::optional<std::filesystem::path> data_dir) {
  auto services = std::make_shared<platform::PlatformServices>(platform::make_platform_services());
  services->paths =
      std::make_unique<platform::FixedAppPaths>(std::move(app_dir), std::move(data_dir));
  services->firewall = std::make_unique<InertFirewall>();
  // These tests drive the adapter program and the routes with this machine's tools; the
  // helper's full-system mode has tests of its own (tests/helper).
  services->full_system.reset();
  return services;
}

std::unique_ptr<CoreService> make_core(std::shared_ptr<platform::PlatformServices> platform,
                                       std::optional<TunnelTimings> timings,
                                       SystemEngineLocations engine_locations) {
  CoreOptions options;
  options.source_dir.clear();
  // An engine installed on this machine is not the test's.
  options.engine_locations = std::move(engine_locations);
  options.timings = timings;
  auto core = CoreService::create(std::move(platform), std::move(options));
  if (!core) throw std::runtime_error("the core did not start: " + core.error());
  return std::move(*core);
}

TunnelManager* manager_of(CoreService& core) {
  // The state is passed as a parameter, not captured, so the coroutine's own frame keeps it across
  // the suspension. The lock is released when the coroutine ends; the pointer returned is no
  // longer guarded by it.
  return run_sync(core.runtime(), [](ManagedState state) -> asio::awaitable<TunnelManager*> {
    co_return (*co_await state->lock()).get();
  }(core.state()));
}

LatencyProbe loopback_only_probe() {
  return [](std::string host, std::uint16_t port,
            std::chrono::milliseconds limit) -> asio::awaitable<ProbeOutcome> {
    if (host.starts_with("127.") || host == "::1" || host == "localhost") {
      co_return co_await probe_tcp_connect(std::move(host), port, limit);
    }
    co_return ProbeOutcome{ProbeOutcome::Kind::failed, {}, "not probed in tests"};
  };
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // The last check catches a condition that came true during the final sleep. Even a limit of
    // zero therefore tests it at least once, and twice if the first test fails.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrisol::test
