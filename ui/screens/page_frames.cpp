/*
 * Draws the backgrounds, drag handles and notices around content that is painted elsewhere, and
 * publishes the rectangles for that content in the model. The terminal frame divides its page by
 * two stored ratios: one between the terminal and the file pane, one between split terminals.
 * Dragging a handle rewrites the ratio after the current frame has been laid out, so the new
 * layout shows one frame later. The remote frame fits the picture into the page and fills just the
 * bands left around it.
 */
#include "ui/screens/page_frames.h"

#include "app/core/ui_language.h"
#include "ui/screens/file_transfer_page.h"
#include "ui/screens/main_layout.h"
#include "ui/shell/appearance.h"
#include "ui/shell/remote/remote_input.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>

namespace korvel::ui {

void draw_terminal_page_frame(UiShellModel& model, const UiRect& content,
                              const UiFrameInput& page_input, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  const float x = content.x, y = content.y, w = content.w, h = content.h;
  // Copied once so that the panes, the line and the grip dots of this frame agree even when the
  // drag below changes the stored ratio.
  const float r = s.term_sftp_ratio;
  UiRect area = content;
  // Each side gives up 2 pixels to the 4-pixel line between them. With h = 600 and r = 0.5 the
  // terminal area is 298 high, the line covers 298 to 302 and the file pane starts at 302.
  if (s.terminal_files_split) {
    draw_file_transfer_page(model, {x, y + h * r + 2.0f, w, h - h * r - 2.0f}, page_input, font,
                            panels, glyphs);
    area.h = h * r - 2.0f;
  }
  UiColor background = argb_to_ui_color(model.selected_theme_background());
  // The theme colour may carry its own alpha; the terminal's background has to be opaque.
  background.a = 1.0f;
  panels.push_back(make_panel(area, 0, background));

  input.interact(kTerminalAreaId, area, false, false, UiCursor::IBeam);
  if (input.right_clicked(kTerminalAreaId)) {
    s.terminal_menu_open = true;
    s.terminal_menu_x = page_input.mouse_x;
    s.terminal_menu_y = page_input.mouse_y;
  }
  // Must be set before the split divider below, which is laid out inside this rectangle and not
  // inside the whole area.
  model.terminal_rect = page_content_rect(area, true);

  if (s.terminal_files_split) {
    // The grab zone is 14 pixels high, 7 on each side of the boundary, so the 4-pixel line is
    // easier to hit.
    const UiRect handle{x, y + h * r - 7.0f, w, 14.0f};
    const UiWidgetState st =
        input.interact(kFilePaneHandleId, handle, true, false, UiCursor::ResizeVertical);
    // During a drag the pointer can leave the zone, so the held id, not hovering, keeps the accent
    // colour and the drag going.
    const bool held = input.held_id() == kFilePaneHandleId;
    const UiColor color = st == UiWidgetState::Hover || st == UiWidgetState::Pressed || held
                              ? palette(UiRole::accent)
                              : palette(UiRole::separator);
    panels.push_back(make_panel(x, y + h * r - 2.0f, w, 4.0f, 0, color));
    for (float dx : {-7.0f, 0.0f, 7.0f})
      panels.push_back(
          make_panel(x + w * 0.5f + dx - 1.5f, y + h * r - 1.5f, 3.0f, 3.0f, 1.5f, color));
    // A pointer 90 pixels down a 600-pixel page gives 0.15, which is clamped to 0.25, so neither
    // part can be dragged away entirely. The height test keeps the division from a zero or tiny
    // page.
    if (held && h > 1.0f) s.term_sftp_ratio = std::clamp((page_input.mouse_y - y) / h, 0.25f, 0.8f);
  }

  // Kind 1 puts the panes side by side and kind 2 stacks them; with other values there is no
  // divider to drag.
  if (s.split_kind == 1 || s.split_kind == 2) {
    const UiRect& pane = model.terminal_rect;
    UiRect first, second;
    split_pane_rect(pane, s.split_kind, first, second, s.split_ratio);
    const bool side = s.split_kind == 1;
    // The zone starts 4 pixels before the first pane ends and is 14 thick: a first pane ending at
    // 310 gives 306 to 320.
    const UiRect divider = side ? UiRect{first.x + first.w - 4.0f, pane.y, 14.0f, pane.h}
                                : UiRect{pane.x, first.y + first.h - 4.0f, pane.w, 14.0f};
    input.interact(kSplitDividerId, divider, true, false,
                   side ? UiCursor::ResizeHorizontal : UiCursor::ResizeVertical);
    if (input.held_id() == kSplitDividerId) {
      // The divisor is at least 1, so a collapsed pane cannot cause a division by zero.
      const float ratio = side ? (page_input.mouse_x - pane.x) / std::max(pane.w, 1.0f)
                               : (page_input.mouse_y - pane.y) / std::max(pane.h, 1.0f);
      s.split_ratio = std::clamp(ratio, 0.2f, 0.8f);
    }
  }
}

void draw_remote_screen_frame(UiShellModel& model, const UiRect& content, PanelList& panels) {
  const UiColor plate{0.05f, 0.05f, 0.06f, 1.0f};
  const UiRect p = fit_remote_picture(content, model.remote_picture_w, model.remote_picture_h,
                                      model.remote_pixels_x, model.remote_pixels_y);
  // Written as negated comparisons so that a NaN size also counts as no picture and the whole page
  // gets the plate.
  if (!(p.w > 0.0f) || !(p.h > 0.0f)) {
    panels.push_back(make_panel(content, 0, plate));
  } else {
    // The picture covers its part opaquely, so the plate is only the bands
    // around it: a page-sized fill under every remote frame is what a software
    // rasteriser would spend most of the frame on. Each band reaches 2 pixels
    // under the picture, so the pixels along the picture's edge that the
    // picture leaves get the whole plate, not its soft edge.
    constexpr float kUnder = 2.0f;
    const float right = content.x + content.w, bottom = content.y + content.h;
    // Left and right bands take the full height, top and bottom ones just the picture's width, so
    // the corners belong to the side bands.
    const UiRect bands[4] = {
        {content.x, content.y, p.x - content.x + kUnder, content.h},
        {p.x + p.w - kUnder, content.y, right - (p.x + p.w) + kUnder, content.h},
        {p.x, content.y, p.w, p.y - content.y + kUnder},
        {p.x, p.y + p.h - kUnder, p.w, bottom - (p.y + p.h) + kUnder}};
    // A band no wider than the overlap has no visible part. A picture touching the left edge gives
    // a band 2 wide, which is skipped.
    for (const UiRect& band : bands)
      if (band.w > kUnder && band.h > kUnder) panels.push_back(make_panel(band, 0, plate));
  }
  // Input and the published rectangle cover the whole page, bands included, not just the fitted
  // picture.
  model.input.interact(kRemoteScreenId, content, false, false, UiCursor::Arrow);
  model.remote_screen_rect = content;
}

void draw_remote_screen_notice(UiShellModel& model, const UiRect& content, render::FontAtlas& font,
                               PanelList& panels, GlyphList& glyphs) {
  const std::string& notice = model.state.remote_screen_notice;
  if (notice.empty() || content.w < 80.0f || content.h < 60.0f) return;
  constexpr float kScale = 0.58f;
  // Leaves 16 pixels on each side and stops growing at 720: a page 500 wide allows a banner of 468
  // and text of 436.
  const float max_w = std::min(content.w - 32.0f, 720.0f);
  const std::string line =
      (core::ui_language_is_chinese() ? "连接已断开: " : "Disconnected: ") + notice;
  // Shortened before it is measured, so the banner shrinks to a short notice and a long one still
  // fits with its 16 pixels of padding on each side.
  const std::string text = elide_text_end(font, line, max_w - 32.0f, false, false, kScale);
  const float w = std::min(max_w, measure_text(font, text, false, false, kScale) + 32.0f);
  const UiRect banner{content.x + (content.w - w) / 2, content.y + 16.0f, w, 36.0f};
  panels.push_back(make_panel(banner, 8, UiColor{0.16f, 0.05f, 0.05f, 0.92f}));
  draw_text_in_box(font, text, banner.x, banner.y, banner.w, banner.h,
                   UiColor{1.0f, 0.86f, 0.84f, 1.0f}, glyphs, TextAlign::Centre, 0, false, false,
                   kScale);
}

}  // namespace korvel::ui
