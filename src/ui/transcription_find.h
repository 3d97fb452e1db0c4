#pragma once

#include <string>

namespace vantrel {

class toolkit_UI;
class TranscriptEdit;
struct FindTarget;

// Find over a transcription window's lines: the matches' lines can become the
// selection, and replacing goes through the document's line edits (undoable).
FindTarget transcription_find_target(toolkit_UI& ui, TranscriptEdit& edit, const std::string& window_id);

// Ctrl+F and the Edit menu's "Find..." on a transcription window.
void install_transcription_find(toolkit_UI& ui, TranscriptEdit& edit, const std::string& window_id);

}  // namespace vantrel
