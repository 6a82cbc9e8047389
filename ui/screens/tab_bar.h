#pragma once
// The 44 px strip at the top of the main window. With tabs shown (session
// pages, a connected session, or any open tab) it holds the logo, the group
// chip with its menu, the "File Transfer" chip, one tab per session with its
// connection dot and close glyph, and '+'; otherwise the page's title. At the
// right: the language and theme toggles, the appearance button (with tabs),
// the update bell (when due) and a REC badge while a macro records.
//
// It changes nothing itself: it returns one action with its row and rects, and
// the main view turns that into model changes.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include "render/font_atlas.h"
#include "ui/shell/shell_state.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::ui {

enum class TabBarAction : int {
  None = 0,
  GroupLabel = 1,
  FileTransfer = 3,
  CloseTab = 4,
  NewTab = 5,
  TabMenu = 6,
  SelectTab = 7,
  GroupMenu = 8,
  Appearance = 9,
  UpdateBell = 10,
  Language = 11,
  Theme = 12,
};

struct TabBarInput {
  UiRect rect;
  float inset = 0.0f;  // window-system controls at the left edge
  const std::vector<TabItem>* tabs = nullptr;
  std::int32_t active_row = -1;
  bool show_tabs = false;
  UiPage page = UiPage::Hosts;
  bool recording = false;
  std::string group_label;
  bool update_flag = false;
  std::string page_title;
};

struct TabBarResult {
  TabBarAction action = TabBarAction::None;
  std::int32_t row = -1;  // of CloseTab, TabMenu and SelectTab
  UiRect tab_rect;  // the right-clicked tab
  // Written whenever the item is drawn.
  UiRect group_chip_rect;
  UiRect appearance_rect;
  UiRect bell_rect;
};

inline constexpr std::uint64_t kTabGroupLabelId = 0x7AB0B23;
inline constexpr std::uint64_t kTabGroupChevronId = 0x7AB0B25;
inline constexpr std::uint64_t kTabFileTransferId = 0x7AB0B16;
inline constexpr std::uint64_t kTabPlusId = 0x7AB0B19;
inline constexpr std::uint64_t kTabLanguageId = 0x7AB0B22;
inline constexpr std::uint64_t kTabThemeId = 0x7AB0B15;
inline constexpr std::uint64_t kTabAppearanceId = 0x7AB0B26;
inline constexpr std::uint64_t kTabBellId = 0x7AB0B24;
// Tabs and their close glyphs take two ids per row from a block of their own,
// so they stay distinct for any number of tabs.
inline constexpr std::uint64_t kTabRowIdBase = 0x7AB200000000ull;
inline constexpr std::uint64_t tab_row_id(std::int32_t row) {
  return kTabRowIdBase + 2ull * static_cast<std::uint64_t>(row);
}
inline constexpr std::uint64_t tab_close_id(std::int32_t row) { return tab_row_id(row) + 1ull; }

TabBarResult draw_tab_bar(const TabBarInput& in, render::FontAtlas& font, UiInput& input,
                          PanelList& panels, GlyphList& glyphs);

}  // namespace korvel::ui
