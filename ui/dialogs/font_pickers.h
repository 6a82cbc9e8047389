#pragma once
// Typeface lists and size steppers of the terminal font and the interface font.
// A picker writes its choice (a font location, empty for the system default)
// into the row "终端字型" or "界面字型" of the settings table; a size field calls
// its setter, which writes "终端字体大小" (8..40) or "界面字号" (11..20). Every
// write marks the settings changed; the frame loop saves them and applies the
// fonts. The caller (the appearance popover) lays them out and owns their open
// flags, scroll pairs and ids.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "render/font_catalogue.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

using FontList = std::vector<render::FontCatalogueEntry>;

// What the popover lends its widgets for one frame.
struct PopoverContext {
  UiInput& input;
  bool takes_input = false;  // the popover is the top overlay this frame
  UiRect window;
  PanelList& panels;
  GlyphList& glyphs;
  std::vector<LayerBreak>& breaks;  // the main window's layer breaks
  float eased_delta = 0;  // the frame's wheel, positive toward the top
  float immediate_delta = 0;
  float mouse_x = -10000, mouse_y = -10000;
  FontAtlas& font;
};

// The row cursor of the size fields.
struct RowCursor {
  float x = 0, y = 0, width = 0, height = 0, gap = 0;
};

// The open list under `anchor`: "System default" first, then the fonts. A click
// on an entry writes it and closes the list; a click outside only closes it.
// `scroll` is {target, shown} in pixels.
void draw_terminal_font_picker(PopoverContext& ctx, const UiRect& anchor, const FontList& fonts,
                               const std::string& current, std::uint64_t picker_id,
                               std::uint64_t entry_base, float (&scroll)[2], bool& open,
                               UiShellModel& model);
void draw_ui_font_picker(PopoverContext& ctx, const UiRect& anchor, const FontList& fonts,
                         const std::string& current, std::uint64_t picker_id,
                         std::uint64_t entry_base, float (&scroll)[2], bool& open,
                         UiShellModel& model);

// "Size" label, "−", the value and "+"; returns the advanced y.
float draw_terminal_font_size_field(PopoverContext& ctx, RowCursor& row, std::int32_t size,
                                    std::int32_t min, std::int32_t max, std::uint64_t minus_id,
                                    std::uint64_t plus_id, UiShellModel& model);
float draw_ui_font_size_field(PopoverContext& ctx, RowCursor& row, std::int32_t size,
                              std::int32_t min, std::int32_t max, std::uint64_t minus_id,
                              std::uint64_t plus_id, UiShellModel& model);

// A small button; true when enabled and clicked this frame.
bool draw_option_button(PopoverContext& ctx, const UiRect& rect, std::uint64_t id,
                        const std::string& label, bool enabled);

// Clamp into 8..40 (11..20) and write the first row whose label begins with
// "终端字体" or "Terminal font" (is "界面字号" or begins with "UI text size").
void set_terminal_font_size_row(UiShellModel& model, std::int32_t size);
void set_ui_text_size_row(UiShellModel& model, std::int32_t size);

// The display name of the entry whose path is `current`; "System default" /
// "系统默认" when it is empty or in no entry.
std::string font_display_name(const FontList& fonts, const std::string& current);

}  // namespace korvel::ui
