/*
 * Collects commands into pending between start and finish; a successful finish keeps the macro in
 * macros and also hands the caller a copy.
 */
#include "app/core/macro_recorder.h"

namespace korvel::core {

void MacroRecorder::start() {
  recording = true;
  pending.clear();
}

void MacroRecorder::record_command(const std::string& command, int delay_ms) {
  if (!recording || command.empty()) return;
  pending.push_back({command, delay_ms < 0 ? 0 : delay_ms});
}

void MacroRecorder::cancel() {
  recording = false;
  pending.clear();
}

bool MacroRecorder::finish(const std::string& name, const std::string& description,
                           RecordedMacro& out) {
  if (!recording || pending.empty()) {
    recording = false;
    pending.clear();
    return false;
  }
  RecordedMacro m{name, description, std::move(pending)};
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
  // recording.
  pending.clear();
  recording = false;
  macros.push_back(m);
  out = std::move(m);
  return true;
}

}  // namespace korvel::core
