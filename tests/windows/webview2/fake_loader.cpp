// Stands in for WebView2Loader.dll in the loader's tests: its environment-creating function
// answers with a mark the test recognises. Built a second time without the function
// (TAVRISOL_FAKE_LOADER_NO_EXPORT) for the missing-export case.
#include <windows.h>

#ifndef TAVRISOL_FAKE_LOADER_NO_EXPORT
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return 0x2A;
}
#else
extern "C" __declspec(dllexport) int tavrisol_fake_loader_without_the_function() { return 0; }
#endif
