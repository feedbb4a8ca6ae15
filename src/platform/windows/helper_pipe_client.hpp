// The app's side of the Windows helper service: its verbs over the service's named pipe.
// Before anything is sent, the pipe's server process must be the service's own process (as
// the service manager reports it), so a program that took the pipe's name first is never
// told a configuration.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../expected.hpp"

namespace tavrisol::platform {

inline constexpr wchar_t kHelperPipeName[] = L"\\\\.\\pipe\\app.tavrisol.vpn.helper";
inline constexpr wchar_t kHelperServiceName[] = L"TavrisolHelper";

inline constexpr char kHelperNotInstalledText[] = "The helper service is not installed";
inline constexpr char kHelperNotRunningText[] = "The helper service is not running";
inline constexpr char kHelperImpostorText[] =
    "The helper's pipe is served by another process than the helper service";

// The helper's verbs as the app calls them; each gives the answer's value or its error text.
class HelperVerbs {
 public:
  virtual ~HelperVerbs() = default;
  virtual Expected<nlohmann::json, std::string> call(std::string_view verb,
                                                     const nlohmann::json& args) = 0;
  // Ends the connection (the next call opens a new one).
  virtual void close() = 0;

  Expected<nlohmann::json, std::string> hello() { return call("hello", nlohmann::json::object()); }
  Expected<nlohmann::json, std::string> state() { return call("state", nlohmann::json::object()); }
  Expected<nlohmann::json, std::string> connect(const std::string& config_json, bool kill_switch) {
    return call("connect", {{"config_json", config_json}, {"kill_switch", kill_switch}});
  }
  Expected<nlohmann::json, std::string> disconnect() {
    return call("disconnect", nlohmann::json::object());
  }
  Expected<nlohmann::json, std::string> kill_switch(bool enabled) {
    return call("kill_switch", {{"enabled", enabled}});
  }
};

// The process id of the running helper service, or why there is none.
Expected<std::uint32_t, std::string> helper_service_process_id();

struct HelperPipeClientOptions {
  std::wstring pipe = kHelperPipeName;
  // Which process must serve the pipe.
  std::function<Expected<std::uint32_t, std::string>()> expected_server = helper_service_process_id;
  // The longest a call waits for its answer (a connect waits for the adapter).
  DWORD answer_limit_ms = 30000;
};

class HelperPipeClient final : public HelperVerbs {
 public:
  explicit HelperPipeClient(HelperPipeClientOptions options = {}) : options_(std::move(options)) {}
  ~HelperPipeClient() override { close(); }
  HelperPipeClient(const HelperPipeClient&) = delete;
  HelperPipeClient& operator=(const HelperPipeClient&) = delete;

  Expected<nlohmann::json, std::string> call(std::string_view verb,
                                             const nlohmann::json& args) override;
  void close() override;

 private:
  Expected<void, std::string> open();
  Expected<std::string, std::string> exchange(const std::string& line);

  HelperPipeClientOptions options_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::string pending_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tavrisol::platform
