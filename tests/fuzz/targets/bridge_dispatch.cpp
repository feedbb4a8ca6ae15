// The page's messages through the whole command path, on the fake platform: the shell's
// Bridge checks and parses each message, the command table routes it, its argument checks
// run, and the tunnel manager does the work against a FakeSystem (no child, tool, proxy
// switch or firewall of this machine is touched; the latency probe and the server lookup
// are stand-ins that stay off the network).
//
// Input: one byte of platform outcomes (see Scenario), then the messages, cut at NUL bytes.
// All messages are handed to the bridge at once, as the page may send them; a piece of the
// single byte 0x01 ends the running engine by itself instead, as a crash would.
//
// Checked: every request is answered exactly once, with its own id, as one JSON object of
// {"ok": true, "value": ...} or {"ok": false, "error": "<non-empty text>"}; an unknown
// command gets the unknown-command text; none is the bridge's answer for a request the
// command surface dropped; nothing is answered after the core is released;
// no child of the fake is left running once the core is released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "bridge_protocol.hpp"
#include "core_service.hpp"
#include "fuzz/fuzz_support.hpp"
#include "helpers/fake_platform.hpp"
#include "helpers/test_support.hpp"
#include "latency_probe.hpp"
#include "routing_plan.hpp"
#include "server_lookup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrisol;
using namespace std::chrono_literals;

constexpr char kAppPage[] = "app://localhost/index.html";
constexpr std::size_t kMaxMessages = 24;
// Far beyond what a sequence of the fake's calls takes (and within libFuzzer's -timeout of
// scripts/fuzz.sh); reaching it is a finding.
constexpr auto kAnswerLimit = 8s;

// The first byte of the input: how the fake platform answers.
enum Scenario : std::uint8_t {
  with_adapter = 1 << 0,        // the adapter program is there: full-system mode is tried
  proxy_fails = 1 << 1,         // the system proxy switch refuses
  write_fails = 1 << 2,         // the engine's configuration cannot be written
  no_network_rights = 1 << 3,   // the rights check for full-system mode fails
  no_firewall_rights = 1 << 4,  // the firewall refuses its rules
  engine_exits = 1 << 5,        // the engine has ended by the time the connect looks
  routes_in_place = 1 << 6,     // the route table lists what a set-up for 203.0.113.5 adds
  autostart_fails = 1 << 7,
};

// Two program folders, one with the adapter program; both with the engine.
struct Folders {
  test::TempDir root;
  fs::path plain = root.path() / "plain";
  fs::path full = root.path() / "full";
  fs::path data = root.path() / "data";
  Folders() {
    for (const auto& app : {plain, full}) {
      fs::create_directories(app / "resources");
      test::write_file(app / "resources" / "xray", "");
    }
    test::write_file(full / "resources" / "tun2socks", "");
  }
};

const Folders& folders() {
  static const Folders instance;
  return instance;
}

std::string command_text(const CommandLine& line) {
  std::string text;
  for (const auto& word : line) text += (text.empty() ? "" : " ") + word;
  return text;
}

platform::CommandOutput output(std::string stdout_bytes, int code = 0) {
  return platform::CommandOutput{std::move(stdout_bytes), "", {code, 0}};
}

void script(test::FakeSystem& fake, std::uint8_t scenario) {
  fake.script_tool("powershell", output("192.0.2.1\r\n"));
  fake.script_command(command_text(windows_routing::adapter_query()), output("Tavrisol\r\n"));
  if (scenario & routes_in_place) {
    fake.script_command(command_text(windows_routing::route_query()),
                        output("0.0.0.0/0 192.0.2.1\r\n0.0.0.0/1 10.0.85.1\r\n"
                               "128.0.0.0/1 10.0.85.1\r\n203.0.113.5/32 192.0.2.1\r\n"));
  }
  if (scenario & proxy_fails) {
    fake.script_proxy(unexpected(std::string("Failed to enable proxy: refused")),
                      unexpected(std::string("Failed to disable proxy: refused")));
  }
  if (scenario & write_fails) fake.script_write_failure(platform::OsError{28, "No space left"});
  if (scenario & no_network_rights) fake.script_rights(unexpected(std::string("no rights")));
  if (scenario & no_firewall_rights) fake.script_firewall_rights(false);
  if (scenario & engine_exits) {
    fake.script_child("xray", test::FakeChildScript{std::nullopt, platform::ExitStatus{1, 0}});
  }
  if (scenario & autostart_fails) fake.script_autostart_failure("Access is denied");
  fake.script_counters(std::string("1024|2048"));
}

// The latency probe without a network: the outcome follows from the target alone.
asio::awaitable<ProbeOutcome> stand_in_probe(std::string host, std::uint16_t port,
                                             std::chrono::milliseconds) {
  if (host.empty() || port == 0) {
    co_return ProbeOutcome{ProbeOutcome::Kind::failed, {}, "Connection refused (os error 111)"};
  }
  if (port % 7 == 0) co_return ProbeOutcome{ProbeOutcome::Kind::timed_out, {}, {}};
  co_return ProbeOutcome{ProbeOutcome::Kind::connected, std::chrono::milliseconds(host.size()), {}};
}

