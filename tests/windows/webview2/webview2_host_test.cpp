// The WebView2 host against fake COM objects (no WebView2 runtime runs under Wine), handed
// in through the environment-creating function: what it asks of the web view, how it
// serves the assets, the bridge over web messages, the navigation, window and download
// rules, and the failures that end the program.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_protocol.hpp"
#include "webview2_host.hpp"
#include "webview2_stubs.hpp"
#include "wide_text.hpp"
#include "win_test_support.hpp"

namespace tavrisol::shell::win32 {
namespace {

using namespace tavrisol::test::webview2;
using nlohmann::json;

// A WebView2 getter that returns a string gives it to the caller, who frees it with CoTaskMemFree.
// The fakes therefore answer with a fresh task-allocated copy each time and never with a pointer
// into their own members.
LPWSTR task_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  // The count is size() + 1 so that the terminator is copied too. An empty text still gives a
  // valid one-character block, so a case with an empty source reaches the host as "" and not as
  // null.
  std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// Adopts the reference that `new` gives instead of adding one. The release tests expect a count of
// exactly 1 for an object with a single holder, and an extra AddRef here would break them.
template <class T>
ComPtr<T> make() {
  return ComPtr<T>::adopt(new T());
}

// --- The fakes ------------------------------------------------------------------------

class FakeSettings final : public StubICoreWebView2Settings3 {
 public:
  // Keyed by the labels passed to set(). A setting the host doesn't touch has no entry, so
  // comparing the whole map shows a forgotten setter as well as a wrong value. A second write
  // replaces the first.
  std::map<std::string, BOOL> values;
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devtools", v); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("status bar", v); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    return set("host objects", v);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return set("web messages", v);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return set("accelerator keys", v);
  }

 private:
  HRESULT set(const char* name, BOOL value) {
    values[name] = value;
    return S_OK;
  }
};

// Records what the host asks for and keeps the handlers it registers. It raises no event by
// itself: a test plays the browser by calling Invoke on a stored handler with fake arguments.
class FakeWebView final : public StubICoreWebView2_4 {
 public:
  ComPtr<FakeSettings> settings = make<FakeSettings>();
  // Each list is in call order. `posted` holds the raw JSON text sent to the page, and posted() in
  // the fixture parses it.
  std::vector<std::wstring> navigated, scripts, posted, executed;
  // How many document scripts had been added when the first navigation began.
  std::size_t scripts_at_navigation = 0;
  // Held, the document scripts' completions wait for the test; else they come at once.
  bool hold_script_completions = false;
  // Each held completion keeps its own reference, so a test can invoke it after
  // AddScriptToExecuteOnDocumentCreated has returned, and even invoke it twice.
  std::vector<ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>>
      script_completions;
  // The completion of the last ExecuteScript, answered by the test.
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> script_done;
  // Filters are recorded but not applied. A test can hand the resource handler any address, which
  // puts the handler's own origin check under test.
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  int reloads = 0;
  // One slot per event, so a second registration would replace the first. Page and frame
  // navigations have separate slots because the host must guard both.
  ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_starting,
      frame_navigation_starting;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> message_received;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> process_failed;
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  ComPtr<ICoreWebView2DownloadStartingEventHandler> download_starting;

  // The COM rule for out parameters: the receiver owns a reference and will release it, so one is
  // added before the pointer is handed out. Without it the host's release would destroy the object
  // while the fake still points to it.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Taken at the first navigation only, so later ones don't disturb the count. A value of 2
    // means that both document scripts were registered before the page began to load.
    if (navigated.empty()) scripts_at_navigation = scripts.size();
    navigated.emplace_back(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    ++reloads;
    return S_OK;
  }
  // The completion may be null, and the script is then only recorded. Otherwise it is either
  // stored for the test or invoked before this call returns, so the host must cope with a
  // completion that arrives inside its own call.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* added) override {
    scripts.emplace_back(script);
    if (!added) return S_OK;
    if (hold_script_completions) {
      script_completions.push_back(
          ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(added));
    } else {
      added->Invoke(S_OK, L"script-id");
    }
    return S_OK;
  }
  // Never completes by itself. The next call overwrites script_done, so a test that wants to
  // answer an earlier capture late has to copy the pointer first.
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    executed.emplace_back(script);
    return keep(script_done, done);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    filters.emplace_back(uri, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    posted.emplace_back(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(navigation_starting, h);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken*) override {
    return keep(frame_navigation_starting, h);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(message_received, h);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(new_window_requested, h);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken*) override {
    return keep(process_failed, h);
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken*) override {
    return keep(resource_requested, h);
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken*) override {
    return keep(download_starting, h);
  }

 private:
  // Takes a reference of its own, so the handler outlives the host's local pointer. Assigning to
  // the slot drops the handler that was there before. It is a template because each event has its
  // own handler interface.
  template <class H>
  static HRESULT keep(ComPtr<H>& slot, H* handler) {
    slot = ComPtr<H>::share(handler);
    return S_OK;
  }
};

// Owns the fake web view and logs what the host does to the controller. `closes` tells whether a
// web view was really shut down, as opposed to the host merely dropping its pointer.
class FakeController final : public StubICoreWebView2Controller {
 public:
  ComPtr<FakeWebView> web_view = make<FakeWebView>();
  // The full history and not just the last rectangle, so a test can tell that attaching sets the
  // bounds exactly once.
  std::vector<RECT> bounds;
  BOOL visible = FALSE;
  int focus_moves = 0, parent_moves = 0, closes = 0;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    web_view->AddRef();
    *out = web_view.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT rect) override {
    bounds.push_back(rect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++focus_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ++parent_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    ++closes;
    return S_OK;
  }
};

class FakeResponse final : public StubICoreWebView2WebResourceResponse {
 public:
  int status = 0;
  std::wstring reason, headers;
  std::string body;
};

// Completes controller creation within the call, which lets attach() in the fixture find a
// finished web view without running a message loop.
class FakeEnvironment final : public StubICoreWebView2Environment {
 public:
  ComPtr<FakeController> controller = make<FakeController>();
  HRESULT controller_result = S_OK;
  HWND parent = nullptr;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    parent = window;
    // A failure travels through the completion with a null controller, while the call itself still
    // returns S_OK. The host therefore has to look at the completion's result and not only at the
    // return value.
    handler->Invoke(controller_result, SUCCEEDED(controller_result) ? controller.get() : nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    // The new object's first reference passes straight to the caller through `out`, so no AddRef
    // is needed here, unlike in the getters that hand out a member.
    auto* response = new FakeResponse();
    response->status = status;
    response->reason = reason;
    response->headers = headers;
    // A null stream leaves the body empty. Otherwise it is read in pieces until a read yields no
    // bytes: 5000 bytes arrive as 4096, then 904, then 0, which ends the loop. Appending with a
    // length keeps binary content intact.
    if (content) {
      char chunk[4096];
      ULONG read = 0;
      while (SUCCEEDED(content->Read(chunk, sizeof chunk, &read)) && read > 0) {
        response->body.append(chunk, read);
      }
    }
    *out = response;
    return S_OK;
  }
};

class FakeRequest final : public StubICoreWebView2WebResourceRequest {
 public:
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri);
    return S_OK;
  }
};

