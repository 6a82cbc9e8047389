// CPU time of one settings-window frame (draw lists only, no GPU) for each
// section, and of one main-view frame with the appearance popover and its
// interface typeface list open over every installed font. The goal is below
// 0.5 ms each. References in the same run: the About section (the frame with
// its sidebar and header only) for the sections, the main view without the
// popover for the popover.
// Prints "ratio settings_<section> = X.XX" and "ratio appearance_popover_fonts =
// X.XX" (the reference's time over ours; higher is better).

#include "app/core/settings_store.h"
#include "app/host/shell_state.h"
#include "bench/app/ratio_reporter.h"
#include "bench/ui/main_view_frames.h"
#include "render/font_catalogue.h"
#include "ui/dialogs/settings_window.h"

#include <benchmark/benchmark.h>

namespace {

using namespace korvel::ui;

UiShellState settings_state(std::int32_t section) {
  UiShellState s;
  s.settings = korvel::app::make_settings_table();
  s.hotkeys = korvel::core::make_default_hotkeys();
  s.settings_section = section;
  s.settings_window_open = true;
  return s;
}

void run_settings_frames(benchmark::State& state, std::int32_t section) {
  UiShellModel model(settings_state(section));
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  UiFrameInput frame;
  frame.mouse_x = 600;
  frame.mouse_y = 300;
  for (auto _ : state) {
    panels.clear();
    glyphs.clear();
    input.begin_frame(frame, UiNavKey::None);
    draw_settings_window(model, {0, 0, 960, 680}, 0, 0, qmbench::main_view_font(), input, panels,
                         glyphs);
    benchmark::DoNotOptimize(panels.data());
    benchmark::DoNotOptimize(glyphs.data());
  }
  state.counters["panels"] = static_cast<double>(panels.size());
  state.counters["glyphs"] = static_cast<double>(glyphs.size());
}

void BM_Terminal(benchmark::State& s) { run_settings_frames(s, kSettingsTerminal); }
void BM_Appearance(benchmark::State& s) { run_settings_frames(s, kSettingsAppearance); }
void BM_Scrolling(benchmark::State& s) { run_settings_frames(s, kSettingsScrolling); }
void BM_Transfers(benchmark::State& s) { run_settings_frames(s, kSettingsTransfers); }
void BM_SessionLog(benchmark::State& s) { run_settings_frames(s, kSettingsSessionLog); }
void BM_Hotkeys(benchmark::State& s) { run_settings_frames(s, kSettingsHotkeys); }
void BM_About(benchmark::State& s) { run_settings_frames(s, kSettingsAbout); }

UiShellState popover_state(bool open) {
  UiShellState s = settings_state(0);
  s.settings_window_open = false;
  s.page = UiPage::Hosts;
  s.appearance_open = open;
  s.ui_font_picker_open = open;
  s.appearance_anchor = {1100, 8, 28, 28};
  return s;
}
void BM_PopoverFonts(benchmark::State& s) {
  // Scanned once before timing, as the window does on first use.
  s.counters["fonts"] = static_cast<double>(korvel::render::system_font_list().size());
  qmbench::run_main_view_frames(s, popover_state(true));
}
void BM_NoPopover(benchmark::State& s) { qmbench::run_main_view_frames(s, popover_state(false)); }

BENCHMARK(BM_Terminal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Appearance)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scrolling)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transfers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionLog)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hotkeys)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_About)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PopoverFonts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoPopover)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qmbench::run_with_ratios(
      argc, argv,
      {{"settings_terminal", "BM_Terminal", "BM_About"},
       {"settings_appearance", "BM_Appearance", "BM_About"},
       {"settings_scrolling", "BM_Scrolling", "BM_About"},
       {"settings_transfers", "BM_Transfers", "BM_About"},
       {"settings_session_log", "BM_SessionLog", "BM_About"},
       {"settings_hotkeys", "BM_Hotkeys", "BM_About"},
       {"appearance_popover_fonts", "BM_PopoverFonts", "BM_NoPopover"}});
}
