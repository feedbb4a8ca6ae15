// The environment options the host passes to WebView2: the app's own scheme "app" with an
// authority (app://localhost), treated as secure, and the runtime version the SDK targets.
// The SDK's options class needs WRL, which MinGW lacks, so these are made here.
#pragma once

#include "WebView2.h"
#include "com_ptr.hpp"

namespace tavrisol::shell::win32 {

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace tavrisol::shell::win32
