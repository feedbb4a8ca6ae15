// The program's one log. Every progress line goes to standard error, to the log file in
// the per-user data folder once the program has opened it, and to a bounded ring in
// memory with sequence numbers, which the log_read command answers from (the interface
// shows it). The lines say what the tunnel did; configurations and credentials are never
// part of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrisol {

namespace platform {
class AppPaths;
}

inline constexpr char kLogFileName[] = "tavrisol.log";
inline constexpr std::size_t kLogFileLimit = 1 << 20;
inline constexpr std::size_t kLogRingLines = 1000;

struct LogLine {
  std::uint64_t seq = 0;
  std::string text;
};

// An answer of log_read: the kept lines after the asked sequence number, oldest first, and
// the number to ask after next time (the newest line's, 0 before the first).
struct LogPage {
  std::vector<LogLine> lines;
  std::uint64_t next = 0;
};

nlohmann::ordered_json to_json_value(const LogPage& page);

struct LogSinkOptions {
  std::size_t ring_lines = kLogRingLines;
  // Once the file grows past this many bytes, its older half is dropped.
  std::size_t file_limit = kLogFileLimit;
  bool to_stderr = true;
};

class LogSink {
 public:
  explicit LogSink(LogSinkOptions options = {}) : options_(options) {}

  // Writes "[VPN] " + text: one write to standard error, one line to the file, one entry
  // in the ring.
  void write(std::string_view text);

  // From now on each line is also appended to `file` (created the user's only), each after
  // its UTC time. A second call moves the log to the new file.
  void open_file(std::filesystem::path file);

  // The kept lines with a sequence number above `since`; every kept line without it.
  LogPage read(std::optional<std::uint64_t> since) const;

 private:
  void append_to_file(const std::string& line);

  const LogSinkOptions options_;
  mutable std::mutex ring_mutex_;
  std::deque<LogLine> ring_;
  std::uint64_t last_seq_ = 0;
  // Standard error and the file: the ring's readers never wait for a write.
  std::mutex output_mutex_;
  std::optional<std::filesystem::path> file_;
  std::uintmax_t file_size_ = 0;
};

// The process's log, which progress_line writes to.
LogSink& process_log();

// Opens the process's log file in the per-user data folder (`<data folder>/tavrisol.log`);
// nothing when the folder is unknown. The programs call it once at start-up.
void open_process_log_file(const platform::AppPaths& paths);

}  // namespace tavrisol
