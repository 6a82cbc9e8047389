#pragma once
// The tab menu (right-click on a tab: copy its title, copy the session, close
// it) and the terminal context menu (right-click in the terminal: clipboard,
// find and clear, password, macro, session log, ZMODEM upload, reconnect and
// the split layouts, each labelled for the current state, with its hotkey text
// where one exists). Both are overlays: each pushes a layer break, covers the
// window with a backdrop and returns one action; a click outside gives the
// backdrop action, which closes the menu without doing anything.
//
// Threads: UI thread only. Appends to the caller's draw lists and layer breaks.

#include "render/font_atlas.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::ui {

enum class TabMenuAction : int {
  None = 0,
  CopyTitle = 1,
  CopySession = 2,
  CloseTab = 3,
  Backdrop = 4
};

enum class TerminalMenuAction : int {
  None = 0,
  Copy = 1,
  Paste = 2,
  CopyAndPaste = 3,
  SelectAll = 4,
  FillPassword = 5,
  ClearScreen = 6,
  Find = 7,
  StartMacro = 8,
  StopMacro = 9,
  CancelMacro = 10,
  ToggleSessionLog = 11,
  ZmodemUpload = 12,
  QuickReconnect = 13,
  SplitVertical = 14,
  SplitHorizontal = 15,
  CloseSplit = 16,
  ToggleFileSplit = 17,
  Backdrop = 18,
};

struct TerminalMenuItem {
  std::uint64_t id = 0;
  std::string label;
  std::string shortcut;  // the bound hotkey's keys, empty for none
  TerminalMenuAction action = TerminalMenuAction::None;
  bool active = false;  // shows a red dot
};

struct TerminalMenuRow {
  std::int32_t kind = 0;  // 0..14, the item of terminal_menu_item
  float x = 0, y = 0, w = 0, h = 0;
  bool separator_before = false;
};

// What the terminal menu depends on.
struct TerminalMenuState {
  bool recording = false;
  bool logging = false;
  std::int32_t split_kind = 0;
  bool files_split = false;
  const std::vector<core::HotkeyBinding>* hotkeys = nullptr;
};

inline constexpr float kTabMenuWidth = 210.0f;
inline constexpr float kTabMenuHeight = 201.0f;
inline constexpr float kTerminalMenuWidth = 236.0f;

// A stored chord ("⌘C", "⇧⌘D", "⌃⌥K") as a person reads it on this platform:
// "Ctrl+Shift+C"; the system key stands for Ctrl+Shift and Shift plus the
// system key for Ctrl+Alt+Shift ("Ctrl+Alt+Shift+D"), as the window takes them.
std::string hotkey_display_text(const std::string& keys);

// One of the 15 kinds (0 Copy ... 14 the file split) in the current language.
TerminalMenuItem terminal_menu_item(int kind, const TerminalMenuState& state);

// The terminal menu's width for the state: wide enough for every row's label
// beside its key text or dot at the item text size, and at least 236.
float terminal_menu_width(render::FontAtlas& font, const TerminalMenuState& state);

// Lays out the rows for the state and returns the menu's rect, `width` wide:
// opened at the click, pushed back inside `bounds` with an 8 px margin, the
// top-left edges winning in a window too small for it.
UiRect place_terminal_menu(float x, float y, const UiRect& bounds, const TerminalMenuState& state,
                           std::vector<TerminalMenuRow>& rows, float width = kTerminalMenuWidth);

TabMenuAction draw_tab_menu(const UiRect& anchor, render::FontAtlas& font, UiInput& input,
                            PanelList& panels, GlyphList& glyphs,
                            std::vector<LayerBreak>& layer_breaks);

TerminalMenuAction draw_terminal_menu(float x, float y, const UiRect& bounds,
                                      const TerminalMenuState& state, render::FontAtlas& font,
                                      UiInput& input, PanelList& panels, GlyphList& glyphs,
                                      std::vector<LayerBreak>& layer_breaks);

}  // namespace korvel::ui
