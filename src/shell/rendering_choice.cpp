/*
 * Chooses how the web view draws by precedence: an explicit request wins, then Mesa's variable,
 * then whether there is a render node.
 */
#include "rendering_choice.hpp"

#include "ascii.hpp"

namespace tavrisol::shell {

namespace {

// `lower` is given in lower case.
bool ascii_iequals(std::string_view text, std::string_view lower) {
  // Equal lengths turn the prefix test into equality, so "yesterday" does not pass for "yes".
  return text.size() == lower.size() && starts_with_ci(text, lower);
}

// Mesa's reading of a boolean variable.
bool truthy(std::string_view value) {
  for (std::string_view yes : {"1", "true", "yes", "y"}) {
    if (ascii_iequals(value, yes)) return true;
  }
  return false;
}

}  // namespace

Rendering choose_rendering(std::string_view requested, std::string_view always_software,
                           bool render_node) {
  // Tested first, so "composited" holds even when always_software is "1".
  if (ascii_iequals(requested, "composited")) return Rendering::composited;
  if (ascii_iequals(requested, "software")) return Rendering::software;
  if (truthy(always_software)) return Rendering::software;
  return render_node ? Rendering::composited : Rendering::software;
}

}  // namespace tavrisol::shell