// `response` stays null unless the handler puts one, which is how a test sees that a request was
// left unanswered.
class FakeResourceRequestedArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
 public:
  ComPtr<FakeRequest> request = make<FakeRequest>();
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request->AddRef();
    *out = request.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = ComPtr<ICoreWebView2WebResourceResponse>::share(value);
    return S_OK;
  }
};

// `cancelled` starts as FALSE, so a handler that does nothing lets the navigation through. The
// tests read the flag after Invoke returns, so the decision has to be made within the call.
class FakeNavigationArgs final : public StubICoreWebView2NavigationStartingEventArgs {
 public:
  std::wstring uri;
  BOOL cancelled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value;
    return S_OK;
  }
};

// A page can post a string or any other value, and the host must read both. Leaving `text` unset
// makes this a message that was posted as an object.
class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
 public:
  std::wstring source;
  std::optional<std::wstring> text;  // posted as a string
  std::wstring json_form;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = task_copy(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    // WebView2 reports E_INVALIDARG for a message that isn't a string. The host has to take that
    // as a sign to read the JSON form, not as a broken message.
    if (!text) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    *out = task_copy(*text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    *out = task_copy(json_form);
    return S_OK;
  }
};

// `handled` starts as FALSE, which in WebView2 means that the default window opens. The host must
// set it even for addresses it does nothing else with.
class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
 public:
  std::wstring uri;
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
};

class FakeProcessFailedArgs final : public StubICoreWebView2ProcessFailedEventArgs {
 public:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind;
    return S_OK;
  }
};

class FakeDownloadOperation final : public StubICoreWebView2DownloadOperation {
 public:
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = task_copy(uri);
    return S_OK;
  }
};

// The address is reached through the download operation and not from the arguments directly, so
// the handler has to make that extra step before it can decide.
class FakeDownloadArgs final : public StubICoreWebView2DownloadStartingEventArgs {
 public:
  ComPtr<FakeDownloadOperation> operation = make<FakeDownloadOperation>();
  BOOL cancelled = FALSE;
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    operation->AddRef();
    *out = operation.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value;
    return S_OK;
  }
};

// --- The environment-creating function ------------------------------------------------

// What the fake function was given and how it answers; one test at a time.
struct Creation {
  // There are two places to fail. A failing `returned` means the completion is never invoked,
  // while a failing `completed` comes after the function itself has succeeded. The host reports
  // the first through attach() and the second through its fatal callback.
  HRESULT returned = S_OK;   // the function's own result
  HRESULT completed = S_OK;  // the result handed to the completion
  ComPtr<FakeEnvironment> environment = make<FakeEnvironment>();
  int calls = 0;
  std::wstring user_data_folder;
  ComPtr<ICoreWebView2EnvironmentOptions> options;
};
// The host calls a plain function pointer that carries no context, so the fake finds the running
// test's record through this global. SetUp sets it and TearDown clears it.
Creation* g_creation = nullptr;

HRESULT STDAPICALLTYPE
fake_create_environment(PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
  Creation& creation = *g_creation;
  // Counted before either failure is considered, so `calls` includes the attempts that fail.
  ++creation.calls;
  creation.user_data_folder = user_data_folder ? user_data_folder : L"";
  creation.options = ComPtr<ICoreWebView2EnvironmentOptions>::share(options);
  // Returns without touching the completion, as a call that fails outright has nothing to
  // complete.
  if (FAILED(creation.returned)) return creation.returned;
  // Invoked before the function returns, so with the default settings the environment, the
  // controller and the first navigation are all in place when attach() comes back.
  completed->Invoke(creation.completed,
                    SUCCEEDED(creation.completed) ? creation.environment.get() : nullptr);
  return S_OK;
}

