// The bridge between the page and the core, apart from any web view: a message from the
// page is checked (it must come from the app's own page), parsed, handed to the command
// surface or the address opener, and answered exactly once. A web view host supplies only
// the transport: where a message came from, its text, and how to send a reply back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "platform/expected.hpp"

namespace tavrisol::shell {

// The answer given when a request's every handle is released without an answer.
inline constexpr char kDroppedRequestText[] = "The request was dropped before it was answered";

// The one reply to one request of the page. Copies share it: the first answer is sent,
// later ones are ignored, and when the last copy is released unanswered the page is told
// the request was dropped. May be answered from any thread; `send` runs on the answering
// thread (or the releasing one), exactly once, and must carry the text to the page itself.
class OnceReply {
 public:
  using Send = std::function<void(std::string reply_text)>;

  OnceReply(nlohmann::json id, Send send);

  // Answers with a command's answer; an OnceReply is thereby an AnswerCallback.
  void operator()(const CommandAnswer& answer) const;
  void fail(std::string_view error) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// What the bridge reaches. `invoke` may answer on any thread, exactly once; `open_url`
// gets only addresses that passed is_browser_url and runs on the thread of the message.
struct BridgeHandlers {
  std::function<void(std::string command, nlohmann::json args, AnswerCallback answer)> invoke;
  std::function<Expected<void, std::string>(const std::string& url)> open_url;
};

class Bridge {
 public:
  explicit Bridge(BridgeHandlers handlers) : handlers_(std::move(handlers)) {}

  // One message of the page: `page_uri` is the address of the document that sent it, as
  // the web view reports it; the reply goes through `send`, exactly once.
  void handle(std::string_view page_uri, std::string_view message, OnceReply::Send send) const;

 private:
  BridgeHandlers handlers_;
};

// How the page script reaches the native side.
enum class BridgeTransport {
  // WebKitGTK: window.webkit.messageHandlers.tavrisol.postMessage(text) gives a promise of
  // the reply text.
  webkit_message_handler,
  // WebView2: chrome.webview.postMessage(text) sends; every reply comes back as a "message"
  // event whose data is the reply object, matched to its request by id.
  webview2_web_message,
};

// The script run at the start of every document of the app's page: it defines the frozen
// window.__TAVRISOL__ with invoke(cmd, args) and openUrl(url), keeping private references
// to the transport so later changes to the page's globals cannot reroute it.
std::string bridge_page_script(BridgeTransport transport);

// The page's state across a released web view: the script that asks the page what it
// shows (its answer is JSON text, or '' without the page's function); what of that answer
// is kept (only a JSON object, written anew, since it is handed into a page later; empty
// otherwise); and the script that hands it to the next page before its own scripts run.
std::string page_state_capture_script();
std::string kept_page_state(std::string_view answer);
std::string page_state_restore_script(std::string_view state);

}  // namespace tavrisol::shell
