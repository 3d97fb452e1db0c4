#pragma once

#include <optional>
#include <string>

namespace vantrel {

class toolkit_UI;

// What a newcomer reads first: what the program does, where its models come
// from (with a way into Preferences) and the first step to take.
inline constexpr const char* kWelcomeWindowId = "welcome";

// Opens the welcome window, or brings it forward (then absent).
std::optional<std::string> open_welcome_window(toolkit_UI& ui);

// At start: opens it while the "show_welcome" setting is on; whether it opened.
bool open_welcome_window_at_start(toolkit_UI& ui);

}  // namespace vantrel