const std::string kIndex = "<!doctype html><title>Tavrisol</title>";
const std::string kScript = "console.log(1)";
// Made with an explicit length and starting with a byte outside ASCII, so the body comparison
// fails if the content is converted as text on its way.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// Static objects in one source file are built from top to bottom, so the texts above must stay
// above this table, which takes their sizes.
const std::vector<EmbeddedAsset> kAssets = {
    {"/a b.txt", "spaced", 6},
    {"/assets/app.js", kScript, kScript.size()},
    {"/index.html", kIndex, kIndex.size()},
    {"/logo.png", kPng, kPng.size()},
};

// Gives every test a real parent window, a fresh creation record and a host wired to both. The
// handlers write into the members below, and the tests read these after driving the host through
// fake events.
class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_creation = &creation_;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TavrisolWebViewTestParent";
    // The result isn't checked. When several tests share a process the class is already registered
    // from the second one on, the call fails, and the existing class serves just as well.
    RegisterClassW(&window_class);
    parent_ = CreateWindowExW(0, L"TavrisolWebViewTestParent", L"parent", WS_OVERLAPPEDWINDOW, 0, 0,
                              640, 480, nullptr, nullptr, window_class.hInstance, nullptr);
    ASSERT_TRUE(parent_);
  }
  void TearDown() override {
    // The host goes first, while the parent window and the creation record it was attached with
    // still exist.
    host_.reset();
    DestroyWindow(parent_);
    g_creation = nullptr;
  }

  // Built anew on each call, so a test can alter its copy before attaching. The callbacks capture
  // the fixture, so a host must not outlive the test that made it.
  WebView2HostConfig config() {
    WebView2HostConfig config;
    config.create_environment = &fake_create_environment;
    config.assets = kAssets;
    config.user_data_folder = L"C:\\Users\\u\\AppData\\Local\\app.tavrisol.vpn\\webview";
    // The command is recorded on the thread that delivered the message. "later" parks its answer
    // callback in later_ for the test to call; any other command is answered with its own name and
    // arguments.
    config.handlers.invoke = [this](std::string command, json args, AnswerCallback answer) {
      invoked_.push_back(command);
      if (command == "later") {
        later_ = std::move(answer);
        return;
      }
      // Answered from a worker, as the command surface does.
      std::thread([answer = std::move(answer), command, args] {
        answer(CommandAnswer::success(json({{"command", command}, {"args", args}})));
      }).join();
    };
    config.handlers.open_url = [this](const std::string& url) -> Expected<void, std::string> {
      opened_.push_back(url);
      return {};
    };
    // Records the text instead of ending the process, so a test can go on and check what was
    // reported.
    config.fatal = [this](const std::string& text) { fatal_.push_back(text); };
    return config;
  }

  // Creates the host and attaches it; the fakes complete at once.
  void attach(WebView2HostConfig with) {
    // Assigning destroys an earlier host, but only after the new one is constructed. A test that
    // attaches twice should put a fresh environment in place first, so that the records of the two
    // don't mix.
    host_ = std::make_unique<WebView2Host>(std::move(with));
    auto attached = host_->attach(parent_);
    // A failed ASSERT leaves this helper only. The calling test carries on, and its own later
    // checks run as well.
    ASSERT_TRUE(attached) << attached.error();
    ASSERT_TRUE(host_->web_view());
  }
  // Looked up afresh on every call. Once a test replaces the environment or the controller, this
  // means the new web view, so whatever is needed from the old one must be saved beforehand.
  FakeWebView& view() { return *creation_.environment->controller->web_view.get(); }

  // Delivers what the host posted to its own thread, until `done` holds (bounded).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
  }
  // Handles what is queued now and doesn't wait. Tests call it before checking that nothing more
  // was sent, so that a surplus reply already in the queue would show.
  void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }

  // Plays a page that posts a string. The call goes directly to the handler the host registered,
  // and that handler must report S_OK even for a message it refuses.
  void message(const std::wstring& source, const std::string& text) {
    auto args = make<FakeMessageArgs>();
    args->source = source;
    args->text = platform::widen(text);
    ASSERT_EQ(view().message_received->Invoke(&view(), args.get()), S_OK);
  }
  // Returns whether the host cancelled the navigation. `top` chooses between the page's handler
  // and the one for frames.
  BOOL navigate(bool top, const std::wstring& uri) {
    auto args = make<FakeNavigationArgs>();
    args->uri = uri;
    auto& handler = top ? view().navigation_starting : view().frame_navigation_starting;
    EXPECT_EQ(handler->Invoke(&view(), args.get()), S_OK);
    return args->cancelled;
  }
  // Parsing makes comparisons independent of key order and spacing in the text the host sends.
  // Text that isn't valid JSON throws and so fails the test.
  std::vector<json> posted() {
    std::vector<json> out;
    for (const auto& text : view().posted) out.push_back(json::parse(platform::narrow(text)));
    return out;
  }

  Creation creation_;
  HWND parent_ = nullptr;
  std::unique_ptr<WebView2Host> host_;
  std::vector<std::string> invoked_, opened_, fatal_;
  // The parked answer of the "later" command. Tests clear it after use so that the callback and
  // whatever it holds are let go.
  AnswerCallback later_;
};

