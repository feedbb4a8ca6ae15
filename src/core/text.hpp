// Text forms shared by the core: progress lines, quoted paths, lossy UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrisol {

// Writes "[VPN] " + text to the process's log (log_sink.hpp): standard error, the log
// file, the ring that log_read answers from.
void progress_line(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view text);

// UTF-8 `text` without Unicode white space (the White_Space property: tab to carriage
// return, space, NEL, no-break space, the U+2000 spaces, ideographic space, ...) at either
// end. Invalid bytes are not white space.
std::string_view trim_white_space(std::string_view text);

// The path between double quotes; backslash and double quote escaped with a backslash,
// tab, CR and LF as \t \r \n, any other control character as \u{hex}.
std::string quoted_path(const std::filesystem::path& path);

// The path as UTF-8 text, invalid parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavrisol
