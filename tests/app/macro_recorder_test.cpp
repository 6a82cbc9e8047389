/*
 * Checks the life of a recording: start() opens it, record_command() adds steps to pending, and
 * finish() turns them into a macro, while cancel() or another start() drops them.
 */
#include "app/core/macro_recorder.h"

#include <gtest/gtest.h>

using namespace korvel::core;

TEST(MacroRecorder, RecordsOnlyWhileRecording) {
  MacroRecorder r;
  r.record_command("ls", 5);  // before any start
  r.start();
  r.record_command("", 10);  // empty commands are not steps
  r.record_command("cd /srv", 120);
  r.record_command("make", -5);
  RecordedMacro out;
  ASSERT_TRUE(r.finish("macro", "macro", out));
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[0].command, "cd /srv");
  EXPECT_EQ(out.steps[0].delay, 120);
  // The delay of -5 given above is stored as 0.
  EXPECT_EQ(out.steps[1].delay, 0);
  EXPECT_EQ(out.name, "macro");
  // finish() fills the output and also keeps the macro in the recorder's own list.
  EXPECT_EQ(r.macros.size(), 1u);
  EXPECT_EQ(r.macros[0].steps.size(), 2u);
  EXPECT_TRUE(r.pending.empty());
  EXPECT_FALSE(r.recording);
}

TEST(MacroRecorder, FinishFailsWithoutStepsAndLeavesOutputAlone) {
  struct Case {
    const char* name;
    void (*script)(MacroRecorder&);
  };
  const Case cases[] = {
      {"no commands", [](MacroRecorder& r) { r.start(); }},
      {"cancelled",
       [](MacroRecorder& r) {
         r.start();
         r.record_command("ls", 1);
         r.cancel();
       }},
      {"restarted",
       [](MacroRecorder& r) {
         r.start();
         r.record_command("ls", 1);
         // Starting again discards "ls", so finish() has no step to save.
         r.start();
       }},
      {"never started", [](MacroRecorder&) {}},
  };
  for (const Case& c : cases) {
    MacroRecorder r;
    c.script(r);
    // Filled beforehand so that a write by a failing finish() would show.
    RecordedMacro out{"keep", "keep", {{"x", 1}}};
    EXPECT_FALSE(r.finish("macro", "macro", out)) << c.name;
    // A failed finish() still ends the recording.
    EXPECT_FALSE(r.recording) << c.name;
    EXPECT_TRUE(r.pending.empty()) << c.name;
    EXPECT_TRUE(r.macros.empty()) << c.name;
    EXPECT_EQ(out.name, "keep") << c.name;
  }
}