TEST_F(WebView2HostTest, CreatesTheWebViewOverTheWindowWithTheAppsSettings) {
  attach(config());
  EXPECT_EQ(creation_.user_data_folder, L"C:\\Users\\u\\AppData\\Local\\app.tavrisol.vpn\\webview");
  EXPECT_EQ(creation_.environment->parent, parent_);

  // The options: the runtime version the SDK targets, and app:// registered as a secure
  // scheme with an authority.
  LPWSTR version = nullptr;
  ASSERT_EQ(creation_.options->get_TargetCompatibleBrowserVersion(&version), S_OK);
  // Checks only that there is a plausible version text, so that moving to another SDK doesn't
  // break the test.
  EXPECT_GT(wcslen(version), 4u);
  CoTaskMemFree(version);
  // Custom schemes belong to a later options interface, so the object given to the creating
  // function must also answer a query for that one.
  auto schemes = creation_.options.query<ICoreWebView2EnvironmentOptions4>(
      IID_ICoreWebView2EnvironmentOptions4);
  ASSERT_TRUE(schemes);
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  // The caller owns what comes back: each registration has to be released and the array itself
  // freed, which is done further down.
  ASSERT_EQ(schemes->GetCustomSchemeRegistrations(&count, &registrations), S_OK);
  ASSERT_EQ(count, 1u);
  LPWSTR name = nullptr;
  BOOL secure = FALSE, authority = FALSE;
  registrations[0]->get_SchemeName(&name);
  registrations[0]->get_TreatAsSecure(&secure);
  registrations[0]->get_HasAuthorityComponent(&authority);
  EXPECT_EQ(std::wstring(name), L"app");
  EXPECT_TRUE(secure);
  EXPECT_TRUE(authority);
  CoTaskMemFree(name);
  // The page's own origin is allowed: its crossorigin script and style requests carry it.
  UINT32 origin_count = 0;
  LPWSTR* origins = nullptr;
  ASSERT_EQ(registrations[0]->GetAllowedOrigins(&origin_count, &origins), S_OK);
  ASSERT_EQ(origin_count, 1u);
  ASSERT_TRUE(origins && origins[0]);
  EXPECT_EQ(std::wstring(origins[0]), L"app://localhost");
  // Strings and array are separate task allocations. The string has to be freed first, because its
  // pointer is stored in the array.
  CoTaskMemFree(origins[0]);
  CoTaskMemFree(origins);
  registrations[0]->Release();
  CoTaskMemFree(registrations);

  // Release settings: no dev tools (nor "Inspect"), accelerator keys or zoom.
  const std::map<std::string, BOOL> expected{{"devtools", FALSE},    {"zoom", FALSE},
                                             {"status bar", FALSE},  {"host objects", FALSE},
                                             {"web messages", TRUE}, {"accelerator keys", FALSE}};
  // The comparison covers the whole map, so a setting added to the host through these fakes needs
  // an entry here too.
  EXPECT_EQ(view().settings->values, expected);

  ASSERT_EQ(view().filters.size(), 1u);
  EXPECT_EQ(view().filters[0].first, L"app://localhost/*");
  EXPECT_EQ(view().filters[0].second, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  ASSERT_EQ(view().scripts.size(), 1u);
  EXPECT_EQ(platform::narrow(view().scripts[0]),
            bridge_page_script(BridgeTransport::webview2_web_message));
  EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"app://localhost/"});

  // Over the whole client area, shown, with the focus; then following the window.
  FakeController& controller = *creation_.environment->controller.get();
  RECT client{};
  GetClientRect(parent_, &client);
  // Exactly one rectangle so far. It is compared with the client rectangle, which is smaller than
  // the 640 by 480 window because of the frame and title bar.
  ASSERT_EQ(controller.bounds.size(), 1u);
  EXPECT_TRUE(EqualRect(&controller.bounds[0], &client));
  EXPECT_TRUE(controller.visible);
  EXPECT_EQ(controller.focus_moves, 1);
  // The parent window keeps its size. The host is expected to pass on the rectangle it is given,
  // not to measure the window again.
  const RECT resized{0, 0, 1350, 930};
  host_->resize(resized);
  EXPECT_TRUE(EqualRect(&controller.bounds.back(), &resized));
  host_->focus();
  host_->parent_moved();
  // One move came from attaching and one from focus(). parent_moved() must not add another.
  EXPECT_EQ(controller.focus_moves, 2);
  EXPECT_EQ(controller.parent_moves, 1);

  // Debug builds have the developer features.
  auto developer = config();
  developer.developer_features = true;
  // Needed before the second attach: view() now leads to a web view with empty records, so the
  // values below can come only from the new host.
  creation_.environment = make<FakeEnvironment>();
  attach(std::move(developer));
  // A missing key would be inserted as FALSE by operator[], so a setting that was never put fails
  // here as well.
  EXPECT_EQ(view().settings->values["devtools"], TRUE);
  EXPECT_EQ(view().settings->values["accelerator keys"], TRUE);
  EXPECT_EQ(view().settings->values["zoom"], TRUE);
}

