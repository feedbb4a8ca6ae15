// The start-at-login registration as text: the one argument that makes the program start
// hidden, the Windows Run value and the XDG autostart entry.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace tavrisol::platform {

// The one argument of the program's own: start with the window hidden, the tray present.
inline constexpr std::string_view kStartHiddenArgument = "--hidden";

// True when the command line (without the program name) holds the start-hidden argument;
// anything else on it is ignored.
inline bool wants_start_hidden(std::span<const std::string_view> arguments);

// The Windows Run value: the program's quoted path, then the start-hidden argument.
inline std::string autostart_run_command(std::string_view program_path);

// The Exec line's program: quoted by the desktop entry rules (`"`, `` ` ``, `$` and `\`
// escaped with a backslash inside the quotes, `%` doubled, then every backslash doubled for
// the value).
inline std::string desktop_exec_quoted(std::string_view program_path);

// The XDG autostart entry that starts the program at login with the start-hidden argument.
inline std::string autostart_desktop_entry(std::string_view program_path);

inline bool wants_start_hidden(std::span<const std::string_view> arguments) {
  return std::find(arguments.begin(), arguments.end(), kStartHiddenArgument) != arguments.end();
}

inline std::string autostart_run_command(std::string_view program_path) {
  return "\"" + std::string(program_path) + "\" " + std::string(kStartHiddenArgument);
}

inline std::string desktop_exec_quoted(std::string_view program_path) {
  std::string quoted = "\"";
  for (const char c : program_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone percent sign would start a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // A string value's own escape: each backslash is written twice.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

inline std::string autostart_desktop_entry(std::string_view program_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrisol\n"
         "Comment=Start Tavrisol in the tray at login\n"
         "Exec=" +
         desktop_exec_quoted(program_path) + " " + std::string(kStartHiddenArgument) +
         "\n"
         "Icon=app.tavrisol.vpn\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tavrisol::platform
