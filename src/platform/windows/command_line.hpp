// Building a Windows command line from an argument list. A Windows program receives one
// line of text and splits it itself; these are the rules that the C runtime and
// CommandLineToArgvW use to split it, so every argument arrives as exactly one argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrisol::platform {

// Appends one argument: as it is when it needs no quotes; otherwise between double quotes,
// each double quote preceded by a backslash and each run of backslashes that comes before a
// double quote (or the closing quote) doubled.
void append_command_line_argument(std::wstring& line, std::wstring_view argument);

// The whole line: the program between double quotes, then each argument after a blank.
// Nothing when an argument holds a NUL character or the program a double quote, which no
// command line can carry.
std::optional<std::wstring> build_command_line(std::wstring_view program,
                                               const std::vector<std::string>& arguments);

}  // namespace tavrisol::platform
