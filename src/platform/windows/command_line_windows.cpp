#include "command_line.hpp"

#include "wide_text.hpp"

namespace tavrisol::platform {

void append_command_line_argument(std::wstring& line, std::wstring_view argument) {
  const bool quote =
      argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
  if (!quote) {
    // Without a double quote in it, backslashes carry no meaning and stay as they are.
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a double quote.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::optional<std::wstring> build_command_line(std::wstring_view program,
                                               const std::vector<std::string>& arguments) {
  if (program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos) {
    return std::nullopt;
  }
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const auto& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    line += L' ';
    append_command_line_argument(line, widen(argument));
  }
  return line;
}

}  // namespace tavrisol::platform