TEST_F(WebView2HostTest, ServesTheAssetTableByTheSamePathAndTypeRules) {
  attach(config());
  struct Case {
    const wchar_t* uri;
    int status;
    std::wstring headers;
    std::string body;
  };
  const Case cases[] = {
      {L"app://localhost/", 200, L"Content-Type: text/html", kIndex},
      {L"app://localhost", 200, L"Content-Type: text/html", kIndex},
      {L"app://localhost/assets/app.js?v=2", 200, L"Content-Type: text/javascript", kScript},
      {L"app://localhost/logo.png#top", 200, L"Content-Type: image/png", kPng},
      {L"app://localhost/a%20b.txt", 200, L"Content-Type: text/plain", "spaced"},
      {L"app://localhost/servers", 200, L"Content-Type: text/html", kIndex},
      {L"app://localhost/servers/", 200, L"Content-Type: text/html", kIndex},
  };
  for (const Case& c : cases) {
    auto args = make<FakeResourceRequestedArgs>();
    args->request->uri = c.uri;
    ASSERT_EQ(view().resource_requested->Invoke(&view(), args.get()), S_OK);
    ASSERT_TRUE(args->response) << platform::narrow(c.uri);
    // The cast holds because the response was made by FakeEnvironment, which creates nothing but
    // FakeResponse.
    auto* response = static_cast<FakeResponse*>(args->response.get());
    EXPECT_EQ(response->status, c.status) << platform::narrow(c.uri);
    EXPECT_EQ(response->headers, c.headers) << platform::narrow(c.uri);
    EXPECT_EQ(response->body, c.body) << platform::narrow(c.uri);
  }

  // Another origin is not answered from the table.
  auto foreign = make<FakeResourceRequestedArgs>();
  foreign->request->uri = L"app://localhost.evil/index.html";
  view().resource_requested->Invoke(&view(), foreign.get());
  EXPECT_FALSE(foreign->response);
}

TEST_F(WebView2HostTest, ATableWithoutAPageDocumentAnswersNotFound) {
  auto with = config();
  // Static because the host is destroyed in TearDown, after the locals of this test are gone.
  static const std::vector<EmbeddedAsset> kOnlyScript = {
      {"/assets/app.js", kScript, kScript.size()}};
  with.assets = kOnlyScript;
  attach(std::move(with));
  auto args = make<FakeResourceRequestedArgs>();
  // With no "/index.html" in the table, the fallback for unknown paths has nothing to give. The
  // host must still answer, with a 404 and an empty body, and not leave the request open.
  args->request->uri = L"app://localhost/servers";
  view().resource_requested->Invoke(&view(), args.get());
  ASSERT_TRUE(args->response);
  auto* response = static_cast<FakeResponse*>(args->response.get());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "");
}

TEST_F(WebView2HostTest, ACommandGoesThroughTheBridgeAndIsAnsweredOnce) {
  attach(config());
  message(L"app://localhost/", R"({"id":1,"cmd":"vpn_ping","args":{"host":"h","port":443}})");
  ASSERT_TRUE(pump_until([&] { return !view().posted.empty(); }));
  // The first reply has already arrived. Pumping once more gives a second one the chance to appear
  // before the list is compared.
  pump();
  EXPECT_EQ(invoked_, std::vector<std::string>{"vpn_ping"});
  EXPECT_EQ(posted(),
            (std::vector<json>{
                {{"id", 1},
                 {"ok", true},
                 {"value", {{"command", "vpn_ping"}, {"args", {{"host", "h"}, {"port", 443}}}}}}}));

  // A message posted as an object rather than text is read through its JSON form.
  auto object = make<FakeMessageArgs>();
  object->source = L"app://localhost/";
  // `text` stays unset, so the string getter fails and the host has to use this form. The message
  // also has no "args", which must not keep the command from running.
  object->json_form = LR"({"id":2,"cmd":"vpn_get_status"})";
  view().message_received->Invoke(&view(), object.get());
  ASSERT_TRUE(pump_until([&] { return view().posted.size() == 2; }));
  EXPECT_EQ(posted()[1]["value"]["command"], "vpn_get_status");
  EXPECT_EQ(invoked_.size(), 2u);
}

TEST_F(WebView2HostTest, AMessageFromAnotherOriginIsRefused) {
  attach(config());
  for (const wchar_t* source :
       {L"https://evil.example/", L"app://localhost.evil/", L"about:blank", L""}) {
    // Cleared for each source, so the wait below ends on this message's refusal and not on the
    // previous one's.
    view().posted.clear();
    message(source, R"({"id":5,"cmd":"vpn_disconnect"})");
    ASSERT_TRUE(pump_until([&] { return !view().posted.empty(); })) << platform::narrow(source);
    // The refusal carries a null id although the message said 5: nothing is taken over from a
    // foreign caller. The sources include one that merely starts like the app's origin and an
    // empty one.
    EXPECT_EQ(posted(),
              (std::vector<json>{{{"id", nullptr}, {"ok", false}, {"error", kForeignCallerText}}}));
  }
  EXPECT_TRUE(invoked_.empty());
}

TEST_F(WebView2HostTest, AnAnswerForAnEarlierDocumentIsNotSentToTheNextOne) {
  attach(config());
  message(L"app://localhost/", R"({"id":1,"cmd":"later"})");
  // Nothing has been pumped yet, so this also shows that the command is passed on within the
  // message handler.
  ASSERT_TRUE(later_);
  // A navigation to the same address still starts a new document. Request ids begin again there,
  // so a late answer for the old id 1 would otherwise be taken as the answer to the new page's id
  // 1.
  EXPECT_FALSE(navigate(true, L"app://localhost/"));  // the page is loaded again
  later_(CommandAnswer::success("connected"));
  later_ = nullptr;
  pump();
  EXPECT_TRUE(view().posted.empty());

  // The new document's own requests are answered.
  message(L"app://localhost/", R"({"id":1,"cmd":"vpn_get_status"})");
  ASSERT_TRUE(pump_until([&] { return view().posted.size() == 1; }));
  EXPECT_EQ(posted()[0]["value"]["command"], "vpn_get_status");
}