// A literal IPv4 address stands for itself, "localhost" is loopback; no other name resolves.
asio::awaitable<Expected<ServerAddresses, std::string>> stand_in_lookup(std::string host,
                                                                        std::chrono::milliseconds) {
  if (host == "localhost") co_return ServerAddresses{{"127.0.0.1"}, {"::1"}};
  if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
    co_return ServerAddresses{{host}, {}};
  }
  co_return unexpected(std::string("Name or service not known"));
}

// The engine's counters reader: it never reaches an engine.
class AbsentEngineApi final : public engine_stats::EngineStatsReader {
 public:
  Expected<std::vector<engine_stats::StatCounter>, std::string> query(std::string_view) override {
    return unexpected(std::string("Connection refused"));
  }
};

std::unique_ptr<CoreService> start_core(std::shared_ptr<test::FakeSystem> fake,
                                        std::uint8_t scenario) {
  auto services =
      fake->services(scenario & with_adapter ? folders().full : folders().plain, folders().data);
  // The core's own full-system mode (Windows), under these file names.
  services.components = {"xray", "tun2socks", std::nullopt};
  // No real waits: the fake's children are there at once.
  TunnelTimings timings;
  timings.engine_start_wait = 0ms;
  timings.adapter_start_wait = 0ms;
  timings.stats_probe_limit = 50ms;
  timings.ping_limit = 50ms;
  timings.engine_stats_limit = 50ms;
  timings.server_lookup_limit = 50ms;
  auto core =
      test::make_core(std::make_shared<platform::PlatformServices>(std::move(services)), timings);
  TunnelManager& manager = *test::manager_of(*core);
  manager.latency_probe = stand_in_probe;
  manager.server_lookup = stand_in_lookup;
  manager.engine_stats_reader = [](std::uint16_t, std::chrono::milliseconds) {
    return std::unique_ptr<engine_stats::EngineStatsReader>(std::make_unique<AbsentEngineApi>());
  };
  return core;
}

// The replies of one input, by request.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> texts;
  std::size_t answered = 0;
  bool closed = false;  // the core is gone: a reply now is a finding
};

void check_reply(const std::string& message, const std::string& text) {
  const shell::BridgeRequest request = shell::parse_bridge_request(message);
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.contains("id") && reply.contains("ok"));
  FUZZ_CHECK(reply["id"] == request.id);
  FUZZ_CHECK(reply["ok"].is_boolean());
  if (reply["ok"].get<bool>()) {
    FUZZ_CHECK(reply.contains("value") && !reply.contains("error"));
    FUZZ_CHECK(request.kind != shell::BridgeRequest::Kind::malformed);
    return;
  }
  FUZZ_CHECK(reply["error"].is_string() && !reply["error"].get<std::string>().empty());
  // The bridge's own answer for a request whose every handle was released unanswered: the
  // command surface lost it.
  FUZZ_CHECK(reply["error"] != shell::kDroppedRequestText);
  if (request.kind == shell::BridgeRequest::Kind::invoke && !is_command_name(request.command)) {
    FUZZ_CHECK(reply["error"] == no_such_command_text(request.command));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t scenario = data[0];
  const auto pieces = fuzz::split_input(fuzz::as_text(data + 1, size - 1), kMaxMessages);

  auto fake = std::make_shared<test::FakeSystem>();
  script(*fake, scenario);
  auto core = start_core(fake, scenario);

  shell::BridgeHandlers handlers;
  handlers.invoke = [&core](std::string command, nlohmann::json args, AnswerCallback answer) {
    core->commands().dispatch(command, std::move(args), std::move(answer));
  };
  handlers.open_url = [](const std::string&) -> Expected<void, std::string> { return {}; };
  const shell::Bridge bridge(std::move(handlers));

  auto replies = std::make_shared<Replies>();
  std::vector<std::string> messages;
  for (const auto piece : pieces) {
    if (piece == "\x01") {
      (void)fake->end_child("xray", platform::ExitStatus{std::nullopt, 9});
      continue;
    }
    if (piece.empty()) continue;
    const std::size_t index = messages.size();
    messages.emplace_back(piece);
    {
      std::lock_guard guard(replies->mutex);
      replies->texts.emplace_back();
    }
    bridge.handle(kAppPage, piece, [replies, index](std::string text) {
      std::lock_guard guard(replies->mutex);
      FUZZ_CHECK(!replies->closed);
      auto& slot = replies->texts[index];
      slot.push_back(std::move(text));
      FUZZ_CHECK(slot.size() == 1);
      ++replies->answered;
      replies->changed.notify_all();
    });
  }

  {
    std::unique_lock guard(replies->mutex);
    const bool all = replies->changed.wait_for(
        guard, kAnswerLimit, [&] { return replies->answered == messages.size(); });
    if (!all) {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (replies->texts[i].empty()) {
          std::fprintf(stderr, "no answer to: %s\n", messages[i].c_str());
        }
      }
    }
    FUZZ_CHECK(all);
  }
  // Releasing the core stops the runtime and ends the children the manager holds.
  core.reset();
  {
    std::lock_guard guard(replies->mutex);
    replies->closed = true;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      FUZZ_CHECK(replies->texts[i].size() == 1);
      check_reply(messages[i], replies->texts[i].front());
    }
  }
  FUZZ_CHECK(fake->running().empty());
  return 0;
}
