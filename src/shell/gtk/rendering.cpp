/*
 * Gathers what choose_rendering decides on, two environment variables and whether a render node
 * exists, and starts GTK to suit the result. For software rendering, start_gtk wraps each call
 * that would load GL in a ScopedEnvironment, so each override ends with its block.
 */
#include "rendering.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavrisol::shell {

namespace {

bool has_render_node() {
  std::error_code error;
  // With an error code passed, a missing /dev/dri gives an empty range instead of an exception,
  // and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Rendering detect_rendering() {
  return choose_rendering(variable("TAVRISOL_RENDERING"), variable("LIBGL_ALWAYS_SOFTWARE"),
                          has_render_node());
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  // Copied, because g_setenv may invalidate what getenv returned. An unset name leaves previous_
  // empty, so the destructor unsets it rather than storing an empty value.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  g_setenv(name, value, TRUE);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    g_setenv(name_.c_str(), previous_->c_str(), TRUE);
  } else {
    g_unsetenv(name_.c_str());
  }
}

bool start_gtk(Rendering rendering) {
  if (rendering == Rendering::composited) return gtk_init_check(nullptr, nullptr);
  {
    // Read once, when GDK starts.
    const ScopedEnvironment no_gdk_gl("GDK_GL", "disable");
    if (!gtk_init_check(nullptr, nullptr)) return false;
  }
  // libglvnd finds no vendor in an empty list, so WebKit's display here has no EGL.
  const ScopedEnvironment no_egl("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  g_object_unref(webkit_settings_new());
  return true;
}

}  // namespace tavrisol::shell
