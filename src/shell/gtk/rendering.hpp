#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rendering_choice.hpp"

namespace tavrisol::shell {

// The choice for this machine and environment.
Rendering detect_rendering();

// Sets an environment variable for the life of the object, then puts back what was there.
// Only for start-up, before the program's own threads exist.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// gtk_init_check for the given rendering. For software rendering, GL stays out of this
// process: GDK does not load it to pick visuals, and WebKit's EGL display here (opened
// once, with the first settings object) finds no driver. The web process, started later
// with the unchanged environment, keeps its own. False when the display cannot be opened.
bool start_gtk(Rendering rendering);

}  // namespace tavrisol::shell
