// The real window in this process under its own Xvfb with a local shell tab:
// double-width (CJK) text as the pane draws it. The cursor left on a wide
// character written into the last column shows on that character, and the
// find bar's current match covers every cell of the wide text it found.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/settings_store.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/terminal_window_test_util.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/terminal/terminal_text.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel;
using namespace korvel::ui;
using namespace termtest;

void save_shot(const qmtest::TempHome& home, const qmtest::Screenshot& shot,
               const std::string& name) {
  std::string error;
  ASSERT_TRUE(qmtest::write_png(home.file(name), shot.rgba, shot.width, shot.height, error))
      << error;
  if (const char* dir = std::getenv("QM_SHOT_DIR"))
    qmtest::write_png(std::string(dir) + "/" + name, shot.rgba, shot.width, shot.height, error);
}

// Where a run of cells of one screen line lies in the picture, in pixels.
struct CellBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
};

CellBox cell_box(const PaneGeometry& p, float sx, float sy, int line, int first_col, int cols) {
  CellBox b;
  b.x0 = static_cast<int>((p.x + p.cell_w * static_cast<float>(first_col)) * sx + 0.5f);
  b.x1 = static_cast<int>((p.x + p.cell_w * static_cast<float>(first_col + cols)) * sx + 0.5f);
  b.y0 = static_cast<int>((p.y + p.cell_h * static_cast<float>(line)) * sy + 0.5f);
  b.y1 = static_cast<int>((p.y + p.cell_h * static_cast<float>(line + 1)) * sy + 0.5f);
  return b;
}

// The screen line (0 at the pane's top) that shows a snapshot row.
int screen_line(const PaneGeometry& p, int row) {
  return row - (p.total_rows - p.offset - p.screen_rows);
}

bool same_rgb(const qmtest::Rgba& a, const qmtest::Rgba& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

class TerminalUnicodeWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("KORVEL_SESSION_LOG");
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    options.frame_limit = 4000;  // an upper bound; the test quits when it is done
  }

  qmtest::TempHome home;
  UiShellWindowOptions options;
};

