#pragma once
// Records the commands typed into a terminal as a macro. It does no input, timing
// or output of its own: the window feeds it from its UI thread.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::core {

struct MacroStep {
  std::string command;  // as typed, without the line end
  std::int32_t delay = 0;  // ms since the previous command (or the start); never negative
};

struct RecordedMacro {
  std::string name;
  std::string description;
  std::vector<MacroStep> steps;
};

struct MacroRecorder {
  std::vector<RecordedMacro> macros;  // finished during this run, oldest first
  std::vector<MacroStep> pending;  // the recording under way
  bool recording = false;

  // Begins a recording; one under way is restarted and its steps dropped.
  void start();
  // Ignored unless recording and `command` is not empty; a negative delay counts as 0.
  void record_command(const std::string& command, int delay_ms);
  void cancel();
  // True with the macro in `out` when a recording with at least one step was under
  // way; always ends the recording. `out` is untouched on false.
  bool finish(const std::string& name, const std::string& description, RecordedMacro& out);
};

}  // namespace korvel::core
