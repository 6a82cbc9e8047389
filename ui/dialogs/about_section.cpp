/*
 * Draws the About page from top to bottom: icon with name and version, a card of three facts, the
 * update card, and recent changes for as long as they fit. It also parses and compares version
 * strings. Drawing takes the model as const and notes button clicks in an AboutSectionResult; the
 * caller hands that to apply_about_section_result afterwards, and only there is the model changed.
 * Margins come from one AboutGeometry, so rows and cards line up. The update card derives its
 * button label, the meaning of a click and the status line from the same update state.
 */
#include "ui/dialogs/about_section.h"

#include <algorithm>
#include <limits>

#include "account/update_download.h"
#include "app/core/ui_language.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

// One id serves both labels, check and update, so focus and a held press stay with the button when
// its text changes.
constexpr std::uint64_t kUpdateButtonId = 0x7A00000001ull;
// The info card in draw_about_section is 120 high, three of these rows; change both together.
constexpr float kRowHeight = 40.0f;
constexpr float kCardHeight = 56.0f;

struct RecentChange {
  const char* en;
  const char* zh;
};
// Drawn in this order and cut off at the bottom of the page, so the entries that matter most
// belong first.
constexpr RecentChange kRecentChanges[] = {
    {"Sync: conflict messages identify the host and differing fields",
     "同步：冲突提示具体主机及不同字段，便于核对配置"},
    {"Sync: long error messages wrap to show the complete reason",
     "同步：较长的错误提示换行显示，完整呈现冲突原因"},
    {"Files: search by name or jump by first letter", "文件传输：支持按名称查找与英文首字母定位"},
    {"Files: SFTP folders are deleted in the background with progress",
     "文件传输：SFTP 目录后台删除并显示进度"},
    {"Updates: macOS offers to restart after installing a new version",
     "更新：macOS 安装新版后提示重启使用新版"},
};

const char* pick(bool zh, const char* en, const char* cn) { return zh ? cn : en; }

const UiColor& role(UiRole r) { return palette(r); }

}  // namespace

std::string current_version() { return account::kRunningVersion; }

// Stops at the first character that is neither digit nor dot and marks a prerelease: "1.2.3-rc1"
// gives 1, 2, 3 and the mark, while "v1.2" gives no parts at all. Extra dots are skipped, and
// empty text gives no parts and no mark.
ParsedVersion parse_version(std::string_view text) {
  ParsedVersion v;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      std::uint64_t n = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, because unsigned overflow would wrap to a small number. Once n
        // is kMax, any further digit keeps it there, so an overlong part counts as the largest
        // value.
        n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
        ++i;
      }
      v.parts.push_back(n);
      if (i < text.size() && text[i] == '.') ++i;
    } else if (c == '.') {
      ++i;
    } else {
      v.prerelease = true;
      break;
    }
  }
  return v;
}

// Missing parts count as 0, so "1.2" equals "1.2.0", and "1.10" beats "1.9" because parts compare
// as numbers. With equal parts a release beats a prerelease; of two prereleases neither is newer.
bool is_newer_version(std::string_view a, std::string_view b) {
  const ParsedVersion pa = parse_version(a);
  const ParsedVersion pb = parse_version(b);
  const std::size_t n = std::max(pa.parts.size(), pb.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa.parts.size() ? pa.parts[i] : 0;
    const std::uint64_t y = i < pb.parts.size() ? pb.parts[i] : 0;
    if (x != y) return x > y;
  }
  return !pa.prerelease && pb.prerelease;
}

// The date on which this source file was compiled; rebuilding other files alone does not move it.
std::string build_date_text() { return __DATE__; }

AboutGeometry::AboutGeometry(const UiRect& c)
    : content(c),
      inner_left(c.x + 36),
      inner_width(c.w - 72),
      card_left(c.x + 24),
      card_width(c.w - 48),
      card_right(c.x + c.w - 24) {}

float draw_about_info_row(const AboutGeometry& g, float row_top, std::string_view label,
                          std::string_view value, render::FontAtlas& font, GlyphList& glyphs,
                          PanelList& panels) {
  // The first row starts at exactly content.y + 64 and gets no line above it; the later ones do.
  // The 64 must match the card offset in draw_about_section.
  if (row_top > g.content.y + 64)
    panels.push_back(make_panel(g.inner_left, row_top, g.card_right - g.inner_left, 1, 0,
                                role(UiRole::separator)));
  draw_text_in_box(font, label, g.inner_left, row_top, 160, kRowHeight, role(UiRole::text_primary),
                   glyphs, TextAlign::Left, 0, false, false, 0.58f);
  const float vw = g.inner_width - 170;
  draw_text_in_box(font, elide_text_end(font, value, vw, false, false, 0.58f), g.inner_left + 170,
                   row_top, vw, kRowHeight, role(UiRole::text_secondary), glyphs, TextAlign::Right,
                   0, false, false, 0.58f);
  return row_top + kRowHeight;
}

