// Entry of the Windows suite. Output goes out in binary mode: under Wine a text-mode stdout
// turns every line feed into CR LF, which would reach ctest's test discovery.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A crash ends the test program instead of waiting on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
