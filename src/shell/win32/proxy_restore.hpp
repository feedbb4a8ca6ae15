// The program's one other job besides running: `tavrisol.exe --restore-proxy` puts the
// user's system proxy setting back and ends (exit code 0, or 1 with the reason on standard
// error). The uninstaller runs it once no copy of the program runs any more, so that the
// proxy does not stay pointed at an engine that is gone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/platform_services.hpp"

namespace tavrisol::shell::win32 {

inline constexpr std::string_view kRestoreProxyArgument = "--restore-proxy";

// For every run that is gone and left the proxy switched to the engine: the user's setting
// its journal saved is written back, while the setting is still our own. A setting still
// our own after that (no saved copy) is switched off. Nothing else is changed: the
// journals stay for the next start to repair the rest.
Expected<void, std::string> restore_left_proxy(
    const std::shared_ptr<platform::PlatformServices>& services);

}  // namespace tavrisol::shell::win32
