// No test in this program may change the desktop's real proxy settings: every GSettings
// write made in this process (a connect or disconnect in proxy mode calls the system proxy
// switch) goes to GLib's in-memory store. The proxy switch's own tests run tavrisol-cmd
// in a child process with a private keyfile store instead.
#include <cstdlib>

namespace {

const bool kMemorySettings = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

}  // namespace
