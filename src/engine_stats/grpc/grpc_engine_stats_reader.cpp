// The engine reader over gRPC (Debian's libgrpc++). v2ray and Xray publish the same
// StatsService under different package names; the first query tries v2ray's path, then
// Xray's when the engine does not know it, and the reader keeps to the one that answered.
#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "engine_stats/engine_stats_reader.hpp"
#include "stats_command.grpc.pb.h"
#include "xray_stats_command.grpc.pb.h"

namespace tavrisol::engine_stats {

namespace {

namespace command = v2ray::core::app::stats::command;

enum class Service { unknown, v2ray, xray };

std::shared_ptr<grpc::Channel> loopback_channel(std::uint16_t port) {
  grpc::ChannelArguments args;
  // A proxy named in the environment must not carry a loopback call (in proxy mode it
  // would be the engine itself).
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The engine may still be starting, or be replaced by a reconnect: retry the connection
  // soon rather than after gRPC's default backoff of up to two minutes. (The minimum
  // reconnect backoff is also the time a connection attempt gets; it keeps its default.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Never share a connection (and its backoff state) with another reader of the same port.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A literal address: no name resolution.
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

std::string status_text(const grpc::Status& status) {
  return "engine statistics: " + std::to_string(static_cast<int>(status.error_code())) + " " +
         status.error_message();
}

class GrpcEngineStatsReader final : public EngineStatsReader {
 public:
  GrpcEngineStatsReader(std::uint16_t port, std::chrono::milliseconds limit)
      : channel_(loopback_channel(port)),
        v2ray_(command::StatsService::NewStub(channel_)),
        xray_(xray::app::stats::command::StatsService::NewStub(channel_)),
        limit_(limit) {}

  Expected<std::vector<StatCounter>, std::string> query(std::string_view pattern) override {
    command::QueryStatsRequest request;
    request.set_pattern(std::string(pattern));
    request.set_reset(false);
    command::QueryStatsResponse response;

    grpc::Status status;
    const Service known = service_.load();
    if (known != Service::xray) {
      status = call(Service::v2ray, request, response);
      if (status.ok()) {
        service_ = Service::v2ray;
      } else if (known == Service::unknown &&
                 status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        status = call(Service::xray, request, response);
        if (status.ok()) service_ = Service::xray;
      }
    } else {
      status = call(Service::xray, request, response);
    }
    if (!status.ok()) return unexpected(status_text(status));

    std::vector<StatCounter> counters;
    counters.reserve(static_cast<size_t>(response.stat_size()));
    for (const auto& stat : response.stat()) counters.push_back({stat.name(), stat.value()});
    return counters;
  }

 private:
  grpc::Status call(Service service, const command::QueryStatsRequest& request,
                    command::QueryStatsResponse& response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + limit_);
    // Waiting for the connection is what drives it: a call that failed at once while a
    // reconnect was under way would leave that reconnect to gRPC's backup poller, which
    // looks only every five seconds.
    context.set_wait_for_ready(true);
    return service == Service::v2ray ? v2ray_->QueryStats(&context, request, &response)
                                     : xray_->QueryStats(&context, request, &response);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<command::StatsService::Stub> v2ray_;
  std::unique_ptr<xray::app::stats::command::StatsService::Stub> xray_;
  std::chrono::milliseconds limit_;
  std::atomic<Service> service_{Service::unknown};
};

}  // namespace

bool reader_available() { return true; }

std::unique_ptr<EngineStatsReader> make_reader(std::uint16_t port,
                                               std::chrono::milliseconds limit) {
  return std::make_unique<GrpcEngineStatsReader>(port, limit);
}

}  // namespace tavrisol::engine_stats
