#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vantrel {

// What an export left out or changed, as lines under its done message: the
// first few, then how many more the log holds.
inline std::string export_notes_list(const std::vector<std::string>& notes, std::size_t shown = 5) {
  std::string text;
  for (std::size_t i = 0; i < notes.size() && i < shown; ++i) text += "\n- " + notes[i];
  if (notes.size() > shown) text += fmt::format("\n(and {} more in the log)", notes.size() - shown);
  return text;
}

}  // namespace vantrel
