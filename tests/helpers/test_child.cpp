// Helper program of the tests. Usage: tavrisol-test-child <mode> [values...]
//   stay [seconds]      sleep (60 s at most unless given), then exit 0
//   exit <code>         exit with that code at once
//   print <out> <err>   write <out> to stdout and <err> to stderr, exit 0
//   flood <bytes>       write that many bytes to stdout and to stderr, interleaved
//   env <name>          print the variable's value ("<unset>" when absent)
//   cwd                 print the working folder
//   fds                 print the open descriptors above 2, one per line
//   args ...            print each further argument on its own line
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "stay") {
    unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 60;
    while (seconds > 0) seconds = sleep(seconds);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "print" && argc > 3) {
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    long remaining = std::atol(argv[2]);
    std::string chunk(4096, 'x');
    while (remaining > 0) {
      const size_t n = remaining < 4096 ? static_cast<size_t>(remaining) : 4096;
      std::fwrite(chunk.data(), 1, n, stdout);
      std::fwrite(chunk.data(), 1, n, stderr);
      remaining -= static_cast<long>(n);
    }
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::fputs(value ? value : "<unset>", stdout);
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return 1;
    std::fputs(buffer, stdout);
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) std::printf("%d\n", fd);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  return 64;
}