TEST_F(WebView2HostTest, NavigationsOutsideTheAppAreCancelledInPageAndFrames) {
  attach(config());
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"app://localhost/", false},
      {L"app://localhost/servers?x=1", false},
      {L"blob:app://localhost/0f3c9c1e-8d3e-4b7a-9a43-2c1d8e7f6a5b", false},
      {L"https://evil.example/", true},
      {L"http://localhost/", true},
      {L"app://localhost.evil/", true},
      {L"about:blank", true},
      {L"file:///C:/Windows/win.ini", true},
      {L"javascript:alert(1)", true},
      {L"blob:https://evil.example/0f3c", true},
  };
  for (const auto& [uri, cancelled] : cases) {
    EXPECT_EQ(navigate(true, uri), cancelled ? TRUE : FALSE) << "page " << platform::narrow(uri);
    EXPECT_EQ(navigate(false, uri), cancelled ? TRUE : FALSE) << "frame " << platform::narrow(uri);
  }
}

TEST_F(WebView2HostTest, NoNewWindowOpensAndWebAddressesGoToTheBrowser) {
  attach(config());
  for (const wchar_t* uri :
       {L"https://pay.example/checkout?plan=1", L"app://localhost/", L"javascript:alert(1)",
        L"file:///C:/x", L"http://127.0.0.1:8787/pay"}) {
    auto args = make<FakeNewWindowArgs>();
    args->uri = uri;
    ASSERT_EQ(view().new_window_requested->Invoke(&view(), args.get()), S_OK);
    // Handled in every case, including the addresses that are simply dropped. Only http and https
    // ones are passed to open_url, with their query intact and in order.
    EXPECT_TRUE(args->handled) << platform::narrow(uri);
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://pay.example/checkout?plan=1",
                                               "http://127.0.0.1:8787/pay"}));
}

TEST_F(WebView2HostTest, OnlyTheAppsOwnFilesDownload) {
  attach(config());
  // Download events belong to a later web view interface, so the host has to query for it. This
  // check fails if that step is left out, in which case no download rule would apply.
  ASSERT_TRUE(view().download_starting);
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"blob:app://localhost/0f3c9c1e-8d3e-4b7a-9a43-2c1d8e7f6a5b", false},
      {L"https://evil.example/setup.exe", true},
      {L"blob:https://evil.example/0f3c", true},
  };
  for (const auto& [uri, cancelled] : cases) {
    auto args = make<FakeDownloadArgs>();
    args->operation->uri = uri;
    view().download_starting->Invoke(&view(), args.get());
    EXPECT_EQ(args->cancelled, cancelled ? TRUE : FALSE) << platform::narrow(uri);
  }
}

TEST_F(WebView2HostTest, AFailedWebProcessReloadsThePage) {
  attach(config());
  auto args = make<FakeProcessFailedArgs>();
  // Both kinds leave the browser process running, so a reload is enough: two failures give two
  // reloads and the environment is still created only once.
  for (auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE}) {
    args->kind = kind;
    view().process_failed->Invoke(&view(), args.get());
  }
  EXPECT_EQ(view().reloads, 2);
  EXPECT_EQ(creation_.calls, 1);

  // The browser process gone: the web view is made anew, and shows the page again.
  auto old_controller = creation_.environment->controller;
  // Swapped within the same environment before the failure is reported, so the second creation
  // gets an unused controller. old_controller keeps the failed one alive, since its handler has
  // yet to be called.
  creation_.environment->controller = make<FakeController>();
  args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  old_controller->web_view->process_failed->Invoke(old_controller->web_view.get(), args.get());
  // The new web view is awaited with a message loop, as the test doesn't require it to be made
  // inside the failure handler itself.
  ASSERT_TRUE(pump_until([&] { return creation_.calls == 2; }));
  EXPECT_EQ(old_controller->closes, 1);
  EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"app://localhost/"});
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(WebView2HostTest, ThePageLoadsOnlyOnceTheDocumentScriptsAreInPlace) {
  // Set before attaching, because the script is registered during attach and its completion would
  // otherwise arrive at once.
  creation_.environment->controller->web_view->hold_script_completions = true;
  attach(config());
  ASSERT_EQ(view().script_completions.size(), 1u);
  pump();
  EXPECT_TRUE(view().navigated.empty());
  ASSERT_EQ(view().script_completions[0]->Invoke(S_OK, L"id"), S_OK);
  // Checked without pumping, so the navigation has to start inside the completion.
  EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"app://localhost/"});
  // A late second completion loads nothing more.
  ASSERT_EQ(view().script_completions[0]->Invoke(S_OK, L"id"), S_OK);
  EXPECT_EQ(view().navigated.size(), 1u);
  EXPECT_TRUE(fatal_.empty());

  // A bridge that could not be added ends the program instead of loading a dead page.
  host_.reset();
  creation_.environment = make<FakeEnvironment>();
  creation_.environment->controller->web_view->hold_script_completions = true;
  attach(config());
  // E_FAIL is 0x80004005, the number that appears in the expected text. The page must not load, as
  // it would have no way to reach the program.
  ASSERT_EQ(view().script_completions[0]->Invoke(E_FAIL, nullptr), S_OK);
  EXPECT_TRUE(view().navigated.empty());
  EXPECT_EQ(fatal_, std::vector<std::string>{
                        "Error running Tavrisol: the web view cannot be created (0x80004005)"});
}

