#include "webview2_host.hpp"

#include <objbase.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge_protocol.hpp"
#include "com_handler.hpp"
#include "settings.hpp"
#include "webview2_options.hpp"
#include "wide_text.hpp"

namespace tavrisol::shell::win32 {
namespace {

constexpr wchar_t kReplyWindowClass[] = L"TavrisolWebViewReplies";
constexpr UINT kReplyMessage = WM_APP + 0x20;
constexpr UINT_PTR kReleaseTimer = 1;

struct PendingReply {
  std::uint64_t document;
  std::wstring text;
};

// A text WebView2 handed out (freed with CoTaskMemFree), as UTF-8; nothing on failure.
// `text` is read here, after the getter that fills it has run: taken by value it could be
// copied before the call (the order of a call's arguments is unspecified).
std::optional<std::string> take_text(HRESULT result, LPWSTR& text) {
  LPWSTR owned = std::exchange(text, nullptr);
  if (FAILED(result) || !owned) {
    if (owned) CoTaskMemFree(owned);
    return std::nullopt;
  }
  std::string out = platform::narrow(owned);
  CoTaskMemFree(owned);
  return out;
}

// The path part of an address of the app's origin: after the origin, before any query or
// fragment.
std::string_view request_path(std::string_view uri) {
  uri.remove_prefix(std::string_view(kOrigin).size());
  return uri.substr(0, uri.find_first_of("?#"));
}

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

bool serves_assets() { return std::string_view(kOrigin).starts_with("app://"); }

// ExecuteScript's answer is the JSON form of the script's value: the string it holds, or
// nothing for any other value.
std::string script_string(LPCWSTR answer) {
  if (!answer) return {};
  const nlohmann::json value = nlohmann::json::parse(platform::narrow(answer), nullptr, false);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

WebView2Host::WebView2Host(WebView2HostConfig config)
    : config_(std::move(config)), bridge_(config_.handlers) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = reply_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kReplyWindowClass;
  RegisterClassExW(&window_class);
  reply_window_ = CreateWindowExW(0, kReplyWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
  if (reply_window_)
    SetWindowLongPtrW(reply_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  WebViewLifecycleOptions lifecycle = default_lifecycle_options();
  if (config_.release_delay) lifecycle.release_delay = *config_.release_delay;
  lifecycle_ = std::make_unique<WebViewLifecycle>(*this, std::move(lifecycle));
}

WebView2Host::~WebView2Host() {
  lifecycle_.reset();
  if (controller_) controller_->Close();
  if (reply_window_) {
    KillTimer(reply_window_, kReleaseTimer);
    // Replies still queued go with the window.
    MSG message;
    while (PeekMessageW(&message, reply_window_, kReplyMessage, kReplyMessage, PM_REMOVE)) {
      delete reinterpret_cast<PendingReply*>(message.lParam);
    }
    SetWindowLongPtrW(reply_window_, GWLP_USERDATA, 0);
    DestroyWindow(reply_window_);
  }
}

Expected<void, std::string> WebView2Host::attach(HWND parent) {
  parent_ = parent;
  attaching_ = true;
  attach_error_.reset();
  lifecycle_->start();
  attaching_ = false;
  if (attach_error_) return unexpected(*std::exchange(attach_error_, std::nullopt));
  return {};
}

void WebView2Host::create_view(const std::string& page_state) {
  page_state_ = page_state;
  if (!config_.create_environment) return no_runtime();
  const auto options = make_environment_options();
  const auto completed = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* environment) {
        return on_environment(result, environment);
      });
  const HRESULT started = config_.create_environment(
      nullptr, config_.user_data_folder.empty() ? nullptr : config_.user_data_folder.c_str(),
      options.get(), completed.get());
  if (FAILED(started)) no_runtime();
}

void WebView2Host::destroy_view() {
  // A reply still on its way belongs to the page being ended, never to the next one; a
  // script completion still on its way loads nothing.
  ++document_;
  ++view_;
  if (controller_) controller_->Close();
  web_view_ = nullptr;
  controller_ = nullptr;
  // The last reference to the environment: the runtime's browser processes end.
  environment_ = nullptr;
}

void WebView2Host::run_page_script(const std::string& script,
                                   std::function<void(std::string value)> done) {
  if (!web_view_) return done({});
  const auto completed = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
      IID_ICoreWebView2ExecuteScriptCompletedHandler, [done](HRESULT result, LPCWSTR answer) {
        done(SUCCEEDED(result) ? script_string(answer) : std::string());
        return S_OK;
      });
  if (FAILED(web_view_->ExecuteScript(platform::widen(script).c_str(), completed.get()))) {
    done({});
  }
}

void WebView2Host::reload_page() {
  if (web_view_) web_view_->Reload();
}

void WebView2Host::start_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
  timer_fire_ = std::move(fire);
  if (reply_window_)
    SetTimer(reply_window_, kReleaseTimer, static_cast<UINT>(delay.count()), nullptr);
}

