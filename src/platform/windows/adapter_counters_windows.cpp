// The adapter's counters from Get-NetAdapterStatistics, run through a hidden powershell.
#include "../adapter_counters.hpp"
#include "../process.hpp"

namespace tavrisol::platform {

Expected<std::string, OsError> read_adapter_counters() {
  auto output = run_hidden_command("powershell", {"-Command", std::string(kAdapterCountersScript)});
  if (!output) return unexpected(output.error());
  // The exit status and standard error say nothing the output does not.
  return std::move(output->stdout_bytes);
}

}  // namespace tavrisol::platform
