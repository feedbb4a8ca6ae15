// The Settings page's install of the helper service: the per-user installer's one elevated
// step (tavrisol-helper.exe --setup), run from the app's own folder with one UAC prompt.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "../paths.hpp"
#include "../platform_services.hpp"
#include "user_sid.hpp"
#include "wide_text.hpp"
#include "win_handles.hpp"

namespace tavrisol::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kHelperProgram[] = L"tavrisol-helper.exe";

class ElevatedServiceSetup final : public ServiceInstaller {
 public:
  explicit ElevatedServiceSetup(std::optional<fs::path> folder) : folder_(std::move(folder)) {}

  Expected<void, std::string> install(std::chrono::milliseconds limit) override {
    // A folder given at construction wins, and program_dir() is asked only when none was given.
    // The result serves both as the place of the program and as the setup's working directory.
    const std::optional<fs::path> folder = folder_ ? folder_ : program_dir();
    if (!folder) return unexpected(std::string("The app's own folder cannot be found"));
    // By its full path only: nothing is looked for on the search path.
    const fs::path program = *folder / kHelperProgram;
    // With the error_code overload a path that cannot be examined gives false instead of throwing,
    // so it ends in the same message as an absent file.
    std::error_code error;
    if (!fs::is_regular_file(program, error))
      return unexpected("The service's program is missing: " + narrow(program.native()));
    auto sid = process_user_sid();
    if (!sid) return unexpected(sid.error());
    // The user is named explicitly because a UAC prompt may be answered with another account's
    // credentials, and the elevated process would then see that account as its own user.
    const std::wstring parameters = L"--setup --user " + widen(*sid);

    // The shell may hand the start to its extensions, which want COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto outcome = run_elevated(program, parameters, *folder, limit);
    // Only a successful CoInitializeEx is balanced, S_FALSE (already initialized) included. If the
    // thread already has another COM mode the call fails, and uninitializing here would undo
    // someone else's initialization.
    if (SUCCEEDED(com)) CoUninitialize();
    return outcome;
  }

 private:
  static Expected<void, std::string> run_elevated(const fs::path& program,
                                                  const std::wstring& parameters,
                                                  const fs::path& folder,
                                                  std::chrono::milliseconds limit) {
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    // NOCLOSEPROCESS makes the shell hand back the process handle that the wait below needs;
    // NOASYNC makes the call finish its work before returning, as this thread may have no message
    // loop.
    run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    run.lpVerb = L"runas";
    run.lpFile = program.c_str();
    run.lpParameters = parameters.c_str();
    run.lpDirectory = folder.c_str();
    run.nShow = SW_HIDE;
    if (!ShellExecuteExW(&run)) {
      if (GetLastError() == ERROR_CANCELLED)
        return unexpected(std::string(
            "Administrator rights were not given: full-system protection was not installed"));
      return unexpected("Cannot start the service's setup: " + last_os_error().text());
    }
    if (!run.hProcess) return unexpected(std::string("The service's setup gave no process"));
    UniqueWinHandle process(run.hProcess);
    // A negative limit becomes 0 and a huge one stops at INFINITE - 1, so the wait is always
    // bounded: 30000 ms stays 30000, -5 becomes 0.
    const auto wait = static_cast<DWORD>(
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
    // A timeout only closes our handle; the setup itself is not ended and may still complete.
    if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0)
      return unexpected(std::string("The service's setup did not finish in time"));
    DWORD code = 1;
    if (!GetExitCodeProcess(process.get(), &code))
      return unexpected("The service's setup cannot be read: " + last_os_error().text());
    if (code != 0)
      return unexpected("The service's setup failed (exit code " + std::to_string(code) + ")");
    return {};
  }

  std::optional<fs::path> folder_;
};

}  // namespace

std::unique_ptr<ServiceInstaller> make_service_installer(std::optional<fs::path> program_folder) {
  return std::make_unique<ElevatedServiceSetup>(std::move(program_folder));
}

}  // namespace tavrisol::platform
