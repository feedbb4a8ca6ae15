// Prints the bridge's page script of one transport ("webkit" or "webview2"), for the script's
// own tests, which run it in Node against a stand-in transport.
#include <cstdio>
#include <cstring>

#include "bridge.hpp"

int main(int argc, char** argv) {
  using tavrisol::shell::BridgeTransport;
  if (argc != 2 || (std::strcmp(argv[1], "webkit") != 0 && std::strcmp(argv[1], "webview2") != 0)) {
    std::fprintf(stderr, "usage: print_bridge_script webkit|webview2\n");
    return 2;
  }
  const auto transport = std::strcmp(argv[1], "webkit") == 0
                             ? BridgeTransport::webkit_message_handler
                             : BridgeTransport::webview2_web_message;
  std::fputs(tavrisol::shell::bridge_page_script(transport).c_str(), stdout);
  return 0;
}