float draw_software_update_card(const UiRect& card, float text_left, const UiShellModel& model,
                                bool zh, render::FontAtlas& font, UiInput& input, PanelList& panels,
                                GlyphList& glyphs, AboutSectionResult& result) {
  const UiShellState& s = model.state;
  draw_card(panels, card);
  const bool update_mode = s.update_check_state == 3 && s.update_available;
  const bool checking = s.update_check_state == 1;
  const char* label = update_mode ? pick(zh, "Update Now", "立即更新")
                      : checking  ? pick(zh, "Checking…", "正在检查…")
                                  : pick(zh, "Check for Updates", "检查更新");
  const float bw = std::max(measure_text(font, label, false, false, 0.58f) + 32, 88.0f);
  const UiRect button{card.x + card.w - 12 - bw, card.y + card.h / 2 - 15, bw, 30};
  // Disabled during a check or a download, so a second request cannot be started from here
  // meanwhile.
  const bool enabled = !checking && !s.update_downloading;
  if (draw_push_button(font, input, panels, glyphs, kUpdateButtonId, button, label, update_mode,
                       enabled)) {
    if (update_mode) result.download_update = true;
    else result.check_updates = true;
  }

  std::string status;
  UiColor color = role(UiRole::text_secondary);
  switch (s.update_check_state) {
    case 1: status = pick(zh, "Contacting the update server…", "正在连接更新服务器…"); break;
    case 2:
      status = pick(zh, "You're up to date", "已是最新版本");
      color = role(UiRole::success);
      break;
    case 3:
      status =
          zh ? "发现新版本 " + s.update_version : "Version " + s.update_version + " is available";
      color = role(UiRole::accent);
      break;
    case 4:
      status = pick(zh, "Check failed: ", "检查失败：") + s.update_check_error;
      color = role(UiRole::danger);
      break;
    default: status = pick(zh, "Checked at launch and every 6 hours", "启动时及每 6 小时自动检查");
  }
  // Download text replaces the check result while a download runs or the update is still on offer;
  // after that, leftover text is ignored.
  if (!s.update_download_status.empty() && (s.update_downloading || update_mode)) {
    status = s.update_download_status;
    color = role(UiRole::text_secondary);
  }
  // Leaves a gap of 12 before the button. The floor of 40 keeps the width positive on a narrow
  // card, where the text may then run under the button.
  const float tw = std::max(button.x - 12 - text_left, 40.0f);
  draw_text_in_box(font, pick(zh, "Software Update", "软件更新"), text_left, card.y + 7, tw, 22,
                   role(UiRole::text_primary), glyphs, TextAlign::Left, 0, false, false, 0.58f);
  draw_text_in_box(font, elide_text_end(font, status, tw, false, false, 0.52f), text_left,
                   card.y + 29, tw, 18, color, glyphs, TextAlign::Left, 0, false, false, 0.52f);
  return card.h;
}

AboutSectionResult draw_about_section(const UiShellModel& model, const UiRect& content,
                                      render::FontAtlas& font, UiInput& input, PanelList& panels,
                                      GlyphList& glyphs) {
  const bool zh = core::ui_language_is_chinese();
  const AboutGeometry g(content);
  const float top = content.y, bottom = content.y + content.h;
  AboutSectionResult result;

  draw_icon_tile(panels, {g.card_left, top, 44, 44}, color_from_rgb(0x16385D, 1.0f),
                 TileIcon::Terminal);
  draw_text_in_box(font, "Quillmere", content.x + 80, top + 2, g.inner_width, 22,
                   role(UiRole::text_primary), glyphs, TextAlign::Left, 0, true, false, 0.64f);
  draw_text_in_box(font, std::string(pick(zh, "Version ", "版本 ")) + current_version(),
                   content.x + 80, top + 24, g.inner_width, 18, role(UiRole::text_secondary),
                   glyphs, TextAlign::Left, 0, false, false, 0.52f);

  draw_card(panels, {g.card_left, top + 64, g.card_width, 120});
  float row = top + 64;
  row = draw_about_info_row(g, row, pick(zh, "Version", "版本"), current_version(), font, glyphs,
                            panels);
  row = draw_about_info_row(g, row, pick(zh, "Built", "构建日期"), build_date_text(), font, glyphs,
                            panels);
  draw_about_info_row(g, row, pick(zh, "Engine", "引擎"), "libssh2 · SDL2 · OpenGL", font, glyphs,
                      panels);

  draw_software_update_card({g.card_left, top + 198, g.card_width, kCardHeight}, g.inner_left,
                            model, zh, font, input, panels, glyphs, result);

  draw_text_in_box(font, pick(zh, "Recent changes", "最近更新"), g.card_left, top + 272,
                   g.inner_width, 22, role(UiRole::text_secondary), glyphs, TextAlign::Left, 0,
                   true, false, 0.52f);
  float y = top + 298;
  for (const RecentChange& change : kRecentChanges) {
    // Offsets from top are fixed, and this list alone gives way on a short page. With a height of
    // 400 the entries at 298, 326 and 354 fit; the next would end at 382 + 24 = 406.
    if (y + 24 > bottom) break;
    panels.push_back(make_panel(g.inner_left + 2, y + 9, 5, 5, 2.5f, role(UiRole::accent)));
    const std::string text =
        elide_text_end(font, zh ? change.zh : change.en, g.inner_width - 24, false, false, 0.58f);
    draw_text_in_box(font, text, g.inner_left + 16, y, g.inner_width - 24, 24,
                     role(UiRole::text_secondary), glyphs, TextAlign::Left, 0, false, false, 0.58f);
    y += 28;
  }
  return result;
}

// Only ever raises requests: a result with both flags false leaves a pending download from an
// earlier frame in place.
void apply_about_section_result(UiShellModel& model, const AboutSectionResult& result) {
  if (result.check_updates) model.request_update_check();
  if (result.download_update) model.pending_download_update = true;
}

}  // namespace korvel::ui