void WebView2Host::stop_timer() {
  if (reply_window_) KillTimer(reply_window_, kReleaseTimer);
  timer_fire_ = nullptr;
}

HRESULT WebView2Host::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    fail(kWebViewRuntimeMissingText);
    return S_OK;
  }
  environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
  const auto completed = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT created, ICoreWebView2Controller* controller) {
        return on_controller(created, controller);
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(parent_, completed.get());
  if (FAILED(started))
    fail("Error running Tavrisol: the web view cannot be created (" + hresult_text(started) + ")");
  return S_OK;
}

HRESULT WebView2Host::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    fail("Error running Tavrisol: the web view cannot be created (" + hresult_text(result) + ")");
    return S_OK;
  }
  controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller_->get_CoreWebView2(web_view_.put())) || !web_view_) {
    fail("Error running Tavrisol: the web view cannot be created (no web view)");
    return S_OK;
  }
  apply_settings();
  add_handlers();
  RECT client{};
  GetClientRect(parent_, &client);
  controller_->put_Bounds(client);
  controller_->put_IsVisible(shown_ ? TRUE : FALSE);

  // The document scripts are in place only once their completions have come: the page is
  // loaded after that, or its first document could run without the bridge.
  std::vector<std::string> scripts{bridge_page_script(BridgeTransport::webview2_web_message)};
  if (!page_state_.empty()) {
    // The page a release ended picks up where it was: the lifecycle's state.
    scripts.push_back(page_state_restore_script(std::exchange(page_state_, std::string())));
  }
  const std::uint64_t view = view_;
  auto left = std::make_shared<std::size_t>(scripts.size());
  for (const std::string& script : scripts) {
    const auto added =
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
            [this, view, left](HRESULT result, LPCWSTR) {
              // A view ended meanwhile (or one that has failed) loads nothing.
              if (view != view_ || *left == 0) return S_OK;
              if (FAILED(result)) {
                *left = 0;
                fail("Error running Tavrisol: the web view cannot be created (" +
                     hresult_text(result) + ")");
              } else if (--*left == 0) {
                load_start_page();
              }
              return S_OK;
            });
    const HRESULT started = web_view_->AddScriptToExecuteOnDocumentCreated(
        platform::widen(script).c_str(), added.get());
    if (FAILED(started) && view == view_ && *left != 0) {
      *left = 0;
      fail("Error running Tavrisol: the web view cannot be created (" + hresult_text(started) +
           ")");
    }
  }

  return S_OK;
}

void WebView2Host::load_start_page() {
  if (!web_view_) return;
  web_view_->Navigate(platform::widen(std::string(kOrigin) + kStartUrl).c_str());
  focus();
}

void WebView2Host::set_shown(bool shown) { lifecycle_->window_on_screen(shown); }

void WebView2Host::set_hidden(bool hidden) { lifecycle_->window_hidden(hidden); }

void WebView2Host::show_page(bool on_screen) {
  shown_ = on_screen;
  if (!controller_) return;
  // An invisible web view draws nothing and its page reports itself hidden, so the page
  // stops its statistics poll and its animations; it resumes on becoming visible.
  controller_->put_IsVisible(on_screen ? TRUE : FALSE);
  if (on_screen || !web_view_) return;
  // Suspended, its timers stop too; a failure (still busy) leaves it merely invisible.
  if (auto suspendable = web_view_.query<ICoreWebView2_3>(IID_ICoreWebView2_3)) {
    const auto done = make_handler<ICoreWebView2TrySuspendCompletedHandler>(
        IID_ICoreWebView2TrySuspendCompletedHandler, [](HRESULT, BOOL) { return S_OK; });
    suspendable->TrySuspend(done.get());
  }
}

void WebView2Host::apply_settings() {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(web_view_->get_Settings(settings.put())) || !settings) return;
  const BOOL developer = config_.developer_features ? TRUE : FALSE;
  settings->put_AreDevToolsEnabled(developer);  // also hides the context menu's "Inspect"
  settings->put_IsZoomControlEnabled(developer);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_IsWebMessageEnabled(TRUE);
  if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    keys->put_AreBrowserAcceleratorKeysEnabled(developer);
  }
}

