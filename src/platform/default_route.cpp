/*
 * Ranks the default routes in one pass, keeping the best usable one seen so far.
 */
#include "default_route.hpp"

namespace tavrisol::platform {

std::string choose_default_gateway(const std::vector<DefaultRoute>& routes) {
  const DefaultRoute* best = nullptr;
  for (const auto& route : routes) {
    if (route.next_hop.empty() || route.next_hop == "0.0.0.0") continue;
    // Widened before adding, as unsigned long has 32 bits on Windows and a wrapped sum would rank
    // too low.
    const unsigned long long metric =
        static_cast<unsigned long long>(route.route_metric) + route.interface_metric;
    if (!best ||
        metric < static_cast<unsigned long long>(best->route_metric) + best->interface_metric) {
      best = &route;
    }
  }
  return best ? best->next_hop : std::string();
}

}  // namespace tavrisol::platform
