// The local file pane in the real window (this process, its own Xvfb,
// llvmpipe), driven by SDL events pushed between frames: rename and new folder
// through the context menu and the name prompt reach the disk, Ctrl+A marks
// every entry, a wheel turned over the file pane below the terminal scrolls
// that pane, the pane paths are read at start and written when they change,
// and a folder double-tapped (each press and its release in one batch, as a
// touchpad sends them) opens.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/core/paths.h"
#include "app/core/sftp_paths.h"
#include "app/core/ui_language.h"
#include "tests/support/gl/gl_golden.h"
#include "tests/support/temp_home.h"
#include "tests/ui/shell/window_events.h"
#include "tests/ui/shell/window_test_util.h"
#include "ui/screens/file_table.h"
#include "ui/shell/shell_window.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace {

using namespace korvel::ui;
namespace files = korvel::files;

bool has_entry(const std::vector<files::FileEntry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

// The on-screen centre of a left-pane row (the page starts 44 px down).
float left_row_y(const UiShellState& s, const std::string& name, float top = 44.0f) {
  const std::vector<std::int32_t> order =
      sorted_file_order(s.local_entries, s.local_sort_key, s.local_sort_ascending);
  for (std::size_t p = 0; p < order.size(); ++p)
    if (s.local_entries[static_cast<std::size_t>(order[p])].name == name)
      return top + 72.0f + 30.0f * static_cast<float>(p) + 15.0f;
  return -1.0f;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FilePaneWindow : public qmtest::WindowSuite {
 protected:
  void SetUp() override {
    qmtest::WindowSuite::SetUp();
    korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
    options.panel_shader_path = "ui_panel.glsl";
    options.text_shader_path = "ui_text.glsl";
    dir = home.file("work");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ::mkdir(home.file(".config").c_str(), 0700);
    ::mkdir(home.file(".config/quillmere").c_str(), 0700);
  }

  // Runs the window until `step` returns true (called after every frame's
  // main view with the window, the model and the frame's number) or a
  // generous limit passes.
  void run(UiShellState state,
           const std::function<bool(SDL_Window*, UiShellModel&, std::int32_t)>& step) {
    ShellWindowHooks hooks;
    SDL_Window* window = nullptr;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    hooks.after_events = [&](SDL_Window* w, std::int32_t) {
      window = w;
      if (done || std::chrono::steady_clock::now() > deadline) {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
      }
    };
    hooks.after_main_view = [&](UiShellModel& m, std::int32_t frame) {
      if (!done && window) done = step(window, m, frame);
    };
    hooks.before_requests = [&](UiShellModel&, TerminalWindow& t, std::int32_t) {
      if (TerminalTab* tab = t.active_tab()) terminal_offset = tab->scrollback_offset;
    };
    // The last picture shown, to look at when a step hangs.
    hooks.before_present = [&](std::int32_t, int w, int h) { last_frame.take(w, h); };
    ASSERT_EQ(run_ui_shell_window(std::move(state), options, hooks), 0);
    EXPECT_TRUE(done) << "the steps did not finish";
    if (const char* build = std::getenv("QM_BUILD_DIR"); build && !last_frame.rgba.empty()) {
      const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string error;
      qmtest::write_png(std::string(build) + "/" + info->name() + ".png", last_frame.rgba,
                        last_frame.width, last_frame.height, error);
    }
  }

  qmtest::TempHome home;
  std::string dir;
  UiShellWindowOptions options;
  std::int32_t terminal_offset = 0;
  qmtest::Screenshot last_frame;
};

// One click of a button at (x, y): the press now, the release a frame later.
struct Clicker {
  int phase = 0;
  // True once both events went out.
  bool click(SDL_Window* w, Uint8 button, float x, float y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    if (phase == 0) {
      qmtest::push_motion(w, ix, iy);
      qmtest::push_button(w, true, button, ix, iy);
      phase = 1;
      return false;
    }
    qmtest::push_button(w, false, button, ix, iy);
    phase = 0;
    return true;
  }
};

TEST_F(FilePaneWindow, RenameAndNewFolderReachTheDiskAndCtrlAMarksEveryEntry) {
  qmtest::write_file(dir + "/alpha.txt", "alpha");
  qmtest::write_file(dir + "/other.txt", "other");
  UiShellState state;
  state.page = UiPage::FileTransfer;
  enum Stage {
    Show,
    MenuOnFile,
    ChooseRename,
    TypeName,
    Confirm,
    Renamed,
    MenuOnNothing,
    ChooseNewFolder,
    TypeFolder,
    ConfirmFolder,
    Made,
    SelectAll,
    Marked
  };
  Stage stage = Show;
  Clicker clicker;
  bool prompt_had_name_selected = false;
  std::size_t marked = 0, expected_marks = 0;
  run(std::move(state), [&](SDL_Window* w, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    // A menu item's centre: the menu (196 wide, `items` rows of 36 and 21
    // more) is kept 8 px inside the 1280 x 800 window; items start 6 below it.
    auto item = [&](int index, int items, float& x, float& y) {
      const float h = static_cast<float>(items) * 36 + 21;
      x = std::max(8.0f, std::min(s.file_menu_x, 1280.0f - 8 - 196)) + 6 + 92;
      y = std::max(8.0f, std::min(s.file_menu_y, 800.0f - 8 - h)) + 6 +
          36.0f * static_cast<float>(index) + 18;
    };
    float x = 0, y = 0;
    switch (stage) {
      case Show:
        if (s.local_path != dir) m.pending_left_pane_path = dir;
        else if (has_entry(s.local_entries, "alpha.txt")) stage = MenuOnFile;
        return false;
      case MenuOnFile:
        if (clicker.click(w, SDL_BUTTON_RIGHT, 200, left_row_y(s, "alpha.txt")))
          stage = ChooseRename;
        return false;
      case ChooseRename:
        if (!s.file_menu_open) return false;
        item(1, 6, x, y);
        if (clicker.click(w, SDL_BUTTON_LEFT, x, y)) stage = TypeName;
        return false;
      case TypeName:
        if (!s.name_prompt_open) return false;
        prompt_had_name_selected = s.name_prompt_text == "alpha.txt" && m.field_edit.anchor == 0 &&
                                   m.field_edit.caret == 9;
        qmtest::push_text(w, "beta.txt");  // replaces the selected name
        stage = Confirm;
        return false;
      case Confirm:
        qmtest::push_key(w, SDLK_RETURN);
        stage = Renamed;
        return false;
      case Renamed:
        if (!has_entry(s.local_entries, "beta.txt")) return false;
        stage = MenuOnNothing;
        return false;
      case MenuOnNothing:
        if (clicker.click(w, SDL_BUTTON_RIGHT, 200, 400)) stage = ChooseNewFolder;
        return false;
      case ChooseNewFolder:
        if (!s.file_menu_open) return false;
        item(2, 5, x, y);
        if (clicker.click(w, SDL_BUTTON_LEFT, x, y)) stage = TypeFolder;
        return false;
      case TypeFolder:
        if (!s.name_prompt_open) return false;
        qmtest::push_text(w, "made");
        stage = ConfirmFolder;
        return false;
      case ConfirmFolder:
        qmtest::push_key(w, SDLK_KP_ENTER);
        stage = Made;
        return false;
      case Made:
        if (!has_entry(s.local_entries, "made")) return false;
        // A click on a row gives the left pane the focus; then Ctrl+A.
        if (clicker.click(w, SDL_BUTTON_LEFT, 200, left_row_y(s, "other.txt"))) stage = SelectAll;
        return false;
      case SelectAll:
        qmtest::push_key(w, SDLK_a, KMOD_LCTRL);
        expected_marks = s.local_entries.size() - 1;  // all but ".."
        stage = Marked;
        return false;
      case Marked: marked = s.local_selection.size(); return marked == expected_marks;
    }
    return false;
  });
  EXPECT_TRUE(prompt_had_name_selected);
  EXPECT_EQ(qmtest::read_file(dir + "/beta.txt"), "alpha");
  EXPECT_NE(::access((dir + "/alpha.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(is_dir(dir + "/made"));
  EXPECT_EQ(expected_marks, 3u);  // beta.txt, made, other.txt
  EXPECT_EQ(marked, expected_marks);
}

TEST_F(FilePaneWindow, TheWheelOverTheFilePaneBelowTheTerminalScrollsThatPane) {
  for (int i = 0; i < 80; ++i) qmtest::write_file(dir + "/f" + std::to_string(100 + i), "x");
  UiShellState state;
  state.page = UiPage::Terminal;
  state.terminal_files_split = true;
  enum Stage { Show, Wheel, Scrolled } stage = Show;
  float scrolled = 0;
  run(std::move(state), [&](SDL_Window* w, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    switch (stage) {
      case Show:
        if (s.local_path != dir) m.pending_left_pane_path = dir;
        else if (s.local_entries.size() > 80) stage = Wheel;
        return false;
      case Wheel: {
        // Well below the terminal, inside the left file pane.
        const UiRect& t = m.terminal_rect;
        const int x = static_cast<int>(t.x + 150), y = static_cast<int>(t.y + t.h + 200);
        qmtest::push_motion(w, x, y);
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = SDL_GetWindowID(w);
        e.wheel.y = -3;
        e.wheel.preciseY = -3.0f;
        e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&e);
        stage = Scrolled;
        return false;
      }
      case Scrolled: scrolled = s.local_scroll_target; return scrolled > 0.5f;
    }
    return false;
  });
  EXPECT_GT(scrolled, 0.5f);
  EXPECT_EQ(terminal_offset, 0);
}

TEST_F(FilePaneWindow, AFolderDoubleTappedOpens) {
  // A tap on a touchpad (or a very quick click) queues its press and release
  // together, so both reach the window in one batch of events. The list's
  // background lies under the rows: it must not take the first tap's click
  // from the row, or the second tap is no double click of that row.
  ASSERT_EQ(::mkdir((dir + "/inner").c_str(), 0755), 0);
  UiShellState state;
  state.page = UiPage::FileTransfer;
  enum Stage { Show, FirstTap, SecondTap, Opened } stage = Show;
  std::int32_t frames_after = 0;
  bool opened = false;
  run(std::move(state), [&](SDL_Window* w, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    const int x = 200, y = static_cast<int>(left_row_y(s, "inner"));
    auto tap = [&](Uint8 clicks) {
      qmtest::push_motion(w, x, y);
      qmtest::push_button(w, true, SDL_BUTTON_LEFT, x, y, clicks);
      qmtest::push_button(w, false, SDL_BUTTON_LEFT, x, y, clicks);
    };
    switch (stage) {
      case Show:
        if (s.local_path != dir) m.pending_left_pane_path = dir;
        else if (has_entry(s.local_entries, "inner")) stage = FirstTap;
        return false;
      case FirstTap:
        tap(1);
        stage = SecondTap;
        return false;
      case SecondTap:
        tap(2);
        stage = Opened;
        return false;
      case Opened:
        opened = s.local_path == dir + "/inner";
        // The folder opens within a few frames or not at all.
        return opened || ++frames_after > 30;
    }
    return false;
  });
  EXPECT_TRUE(opened) << "the double-tapped folder did not open";
}

TEST_F(FilePaneWindow, ATripleClickOpensTheFolderOnce) {
  // The second click opens the folder; the third, which the platform still
  // counts as a repeat, lands on the row that took the folder's place (here
  // the folder's own first sub-folder) and must not open that one too.
  ASSERT_EQ(::mkdir((dir + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/inner/deeper").c_str(), 0755), 0);
  UiShellState state;
  state.page = UiPage::FileTransfer;
  enum Stage { Show, Click1, Click2, Click3, Settle } stage = Show;
  Clicker clicker;
  int x = 200, y = 0;
  std::int32_t frames_after = 0;
  bool opened = false;
  std::string final_path;
  run(std::move(state), [&](SDL_Window* w, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    // A click of the series: press and release a frame apart, as a mouse sends them.
    auto click = [&](Uint8 clicks) {
      if (clicker.phase == 0) {
        qmtest::push_motion(w, x, y);
        qmtest::push_button(w, true, SDL_BUTTON_LEFT, x, y, clicks);
        clicker.phase = 1;
        return false;
      }
      qmtest::push_button(w, false, SDL_BUTTON_LEFT, x, y, clicks);
      clicker.phase = 0;
      return true;
    };
    switch (stage) {
      case Show:
        if (s.local_path != dir) m.pending_left_pane_path = dir;
        else if (has_entry(s.local_entries, "inner")) {
          y = static_cast<int>(left_row_y(s, "inner"));
          stage = Click1;
        }
        return false;
      case Click1:
        if (click(1)) stage = Click2;
        return false;
      case Click2:
        if (click(2)) stage = Click3;
        return false;
      case Click3:
        // The listing of the opened folder is in: "deeper" lies under the pointer.
        if (s.local_path != dir + "/inner" || !has_entry(s.local_entries, "deeper")) return false;
        opened = static_cast<int>(left_row_y(s, "deeper")) == y;
        if (click(3)) stage = Settle;
        return false;
      case Settle: final_path = s.local_path; return ++frames_after > 30;
    }
    return false;
  });
  EXPECT_TRUE(opened) << "the folder did not open under the pointer";
  EXPECT_EQ(final_path, dir + "/inner");
}

TEST_F(FilePaneWindow, PanePathsAreReadAtStartAndWrittenWhenTheyChange) {
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::string conf = korvel::core::resolve_sftp_paths_path();
  qmtest::write_file(conf, "last-local\t" + dir + "\nlocal\t/usr\nremote\t/srv/data\n");
  UiShellState state;
  state.page = UiPage::FileTransfer;
  std::string first_local;
  std::vector<std::string> first_local_marks, first_remote_marks;
  bool first = true;
  run(std::move(state), [&](SDL_Window*, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    if (first) {
      first = false;
      first_local = s.local_path;
      first_local_marks = s.local_recent_paths;
      first_remote_marks = s.remote_recent_paths;
      m.pending_left_pane_path = dir + "/sub";
      return false;
    }
    return s.local_path == dir + "/sub" &&
           qmtest::read_file(conf).find("last-local\t" + dir + "/sub\n") != std::string::npos;
  });
  EXPECT_EQ(first_local, dir);
  EXPECT_NE(std::find(first_local_marks.begin(), first_local_marks.end(), "/usr"),
            first_local_marks.end());
  EXPECT_EQ(first_remote_marks, std::vector<std::string>{"/srv/data"});
  std::string last;
  std::vector<std::string> local, remote;
  korvel::core::load_sftp_paths(last, local, remote);
  EXPECT_EQ(last, dir + "/sub");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front(), dir + "/sub");
  EXPECT_NE(std::find(local.begin(), local.end(), "/usr"), local.end());
  EXPECT_EQ(remote, std::vector<std::string>{"/srv/data"});
}

// The empty remote pane beside a tab without a file channel says so in the language of the
// moment: a click on the language button in the tab bar turns its words into the other language
// and back, as it does every other text of the window.
TEST_F(FilePaneWindow, EmptyRemotePaneFollowsTheLanguageButton) {
  const std::string en =
      "No file channel connected\nConnect an SSH/SFTP, FTP or SMB session to browse files here";
  const std::string zh = "此会话未连接文件通道\n连接一个 SSH/SFTP、FTP 或 SMB 会话后在此浏览文件";
  enum Stage { Open, Tab, English, ToChinese, Chinese, ToEnglish, Back } stage = Open;
  Clicker clicker;
  std::int32_t waited = 0;
  std::vector<std::string> seen;
  run(UiShellState{}, [&](SDL_Window* w, UiShellModel& m, std::int32_t) {
    UiShellState& s = m.state;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w, &ww, &wh);
    // The language button sits at the right end of the tab bar.
    const float lang_x = static_cast<float>(ww) - 48, lang_y = 22;
    switch (stage) {
      case Open:
        s.local_terminal_mode = true;
        s.page = UiPage::Terminal;
        m.pending_local_terminal = true;
        stage = Tab;
        return false;
      case Tab:
        if (s.active_tab >= 0) {
          s.page = UiPage::FileTransfer;
          stage = English;
        }
        return false;
      case English:
        if (s.remote_pane_message == en) {
          seen.push_back(s.remote_pane_message);
          stage = ToChinese;
        }
        return false;
      case ToChinese:
        if (clicker.click(w, SDL_BUTTON_LEFT, lang_x, lang_y)) stage = Chinese;
        return false;
      case Chinese:
        if (s.remote_pane_message == zh || ++waited > 30) {
          seen.push_back(s.remote_pane_message);
          waited = 0;
          stage = ToEnglish;
        }
        return false;
      case ToEnglish:
        if (clicker.click(w, SDL_BUTTON_LEFT, lang_x, lang_y)) stage = Back;
        return false;
      case Back:
        if (s.remote_pane_message == en || ++waited > 30) {
          seen.push_back(s.remote_pane_message);
          return true;
        }
        return false;
    }
    return false;
  });
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  EXPECT_EQ(seen, (std::vector<std::string>{en, zh, en}));
}

}  // namespace
