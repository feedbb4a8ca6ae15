// The gateway query's output, as the adapter's routing (Windows) reads it, and the routing
// plans built from the server address and the gateway found.
#include "fuzz/fuzz_support.hpp"
#include "routing_plan.hpp"

using namespace tavrisol;

namespace {

// The plans keep their shape whatever the texts hold: each text is one argument and can
// never add, remove or split one.
void check_shape(const RoutingPlans& plans, std::string_view server, std::string_view gateway) {
  const auto up = plans.set_up(server, gateway);
  const auto up_reference = plans.set_up(server.empty() ? "" : "192.0.2.1", "192.0.2.254");
  FUZZ_CHECK(up.size() == up_reference.size());
  for (std::size_t i = 0; i < up.size(); ++i) FUZZ_CHECK(up[i].size() == up_reference[i].size());
  const auto down = plans.tear_down(server);
  const auto down_reference = plans.tear_down(server.empty() ? "" : "192.0.2.1");
  FUZZ_CHECK(down.size() == down_reference.size());
  for (std::size_t i = 0; i < down.size(); ++i) {
    FUZZ_CHECK(down[i].size() == down_reference[i].size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::as_text(data, size);

  // The output as UTF-8, trimmed.
  const std::string windows_gateway = windows_routing::gateway_from_output(output);
  FUZZ_CHECK(fuzz::is_valid_utf8(windows_gateway));
  FUZZ_CHECK(windows_gateway.size() <= output.size() * 3);

  const auto pieces = fuzz::split_input(output, 2);
  check_shape(kWindowsRouting, pieces[0], pieces[1]);
  check_shape(kWindowsRouting, pieces[0], windows_gateway);
  return 0;
}
