/*
 * Draws the popover that tells whether an update is available and turns its clicks into changes of
 * the shell state. The notes are fetched first because their number sets the height; then the
 * sheet is placed by its anchor, panels and text are added, and clicks are tested last. A click
 * therefore shows from the next draw on. The download button only raises a flag on the model and
 * starts nothing itself.
 */
#include "ui/screens/update_sheet.h"

#include <algorithm>

#include "app/core/ui_language.h"
#include "ui/screens/account_sheet.h"
#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {

constexpr std::uint64_t kBackdropId = 0x7C00000001ull;
constexpr std::uint64_t kChangelogId = 0x7C00000002ull;
constexpr std::uint64_t kDownloadId = 0x7C00000003ull;
constexpr float kWidth = 320.0f;

}  // namespace

// Cuts at each line feed and drops what follows the sixth line without a mark. A closing line feed
// yields an empty last line: "a\n" gives "a" and "". Empty notes still give one line, so the
// caller can take an empty vector to mean that no notes are on show.
std::vector<std::string> update_note_lines(const std::string& notes, bool chinese) {
  if (notes.empty()) return {chinese ? "（无更新说明）" : "(no changelog)"};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (lines.size() < 6) {
    const std::size_t lf = notes.find('\n', start);
    // The last line has no line feed after it, so npos goes in as the length and substr runs to
    // the end.
    lines.push_back(notes.substr(start, lf == std::string::npos ? lf : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

void draw_update_sheet(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                       PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiShellState& s = model.state;
  UiInputEnabledGuard guard(model.input, has_input);
  UiInput& in = model.input;
  const bool zh = core::ui_language_is_chinese();
  const bool has = s.update_available;
  std::vector<std::string> notes;
  if (has && s.update_show_notes) notes = update_note_lines(s.update_notes, zh);
  // Six lines of notes give 156 + 18 * 6 = 264: 86 above the notes, 108 for them and 70 below, the
  // last 50 of which begin at the buttons' top.
  const float height =
      !notes.empty() ? 156 + 18 * static_cast<float>(notes.size()) : (has ? 150.0f : 66.0f);
  const ViewRect& a = s.update_sheet_anchor;
  // The right edge lines up with the anchor's, unless that puts x too far left: with window.x 0
  // and an anchor ending at 300, -20 gives way to 8.
  const float x = std::max(window.x + 8, a.x + a.w - kWidth);
  const float y = a.y + a.h + 8;
  begin_popover_sheet(model, kBackdropId, {x, y, kWidth, height}, panels, glyphs);

  if (!has) {
    draw_text_in_box(font, tr("You're up to date", "已是最新版本"), x + 18, y, 284, height,
                     text_secondary(), glyphs, TextAlign::Left, 0, false, false, 0.58f);
  } else {
    panels.push_back(make_panel(x + 18, y + 20, 20, 20, 5, accent_tint()));
    panels.push_back(make_panel(x + 25, y + 24, 6, 12, 3, accent()));
    draw_text_in_box(font, tr("A new version is available", "新版本已推出"), x + 48, y + 16, 254,
                     24, text_primary(), glyphs, TextAlign::Left, 0, true, false, 0.58f);
    const std::string version = zh ? "版本 " + s.update_version + " 已准备好安装。"
                                   : "Version " + s.update_version + " is ready to install.";
    draw_text_in_box(font, elide_text_end(font, version, 254, false, false, 0.52f), x + 48, y + 42,
                     254, 20, text_secondary(), glyphs, TextAlign::Left, 0, false, false, 0.52f);
    // Both heights keep room for this row, so a status that comes or goes moves nothing. Text that
    // remains when no download runs is drawn as an error.
    if (!s.update_download_status.empty())
      draw_text_in_box(font,
                       elide_text_end(font, s.update_download_status, 254, false, false, 0.52f),
                       x + 48, y + 64, 254, 20, s.update_downloading ? accent() : red(), glyphs,
                       TextAlign::Left, 0, false, false, 0.52f);
    float ny = y + 86;
    for (const std::string& line : notes) {
      draw_text_in_box(font, elide_text_end(font, line, 254, false, false, 0.52f), x + 48, ny, 254,
                       18, text_primary(), glyphs, TextAlign::Left, 0, false, false, 0.52f);
      ny += 18;
    }

    const float by = y + height - 50;
    const bool downloading = s.update_downloading;
    const std::string changelog = tr("Changelog", "更新日志");
    const UiRect log{x + 18, by, measure_text(font, changelog, false, false, 0.58f) + 24, 34};
    const UiWidgetState ls =
        in.interact(kChangelogId, log, !downloading, downloading, UiCursor::Hand);
    if (ls == UiWidgetState::Hover || ls == UiWidgetState::Pressed)
      panels.push_back(make_panel(log, 7, control_fill()));
    draw_text_in_box(font, changelog, log.x, log.y, log.w, log.h, text_secondary(), glyphs,
                     TextAlign::Centre, 0, false, false, 0.58f);
    // Nothing here installs or restarts: the package is verified and shown.
    const std::string label =
        downloading ? tr("Updating…", "更新中…") : tr("Download & install", "下载并安装");
    const float w = measure_text(font, label, true, false, 0.58f) + 28;
    // The right edge stays 18 inside the sheet (302 of 320) however wide the label is.
    const UiRect primary{x + 302 - w, by, w, 34};
    const UiWidgetState ps =
        in.interact(kDownloadId, primary, !downloading, downloading, UiCursor::Hand);
    UiColor fill = accent();
    if (downloading) fill = mix(grouped_bg(), accent(), 0.5f);
    else if (ps == UiWidgetState::Hover || ps == UiWidgetState::Pressed)
      fill = mix_rgb(accent(), UiColor{0, 0, 0, 1}, 0.08f);
    panels.push_back(make_panel(primary, 7, fill));
    draw_text_in_box(font, label, primary.x, primary.y, primary.w, primary.h, text_on_accent(),
                     glyphs, TextAlign::Centre, 0, true, false, 0.58f);
    if (!downloading) {
      if (in.clicked(kChangelogId)) s.update_show_notes = !s.update_show_notes;
      if (in.clicked(kDownloadId)) model.pending_download_update = true;
    }
  }
  // Tested outside the branches, so the sheet closes this way with or without an update.
  if (in.backdrop_clicked(kBackdropId)) s.update_sheet_open = false;
}

}  // namespace korvel::ui
