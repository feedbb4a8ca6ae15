#include "bridge.hpp"

#include <atomic>

#include "bridge_protocol.hpp"
#include "settings.hpp"

namespace tavrisol::shell {

struct OnceReply::Slot {
  Slot(nlohmann::json id, Send send) : id(std::move(id)), send(std::move(send)) {}
  ~Slot() { deliver(bridge_failure(id, kDroppedRequestText)); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The first text wins; the transport's function is taken out and released after use,
  // so whatever it holds goes with the one delivery.
  void deliver(std::string text) {
    if (answered.exchange(true)) return;
    Send once = std::move(send);
    if (once) once(std::move(text));
  }

  const nlohmann::json id;
  Send send;
  std::atomic<bool> answered{false};
};

OnceReply::OnceReply(nlohmann::json id, Send send)
    : slot_(std::make_shared<Slot>(std::move(id), std::move(send))) {}

void OnceReply::operator()(const CommandAnswer& answer) const {
  if (slot_->answered.load()) return;
  slot_->deliver(reply_envelope(slot_->id, answer));
}

void OnceReply::fail(std::string_view error) const {
  if (slot_->answered.load()) return;
  slot_->deliver(bridge_failure(slot_->id, error));
}

void Bridge::handle(std::string_view page_uri, std::string_view message,
                    OnceReply::Send send) const {
  // Only the app's own page may call; anything else learns nothing of the message.
  if (!is_app_page_uri(page_uri)) {
    OnceReply(nullptr, std::move(send)).fail(kForeignCallerText);
    return;
  }
  BridgeRequest request = parse_bridge_request(message);
  const OnceReply reply(request.id, std::move(send));
  switch (request.kind) {
    case BridgeRequest::Kind::malformed: reply.fail(request.problem); return;
    case BridgeRequest::Kind::open_url: {
      if (!is_browser_url(request.url)) {
        reply.fail(kRefusedUrlText);
      } else if (!handlers_.open_url) {
        reply.fail("Opening addresses is not available");
      } else if (auto opened = handlers_.open_url(request.url); !opened) {
        reply.fail(opened.error());
      } else {
        reply(CommandAnswer::success());
      }
      return;
    }
    case BridgeRequest::Kind::invoke:
      if (!handlers_.invoke) {
        reply.fail(no_such_command_text(request.command));
        return;
      }
      handlers_.invoke(std::move(request.command), std::move(request.args), reply);
      return;
  }
}

namespace {

// The part of the page script both transports share. `send(id, text)` is defined before
// it and gives a promise of the reply object (or of anything else, which counts as no
// answer). A failed call rejects with the failure's plain text, as the commands give it.
constexpr char kScriptCommon[] = R"JS(
  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var next = 0;
  function call(message) {
    var text;
    try {
      message.id = ++next;
      text = stringify(message);
    } catch (err) {
      return PromiseCtor.reject('The arguments cannot be sent: ' + err);
    }
    return send(message.id, text).then(function (answer) {
      if (!answer || typeof answer !== 'object') {
        throw 'The native bridge gave no answer';
      }
      if (answer.ok === true) return answer.value;
      throw String(answer.error);
    });
  }
  var bridge = Object.freeze({
    invoke: function invoke(cmd, args) {
      return call({ cmd: cmd, args: args === undefined ? {} : args });
    },
    openUrl: function openUrl(url) {
      return call({ openUrl: url }).then(function () { return undefined; });
    }
  });
  Object.defineProperty(window, '__TAVRISOL__', {
    value: bridge, writable: false, configurable: false, enumerable: false
  });
})();)JS";

// WebKitGTK: the message handler's promise settles with the reply text.
constexpr char kScriptWebKit[] = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tavrisol;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  function send(id, text) {
    return post(text).then(function (reply) {
      try { return parse(reply); } catch (err) { return null; }
    });
  }
)JS";

// WebView2: replies arrive as message events carrying the reply object; each settles the
// request of its id. A reply to no pending request (one meant for an earlier document) is
// ignored.
constexpr char kScriptWebView2[] = R"JS((function () {
  'use strict';
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var post = webview.postMessage.bind(webview);
  var pending = Object.create(null);
  webview.addEventListener('message', function (event) {
    var answer = event.data;
    if (!answer || typeof answer !== 'object') return;
    var key = String(answer.id);
    var settle = pending[key];
    if (!settle) return;
    delete pending[key];
    settle(answer);
  });
  function send(id, text) {
    return new PromiseCtor(function (resolve, reject) {
      var key = String(id);
      pending[key] = resolve;
      try {
        post(text);
      } catch (err) {
        delete pending[key];
        reject('The native bridge cannot be reached: ' + err);
      }
    });
  }
)JS";

}  // namespace

std::string page_state_capture_script() {
  return std::string("(() => { const f = window.") + kPageCaptureGlobal +
         "; return typeof f === 'function' ? JSON.stringify(f()) : ''; })()";
}

std::string kept_page_state(std::string_view answer) {
  const nlohmann::json state = nlohmann::json::parse(answer, nullptr, false);
  return state.is_object() ? state.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
                           : std::string();
}

std::string page_state_restore_script(std::string_view state) {
  // The text is JSON written by nlohmann (all of it ASCII), so it is a plain script value.
  return std::string("window.") + kPageRestoreGlobal + " = " + std::string(state) + ";";
}

std::string bridge_page_script(BridgeTransport transport) {
  std::string script =
      transport == BridgeTransport::webkit_message_handler ? kScriptWebKit : kScriptWebView2;
  script += kScriptCommon;
  return script;
}

}  // namespace tavrisol::shell