TEST_F(WebView2HostTest, NoRuntimeEndsWithTheRuntimeMessage) {
  // The loader could not be had; the function fails at once; the completion reports a
  // failure; the controller cannot be made.
  auto without_loader = config();
  // A null function means that the loader wasn't found. attach() has to notice this before calling
  // it and return the text about the missing runtime.
  without_loader.create_environment = nullptr;
  WebView2Host no_loader(std::move(without_loader));
  auto attached = no_loader.attach(parent_);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), kWebViewRuntimeMissingText);

  creation_.returned = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  WebView2Host failing(config());
  attached = failing.attach(parent_);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), kWebViewRuntimeMissingText);

  creation_.returned = S_OK;
  creation_.completed = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  WebView2Host completing(config());
  // Attaching succeeds here, since the function itself returned S_OK. The failure is known only
  // from the completion, so it comes through the fatal callback.
  ASSERT_TRUE(completing.attach(parent_));
  EXPECT_EQ(fatal_, std::vector<std::string>{kWebViewRuntimeMissingText});

  fatal_.clear();
  creation_.completed = S_OK;
  creation_.environment->controller_result = E_ACCESSDENIED;
  WebView2Host no_controller(config());
  ASSERT_TRUE(no_controller.attach(parent_));
  ASSERT_EQ(fatal_.size(), 1u);
  // The runtime is present in this case, so the message gives the error code instead:
  // E_ACCESSDENIED is 0x80070005.
  EXPECT_EQ(fatal_[0], "Error running Tavrisol: the web view cannot be created (0x80070005)");
}

// --- Release while hidden -------------------------------------------------------------

// How many references `object` has.
ULONG references(IUnknown* object) {
  // Release returns the count that is left, so raising and dropping it once gives the number held
  // before: with one holder it goes from 1 to 2 and back, and 1 is returned.
  object->AddRef();
  return object->Release();
}

// Adds a short release delay and the steps of hiding and showing. A release has two stages: when
// the delay has passed the host asks the page for its state, and the web view is closed once the
// test answers.
class WebView2Release : public WebView2HostTest {
 protected:
  static constexpr auto kDelay = std::chrono::milliseconds(50);
  void attach_with_delay() {
    auto with = config();
    with.release_delay = kDelay;
    attach(std::move(with));
  }
  // Both calls are needed to start the delay. A window that is merely not shown counts as
  // minimised, and its web view stays.
  void hide() {
    host_->set_shown(false);
    host_->set_hidden(true);
  }
  // Shows the window again; a released web view is made over a fresh environment.
  void show() {
    // A new environment only if the web view is gone. If it still lives, replacing the environment
    // would make view() point to a web view the host doesn't use.
    if (!host_->web_view()) creation_.environment = make<FakeEnvironment>();
    host_->set_hidden(false);
    host_->set_shown(true);
  }
  // Runs the message loop until a timer of `span` set now has fired: every timer of the
  // host that was due earlier has fired by then.
  void pump_past(std::chrono::milliseconds span) {
    bool fired = false;
    // A timer callback is a plain function pointer, so the lambda can't capture `fired`. It
    // reaches the local through this static pointer, which is set again on each call.
    static bool* flag = nullptr;
    flag = &fired;
    const UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(span.count()),
                                    [](HWND, UINT, UINT_PTR, DWORD) { *flag = true; });
    ASSERT_TRUE(timer);
    ASSERT_TRUE(pump_until([&] { return fired; }));
    // A timer set this way keeps firing. It is stopped before `fired` goes out of scope, or a
    // later tick would write through a dangling pointer. With a null window, the id needed for
    // this is the one SetTimer returned.
    KillTimer(nullptr, timer);
  }
  // The exact script the host must run. It returns the page's state as JSON text, or an empty
  // string if the page offers no such function, so a page without one isn't an error.
  static std::wstring capture_script() {
    return L"(() => { const f = window.__tavrisolViewState; return typeof f === 'function' ? "
           L"JSON.stringify(f()) : ''; })()";
  }
};

TEST_F(WebView2Release, HiddenLongEnoughTheWebViewGoesAndShowingBringsThePageBack) {
  attach_with_delay();
  // A command of the page that is released is answered only after the release.
  message(L"app://localhost/", R"({"id":7,"cmd":"later"})");
  ASSERT_TRUE(later_);

  hide();
  ASSERT_TRUE(pump_until([&] { return !view().executed.empty(); }));
  EXPECT_EQ(view().executed, std::vector<std::wstring>{capture_script()});
  // Taken before showing again, since show() replaces the environment. The controller stays alive
  // after that through old_environment.
  FakeController& old_controller = *creation_.environment->controller.get();
  EXPECT_EQ(old_controller.closes, 0);  // the page's state first
  EXPECT_TRUE(host_->web_view());

  // The answer is the JSON form of the string the page returned.
  ASSERT_EQ(view().script_done->Invoke(S_OK, LR"("{\"screen\":\"servers\",\"n\":1}")"), S_OK);
  EXPECT_EQ(old_controller.closes, 1);
  EXPECT_FALSE(host_->web_view());
  EXPECT_EQ(creation_.calls, 1);
  // The host holds none of them: only the fakes' own links remain.
  auto old_environment = creation_.environment;
  // The one reference left is the environment's own. A higher count would mean that the host still
  // keeps the closed controller, and its memory, in use.
  EXPECT_EQ(references(&old_controller), 1u);

  show();
  // Counted only after show(), because until then creation_ holds the environment as well.
  EXPECT_EQ(references(old_environment.get()), 1u);
  ASSERT_EQ(creation_.calls, 2);
  ASSERT_TRUE(host_->web_view());
  EXPECT_EQ(host_->web_view(), static_cast<ICoreWebView2*>(&view()));
  // The bridge script comes first and the restore script second, both registered before the
  // navigation, so the page finds them when its own code starts.
  ASSERT_EQ(view().scripts.size(), 2u);
  EXPECT_EQ(platform::narrow(view().scripts[0]),
            bridge_page_script(BridgeTransport::webview2_web_message));
  // The keys come out in alphabetical order although the page gave "screen" first: the state is
  // parsed and written out again, not pasted into the script as received.
  EXPECT_EQ(view().scripts[1], LR"(window.__TAVRISOL_RESTORE__ = {"n":1,"screen":"servers"};)");
  EXPECT_EQ(view().scripts_at_navigation, 2u);
  EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"app://localhost/"});
  EXPECT_TRUE(creation_.environment->controller->visible);
  EXPECT_TRUE(fatal_.empty());

  // The released page's answer does not reach the new page; the new page is served and
  // answered as the first was.
  later_(CommandAnswer::success("connected"));
  later_ = nullptr;
  message(L"app://localhost/", R"({"id":1,"cmd":"vpn_get_status"})");
  ASSERT_TRUE(pump_until([&] { return !view().posted.empty(); }));
  pump();
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0]["id"], 1);
  auto args = make<FakeResourceRequestedArgs>();
  args->request->uri = L"app://localhost/";
  ASSERT_EQ(view().resource_requested->Invoke(&view(), args.get()), S_OK);
  ASSERT_TRUE(args->response);
  EXPECT_EQ(static_cast<FakeResponse*>(args->response.get())->body, kIndex);
  EXPECT_TRUE(old_environment->controller->web_view->posted.empty());

  // The restore script was for that one page: a later release without a state adds none.
  hide();
  ASSERT_TRUE(pump_until([&] { return !view().executed.empty(); }));
  // The JSON form of an empty string, which is what the script gives without a state function. The
  // web view is released all the same.
  view().script_done->Invoke(S_OK, LR"("")");
  EXPECT_FALSE(host_->web_view());
  show();
  ASSERT_TRUE(host_->web_view());
  EXPECT_EQ(view().scripts.size(), 1u);
}

