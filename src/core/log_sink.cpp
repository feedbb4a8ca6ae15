#include "log_sink.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/app_paths.hpp"
#include "platform/files.hpp"
#include "utc_time.hpp"

namespace tavrisol {

nlohmann::ordered_json to_json_value(const LogPage& page) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const LogLine& line : page.lines) {
    lines.push_back({{"seq", line.seq}, {"text", line.text}});
  }
  return {{"lines", std::move(lines)}, {"next", page.next}};
}

void LogSink::write(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 7);
  line.append("[VPN] ").append(text);
  {
    std::lock_guard guard(ring_mutex_);
    ring_.push_back({++last_seq_, line});
    while (ring_.size() > options_.ring_lines) ring_.pop_front();
  }
  line.push_back('\n');
  std::lock_guard guard(output_mutex_);
  if (options_.to_stderr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (file_) append_to_file(line);
}

void LogSink::open_file(std::filesystem::path file) {
  std::lock_guard guard(output_mutex_);
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  file_size_ = error ? 0 : size;
  file_ = std::move(file);
}

LogPage LogSink::read(std::optional<std::uint64_t> since) const {
  LogPage page;
  std::lock_guard guard(ring_mutex_);
  for (const LogLine& line : ring_) {
    if (!since || line.seq > *since) page.lines.push_back(line);
  }
  page.next = last_seq_;
  return page;
}

// A line that cannot be written is lost to the file only: the log has no other place to
// say so than the line itself, which standard error and the ring still hold.
void LogSink::append_to_file(const std::string& line) {
  const std::string entry = utc_timestamp(std::chrono::system_clock::now()) + " " + line;
  if (!platform::append_private_file(*file_, entry)) return;
  file_size_ += entry.size();
  if (file_size_ <= options_.file_limit) return;
  // Past the limit the newer half stays, from its first whole line on. A file that cannot
  // be read back (another writer made it far larger, a link was put in its place) starts
  // afresh with this line.
  auto read = platform::read_private_file(*file_, 4 * options_.file_limit);
  std::string content = entry;
  if (read) content = std::move(*read);
  const std::size_t keep = options_.file_limit / 2;
  std::size_t from = content.size() > keep ? content.size() - keep : 0;
  if (from > 0 && content[from - 1] != '\n') {
    const auto end_of_line = content.find('\n', from);
    from = end_of_line == std::string::npos ? content.size() : end_of_line + 1;
  }
  content.erase(0, from);
  if (platform::write_private_file(*file_, content)) file_size_ = content.size();
}

LogSink& process_log() {
  // Never destroyed: lines written while the program ends still find it.
  static LogSink* const log = new LogSink();
  return *log;
}

void open_process_log_file(const platform::AppPaths& paths) {
  const auto folder = paths.app_data_dir();
  if (!folder) return;
  // The application's own folder is ours; the one it lies in is the user's.
  platform::create_private_folder(*folder, folder->parent_path());
  process_log().open_file(*folder / kLogFileName);
}

}  // namespace tavrisol