TEST_F(TerminalUnicodeWindow, CursorAfterAWideCharacterInTheLastColumnAndAWideMatchShow) {
  UiShellState state = app::make_demo_shell_state({});
  state.connection_log.clear();
  state.hotkeys = core::make_default_hotkeys();
  enum class Step { Open, WaitOutput, ShootCursor, Find, ShootFind, Done } step = Step::Open;
  bool asked = false;
  std::string screen, seen;
  int cols = 0, cursor_line = -1, match_line = -1, match_col = -1;
  PaneGeometry pane;
  float sx = 1, sy = 1;
  qmtest::Screenshot cursor_shot, find_shot;
  ShellWindowHooks hooks;
  hooks.before_requests = [&](UiShellModel& model, TerminalWindow& t, std::int32_t) {
    TerminalTab* tab = t.active_tab();
    screen = tab ? screen_text(tab->session) : "";
    sx = t.pixel_ratio_x;
    sy = t.pixel_ratio_y;
    switch (step) {
      case Step::Open:
        // Typed once the pane gave the session its size and the shell its
        // prompt, so that the columns counted are the ones the output meets.
        if (local_tab_running(model, t, asked) && t.metrics.pane.w > 0 &&
            t.metrics.pane.columns == tab->session.cols() &&
            screen.find_first_of("#$") != std::string::npos) {
          // 中文 then, on a line of its own, 中 in the last two columns with
          // the cursor left after it while `read` waits. The command line
          // holds the characters as escapes only, so the output alone matches.
          cols = tab->session.cols();
          push_text("printf 'x\\344\\270\\255\\346\\226\\207abc\\n%" + std::to_string(cols - 2) +
                    "s\\344\\270\\255' ''; read v");
          push_key(SDLK_RETURN);
          step = Step::WaitOutput;
        }
        break;
      case Step::WaitOutput: {
        bool parked = false;
        tab->session.with_snapshot([&](const KorvelSnapshot& s) {
          seen = "cols " + std::to_string(s.cols) + " cursor " + std::to_string(s.cursor_row) +
                 "," + std::to_string(s.cursor_col) + " of " + std::to_string(s.rows);
          if (s.cols != cols || s.cursor_row < 0 || s.cursor_row >= s.rows) return;
          const KorvelCell* row = s.cells + static_cast<std::size_t>(s.cursor_row) * s.cols;
          parked = s.cursor_col == cols - 1 && row[cols - 2].codepoint == 0x4E2D;
        });
        seen += " metrics " + std::to_string(t.metrics.cursor_col);
        if (parked && t.metrics.pane.w > 0 && t.metrics.cursor_col == cols - 1) {
          pane = t.metrics.pane;
          cursor_line = screen_line(pane, t.metrics.cursor_row);
          step = Step::ShootCursor;
        }
        break;
      }
      case Step::ShootCursor: break;  // the picture is taken before the present
      case Step::Find:
        if (t.find.count == 1 && !t.find.cache_matches.empty()) {
          match_line = screen_line(t.metrics.pane, t.find.cache_matches[0].row);
          match_col = t.find.cache_matches[0].col;
          step = Step::ShootFind;
        }
        break;
      default: break;
    }
  };
  hooks.before_present = [&](std::int32_t, int w, int h) {
    if (step == Step::ShootCursor) {
      cursor_shot.take(w, h);
      save_shot(home, cursor_shot, "wide_cursor.png");
      push_key(SDLK_f, KMOD_LCTRL | KMOD_LSHIFT);  // the Find hotkey
      push_text("\xe4\xb8\xad\xe6\x96\x87");  // 中文
      step = Step::Find;
    } else if (step == Step::ShootFind) {
      find_shot.take(w, h);
      save_shot(home, find_shot, "wide_match.png");
      step = Step::Done;
      push_quit();
    }
  };
  ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
  ASSERT_EQ(step, Step::Done) << seen << "\n" << screen;
  ASSERT_GT(pane.cell_w, 0.0f);

  // The cursor is a block in the text colour: over 中 in the last two
  // columns most pixels differ from the background of the blank cells that
  // lead up to it (the glyph's strokes alone cover far less).
  {
    const CellBox wide = cell_box(pane, sx, sy, cursor_line, cols - 2, 2);
    const CellBox blank = cell_box(pane, sx, sy, cursor_line, 0, 1);
    const qmtest::Rgba bg = qmtest::pixel_at(cursor_shot.rgba, cursor_shot.width,
                                             (blank.x0 + blank.x1) / 2, (blank.y0 + blank.y1) / 2);
    int lit = 0, all = 0;
    for (int y = wide.y0; y < wide.y1; ++y)
      for (int x = wide.x0; x < wide.x1; ++x, ++all)
        if (!same_rgb(qmtest::pixel_at(cursor_shot.rgba, cursor_shot.width, x, y), bg)) ++lit;
    ASSERT_GT(all, 0);
    EXPECT_GT(lit * 2, all) << lit << " of " << all << " pixels differ from the background";
  }

  // The current match 中文 is drawn on the match colour over all four of its
  // cells, not over the first two only.
  {
    ASSERT_EQ(match_col, 1);
    const CellBox row = cell_box(pane, sx, sy, match_line, 0, cols);
    int left = find_shot.width, right = -1;
    for (int y = row.y0; y < row.y1; ++y)
      for (int x = row.x0; x < row.x1; ++x) {
        const qmtest::Rgba p = qmtest::pixel_at(find_shot.rgba, find_shot.width, x, y);
        if (p.r == 0xE0 && p.g == 0x8A && p.b == 0x1E) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    const CellBox match = cell_box(pane, sx, sy, match_line, 1, 4);
    ASSERT_GE(right, left) << "no match colour on the match's row";
    EXPECT_LE(left, match.x0 + 1);
    EXPECT_GE(right, match.x1 - 2)
        << "the match colour ends at x " << right << ", the text at " << match.x1;
  }
}

}  // namespace