TEST_F(WebView2Release, OnlyAJsonObjectIsHandedToTheNextPage) {
  attach_with_delay();
  const std::pair<HRESULT, const wchar_t*> answers[] = {
      {S_OK, LR"("")"},             // the page has no state function
      {S_OK, L"null"},              //
      {S_OK, L"42"},                // not a string
      {S_OK, LR"("[1,2]")"},        // a string, but not of an object
      {S_OK, LR"("\"text\"")"},     //
      {S_OK, LR"("{\"a\":")"},      // cut short
      {S_OK, L"{\"a\":1}"},         // an object, but not as the string the script returns
      {S_OK, nullptr},              //
      {E_FAIL, LR"("{\"a\":1}")"},  // the script failed
  };
  // Each round hides, answers and shows again, so every answer meets a fresh web view. Whatever
  // the answer, the release goes ahead and the next page loads with the bridge script alone.
  for (const auto& [result, answer] : answers) {
    const std::string name = answer ? platform::narrow(answer) : "(none)";
    hide();
    ASSERT_TRUE(pump_until([&] { return !view().executed.empty(); })) << name;
    ASSERT_EQ(view().script_done->Invoke(result, answer), S_OK) << name;
    EXPECT_FALSE(host_->web_view()) << name;  // released all the same
    show();
    ASSERT_TRUE(host_->web_view()) << name;
    EXPECT_EQ(view().scripts.size(), 1u) << name;  // the bridge script alone
    EXPECT_EQ(view().navigated, std::vector<std::wstring>{L"app://localhost/"}) << name;
  }
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(WebView2Release, ShownAgainInTimeNothingIsReleased) {
  attach_with_delay();
  FakeController& controller = *creation_.environment->controller.get();

  // Shown before the delay; minimised only (still on the taskbar).
  hide();
  show();
  host_->set_shown(false);
  // Four times the delay, 200 ms, is enough for a timer left running by the earlier hide, or one
  // wrongly started by minimising, to fire and be seen as an executed script.
  pump_past(kDelay * 4);
  EXPECT_TRUE(view().executed.empty());
  host_->set_shown(true);

  // Shown while the page's state was being taken: its answer comes too late.
  hide();
  ASSERT_TRUE(pump_until([&] { return view().executed.size() == 1; }));
  // Keeps the first completion, because the next capture replaces it in the slot.
  auto late = view().script_done;
  show();
  // The window is visible again, so this answer must not close the web view the user is looking
  // at.
  late->Invoke(S_OK, LR"("{\"a\":1}")");
  EXPECT_EQ(controller.closes, 0);
  EXPECT_TRUE(host_->web_view());
  EXPECT_EQ(creation_.calls, 1);

  // Hidden again: a new capture, and only its own answer releases.
  hide();
  ASSERT_TRUE(pump_until([&] { return view().executed.size() == 2; }));
  // A capture is pending again, but this answer belongs to the earlier one. The host has to tell
  // the two apart and not just check that it is waiting for an answer.
  late->Invoke(S_OK, LR"("{\"a\":1}")");
  EXPECT_EQ(controller.closes, 0);
  view().script_done->Invoke(S_OK, LR"("{\"b\":2}")");
  EXPECT_EQ(controller.closes, 1);
  EXPECT_FALSE(host_->web_view());
  show();
  ASSERT_EQ(view().scripts.size(), 2u);
  // The state comes from the second capture. A restore script with "a" would mean that the late
  // answer had been stored after all.
  EXPECT_EQ(view().scripts[1], LR"(window.__TAVRISOL_RESTORE__ = {"b":2};)");
}

}  // namespace
}  // namespace tavrisol::shell::win32
