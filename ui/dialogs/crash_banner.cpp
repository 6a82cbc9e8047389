/*
 * Shows the notice about an earlier crash, with a short excerpt of the report, and carries out its
 * answer in two steps. The overlay function draws the card from the crash texts in the model's
 * state, hides the notice on any answer and, for a copy, raises a request flag.
 * take_crash_report_copy later consumes that flag and hands out the whole report, so the report
 * text has to stay in the state after the notice is gone.
 */
#include "ui/dialogs/crash_banner.h"

#include "ui/screens/file_page_style.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace filepage;

namespace {
constexpr std::uint64_t kBackdrop = 0x7800000001ull;
constexpr std::uint64_t kDismiss = 0x7800000002ull, kCopy = 0x7800000003ull;
// Twelve rows of 17 starting at 90 end at 294, inside the excerpt box, which ends at 308. A higher
// limit needs a taller box.
constexpr std::size_t kExcerptLines = 12;
}  // namespace

// Starts at the first "  thread " when the report has one, otherwise at its beginning. Empty lines
// are dropped and do not count towards the limit: "a\n\nb" gives "a" and "b". An empty report
// gives no lines.
std::vector<std::string> crash_report_excerpt(std::string_view report) {
  std::string_view text = report;
  if (report.size() >= 9) {
    const std::size_t at = report.find("  thread ");
    if (at != std::string_view::npos) text = report.substr(at);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `start` may equal the size, as after a final newline; that round adds nothing, and the step
  // past the end stops the loop.
  while (start <= text.size() && lines.size() < kExcerptLines) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::int32_t draw_crash_banner(std::vector<LayerBreak>& breaks, const UiRect& W,
                               const std::string& summary, const std::string& report_text,
                               const std::string& saved_path, render::FontAtlas& font,
                               UiInput& input, PanelList& panels, GlyphList& glyphs) {
  const bool zh = core::ui_language_is_chinese();
  const UiRect sheet{W.x + W.w / 2 - 280, W.y + W.h / 2 - 200, 560, 400};
  draw_modal_card(breaks, input, panels, glyphs, W, sheet, kBackdrop);
  const float sx = sheet.x, sy = sheet.y;
  draw_text_in_box(font, zh ? "上次异常退出" : "Korvel quit unexpectedly", sx + 24, sy + 20, 512,
                   28, text_primary(), glyphs, TextAlign::Left, 0, true, false, 1.0f);
  draw_text_in_box(font, elide_text_end(font, summary, 512, false, false, 0.58f), sx + 24, sy + 54,
                   512, 22, text_secondary(), glyphs, TextAlign::Left, 0, false, false, 0.58f);
  push_bordered(panels, {sx + 24, sy + 84, 512, 224}, 7, grouped_bg(), 1, separator());
  const std::vector<std::string> lines = crash_report_excerpt(report_text);
  for (std::size_t i = 0; i < lines.size(); ++i)
    draw_text_in_box(font, elide_text_end(font, lines[i], 492, false, false, 0.52f), sx + 34,
                     sy + 90 + 17.0f * static_cast<float>(i), 492, 17, text_secondary(), glyphs,
                     TextAlign::Left, 0, false, false, 0.52f);
  if (!saved_path.empty())
    draw_text_in_box(font,
                     elide_text_middle(font, (zh ? "已保存: " : "Saved: ") + saved_path, 512, false,
                                       false, 0.52f),
                     sx + 24, sy + 316, 512, 18, text_secondary(), glyphs, TextAlign::Left, 0,
                     false, false, 0.52f);
  // 1 asks for a copy, 2 dismisses, 0 means no answer yet. Both buttons are drawn in every frame
  // whatever was clicked, and the backdrop counts only when neither button did.
  std::int32_t result = 0;
  if (draw_push_button(font, input, panels, glyphs, kDismiss, {sx + 308, sy + 342, 108, 38},
                       zh ? "忽略" : "Dismiss", false, true))
    result = 2;
  if (draw_push_button(font, input, panels, glyphs, kCopy, {sx + 428, sy + 342, 108, 38},
                       zh ? "复制报告" : "Copy report", true, true))
    result = 1;
  if (result == 0 && input.backdrop_clicked(kBackdrop)) result = 2;
  return result;
}

void draw_crash_banner_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                               PanelList& panels, GlyphList& glyphs, bool has_input) {
  UiInputEnabledGuard guard(model.input, has_input);
  UiShellState& s = model.state;
  const std::int32_t answer =
      draw_crash_banner(model.layer_breaks, window, s.crash_summary, s.crash_report_text,
                        s.crash_report_file, font, model.input, panels, glyphs);
  // The copy is only requested here; the notice closes in the same frame.
  if (answer == 1) model.pending_copy_crash_report = true;
  if (answer != 0) s.crash_notice_visible = false;
}

// Hands the request out once; an empty result means there is nothing to copy. The flag is cleared
// before the text is checked, so an empty report does not leave the request pending. The status
// message is set here already, so a caller has to put a non-empty result on the clipboard for it
// to hold.
std::string take_crash_report_copy(UiShellModel& model) {
  if (!model.pending_copy_crash_report) return {};
  model.pending_copy_crash_report = false;
  const std::string& text = model.state.crash_report_text;
  if (text.empty()) return {};
  model.set_status(tr("Crash report copied to clipboard", "崩溃报告已复制到剪贴板"));
  return text;
}

}  // namespace korvel::ui