void WebView2Host::add_handlers() {
  EventRegistrationToken token{};
  if (serves_assets()) {
    const std::wstring filter = platform::widen(std::string(kOrigin) + "/*");
    web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    web_view_->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              serve(args);
              return S_OK;
            })
            .get(),
        &token);
  }

  // Nothing outside the app's own origin is ever loaded, in the page or in a frame; a new
  // page document starts a new round of replies.
  const auto navigation = [this](bool top) {
    return make_handler<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [this, top](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR raw = nullptr;
          const auto uri = take_text(args->get_Uri(&raw), raw);
          const bool allowed = uri && (is_app_page_uri(*uri) || is_app_download_uri(*uri));
          if (!allowed) {
            args->put_Cancel(TRUE);
          } else if (top && is_app_page_uri(*uri)) {
            ++document_;
          }
          return S_OK;
        });
  };
  web_view_->add_NavigationStarting(navigation(true).get(), &token);
  web_view_->add_FrameNavigationStarting(navigation(false).get(), &token);

  // No second window: an http(s) address meant for the user goes to the default browser
  // by the same rules as the page's openUrl.
  web_view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);
            LPWSTR raw = nullptr;
            const auto uri = take_text(args->get_Uri(&raw), raw);
            if (uri && is_browser_url(*uri) && config_.handlers.open_url) {
              (void)config_.handlers.open_url(*uri);
            }
            return S_OK;
          })
          .get(),
      &token);

  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            on_message(args);
            return S_OK;
          })
          .get(),
      &token);

  // The web process failed, or the browser process with all of the view: the lifecycle
  // brings the page back (the tunnel lives in this process and is not touched).
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              lifecycle_->web_process_ended(WebProcessEnd::page);
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              // Released later: this handler belongs to the web view being replaced.
              PostMessageW(reply_window_, kReplyMessage + 1, 0, 0);
            }
            return S_OK;
          })
          .get(),
      &token);

  // Files the app's own page offers (a router configuration as a blob) are saved to the
  // user's download folder, WebView2's default; any other download is refused.
  if (auto downloads = web_view_.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    downloads->add_DownloadStarting(
        make_handler<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              ComPtr<ICoreWebView2DownloadOperation> operation;
              std::optional<std::string> uri;
              if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
                LPWSTR raw = nullptr;
                uri = take_text(operation->get_Uri(&raw), raw);
              }
              if (!uri || !is_app_download_uri(*uri)) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
  }
}

void WebView2Host::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR raw = nullptr;
  const auto uri = take_text(request->get_Uri(&raw), raw);
  if (!uri || !is_app_page_uri(*uri)) return;

  const EmbeddedAsset* asset = resolve_asset(config_.assets, request_path(*uri));
  std::optional<std::string> content;
  if (asset) content = decompress_asset(*asset);
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!content) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
  } else {
    const std::wstring headers =
        L"Content-Type: " + platform::widen(media_type_for(asset->path, *content));
    // The stream keeps its own copy of the bytes.
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(content->data()),
                                        static_cast<UINT>(content->size()));
    environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), response.put());
    if (stream) stream->Release();
  }
  if (response) args->put_Response(response.get());
}

void WebView2Host::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw = nullptr;
  const auto source = take_text(args->get_Source(&raw), raw);
  // The page script posts text; anything else is passed on as its JSON form (an object
  // posted by hand is read like the same text).
  raw = nullptr;
  auto text = take_text(args->TryGetWebMessageAsString(&raw), raw);
  if (!text) {
    raw = nullptr;
    text = take_text(args->get_WebMessageAsJson(&raw), raw);
  }
  const std::uint64_t document = document_;
  bridge_.handle(source.value_or(""), text.value_or(""),
                 [window = reply_window_, document](std::string reply) {
                   auto* pending = new PendingReply{document, platform::widen(reply)};
                   if (!PostMessageW(window, kReplyMessage, 0, reinterpret_cast<LPARAM>(pending))) {
                     delete pending;
                   }
                 });
}

LRESULT CALLBACK WebView2Host::reply_window_proc(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
  auto* host = reinterpret_cast<WebView2Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kReplyMessage) {
    std::unique_ptr<PendingReply> pending(reinterpret_cast<PendingReply*>(lparam));
    if (host && host->web_view_ && pending->document == host->document_) {
      host->web_view_->PostWebMessageAsJson(pending->text.c_str());
    }
    return 0;
  }
  if (message == WM_TIMER && wparam == kReleaseTimer) {
    KillTimer(window, kReleaseTimer);
    if (host && host->timer_fire_) std::exchange(host->timer_fire_, nullptr)();
    return 0;
  }
  if (message == kReplyMessage + 1) {
    if (host) host->lifecycle_->web_process_ended(WebProcessEnd::view);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void WebView2Host::resize(const RECT& client) {
  if (controller_) controller_->put_Bounds(client);
}

void WebView2Host::focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebView2Host::parent_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void WebView2Host::fail(const std::string& text) {
  if (config_.fatal) config_.fatal(text);
}

void WebView2Host::no_runtime() {
  if (attaching_) {
    attach_error_ = kWebViewRuntimeMissingText;
  } else {
    fail(kWebViewRuntimeMissingText);
  }
}

}  // namespace tavrisol::shell::win32
