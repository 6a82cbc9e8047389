/*
 * Draws three sheets in immediate mode: a single call per frame lays out the controls, registers
 * their hit areas, paints them and reads back their clicks. Form text, focus and chosen rows live
 * in the model's state, so what a click changes there is picked up by whatever is drawn after it,
 * partly in the same frame and otherwise in the next. The two form sheets return a small integer
 * code; the snippet sheet's code is turned here into pending requests on the model, while the
 * forward sheet's code goes to the caller. The detail sheet edits nothing: it formats one log
 * entry into rows and reports whether to close.
 */
#include "ui/dialogs/list_sheets.h"

#include "app/core/text_util.h"
#include "app/core/ui_language.h"
#include "files/file_text.h"
#include "ui/screens/list_draw.h"
#include "ui/screens/list_pages.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_palette.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace korvel::ui {

namespace {

// Widget ids, one block per sheet. The `Base` values are counted up by index, so the gaps matter:
// the two snippet fields take ...8001 and ...8002, right below Save at ...8003, and the three
// forward fields take ...9004 to ...9006, right below Save at ...9007. A further field or segment
// needs the ids after it moved, or two widgets would share one id. Host rows start at ...8100 to
// leave them room to grow.
constexpr std::uint64_t kSnippetCloseId = 0x7AB18000;
constexpr std::uint64_t kSnippetFieldBase = 0x7AB18001;  // + field
constexpr std::uint64_t kSnippetSaveId = 0x7AB18003;
constexpr std::uint64_t kSnippetRunId = 0x7AB18004;
constexpr std::uint64_t kSnippetHostBase = 0x7AB18100;
constexpr std::uint64_t kForwardCloseId = 0x7AB19000;
constexpr std::uint64_t kForwardSegBase = 0x7AB19001;  // + segment
constexpr std::uint64_t kForwardFieldBase = 0x7AB19004;  // + field
constexpr std::uint64_t kForwardSaveId = 0x7AB19007;
constexpr std::uint64_t kForwardCancelId = 0x7AB19008;
constexpr std::uint64_t kDetailBackdropId = 0x7AB1A000;
constexpr std::uint64_t kDetailSheetId = 0x7AB1A001;
constexpr std::uint64_t kDetailCloseId = 0x7AB1A002;

using namespace list_draw;

const char* subtitle() { return pick("Personal · Library", "个人 · 资料库"); }

// A sheet button at (right - width, y); returns true when clicked.
bool sheet_button(std::uint64_t id, float right, float y, const char* label, bool primary,
                  bool enabled, float& width, render::FontAtlas& font, UiInput& input,
                  PanelList& panels, GlyphList& glyphs) {
  // The label plus 16 on each side, but at least 88, so short labels give buttons of equal size.
  // The width goes back to the caller because buttons are laid out from the right: the next one
  // starts at this one's left edge less a gap of 10.
  width = std::max(88.0f, measure_text(font, label, true, false, 0.58f) + 32);
  const UiRect r{right - width, y, width, 32};
  const UiWidgetState st = input.interact(id, r, enabled, !enabled, UiCursor::Hand);
  draw_button_background(panels, r, st, primary);
  const UiColor c = !enabled  ? role(UiRole::text_tertiary)
                    : primary ? role(UiRole::text_on_accent)
                              : role(UiRole::text_primary);
  text(font, label, r.x, r.y, r.w, r.h, c, glyphs, 0.58f, primary, TextAlign::Centre);
  // The enabled test is repeated here so that a disabled button reports no click, whatever the
  // input layer recorded for its id.
  return enabled && input.clicked(id);
}

}  // namespace

// Returns the first line, shortened if need be, plus a line count. Traced for "ab\r\ncd\n": the
// first break is at 3, the '\r' before it is dropped, leaving "ab", and two breaks give "ab  (3
// 行)". A break at the very end therefore counts as starting one more line.
std::string summarize_pasted_text(const std::string& t) {
  if (t.empty()) return {};
  // Drawn every frame, also for a paste of megabytes: copy only the bytes shown.
  const std::size_t nl = std::min(t.find('\n'), t.size());
  // Without a break `find` gives npos, which `min` turns into the text's size; the whole text is
  // then the first line and the counting loop below does not run.
  std::size_t len = nl;
  if (len > 0 && t[len - 1] == '\r') --len;
  // A first line of exactly 30 bytes is kept whole; from 31 on it is cut. The view passed to
  // `utf8_floor` has 31 bytes so that the byte just after the cut can be looked at too. The limit
  // is in bytes, so 30 bytes of three-byte Chinese characters show as ten characters.
  std::string first;
  // Cut on a character boundary: half a character would show as a broken glyph.
  if (len > 30) first = t.substr(0, utf8_floor(std::string_view(t).substr(0, 31), 30)) + "…";
  else first = t.substr(0, len);
  std::size_t breaks = 0;
  const char* end = t.data() + t.size();
  // Counts breaks across the whole text, starting on the first one. `memchr` keeps this scan quick
  // for large pastes, and it allocates nothing.
  for (const char* p = t.data() + nl; p < end;) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!p) break;
    ++breaks;
    ++p;
  }
  if (breaks > 0) first += "  (" + std::to_string(breaks + 1) + " 行)";
  return first;
}

// [SECTION] New snippet sheet

int draw_new_snippet_sheet(const UiRect& r, UiShellModel& model, render::FontAtlas& font,
                           UiInput& input, PanelList& panels, GlyphList& glyphs) {
  // Returns a code and leaves the requests to `handle_new_snippet_sheet`. Layout runs downwards
  // from the top while the buttons hang from the bottom edge, and the host list gets whatever
  // height remains between them.
  UiShellState& s = model.state;
  draw_sheet_frame(r, pick("New snippet", "新建代码片段"), subtitle(), kSnippetCloseId, font, input,
                   panels, glyphs);
  const float px = r.x + 20, n = r.w - 40;
  float y = r.y + 76;
  for (int f = 0; f < 2; ++f) {
    const float h = f == 0 ? 32.0f : 112.0f;
    const float scale = f == 0 ? 0.58f : 0.54f;
    text(font, f == 0 ? pick("Label", "标签") : pick("Script *", "脚本 *"), px, y, 200, 16,
         role(UiRole::text_secondary), glyphs, 0.52f);
    const UiRect field{px, y + 20, n, h};
    const std::uint64_t id = kSnippetFieldBase + static_cast<std::uint64_t>(f);
    input.interact(id, field, true, false, UiCursor::IBeam);
    const bool focused = s.snippet_focus == f;
    draw_text_field_frame(panels, field, focused);
    // The script is shown only as its one-line summary, so this box is a preview: the full text
    // stays in `snippet_script` and is never rebuilt from what is drawn.
    const std::string content = f == 0 ? s.snippet_label : summarize_pasted_text(s.snippet_script);
    const std::string shown = elide_text_end(font, content, n - 24, false, false, scale);
    // The script box is 112 high, but its summary is centred in a 30-high strip so that it sits at
    // the top like the first line of a text area.
    const float box_h = f == 0 ? h : 30.0f;
    float tw = 0.0f;
    if (content.empty()) {
      text(font,
           f == 0 ? pick("e.g. check network load", "示例: 检查网络负载")
                  : pick("Paste or type a command", "粘贴或输入命令（Ctrl+V）"),
           px + 12, field.y, n - 24, box_h, role(UiRole::text_tertiary), glyphs, scale);
    } else {
      tw = measure_text(font, shown, false, false, scale);
      text(font, shown, px + 12, field.y, n - 24, box_h, role(UiRole::text_primary), glyphs, scale);
    }
    // The caret stands after the elided text, not the full one, which keeps it inside the box for
    // a long label. With no text `tw` is still 0 and it stands at the left inset. The script box
    // gets no caret, since its summary has no positions that match the real text.
    if (f == 0 && focused)
      draw_text_caret(panels, {px + 12 + tw + 1, field.y + 8, 1.5f, 16}, 0.75f);
    if (input.clicked(id)) s.snippet_focus = f;
    y = field.y + h + 16;
  }
  text(font, pick("Sharing needs a signed-in account", "共享代码片段需要登录账号"), px, y - 6, n,
       18, role(UiRole::text_tertiary), glyphs, 0.52f);
  y += 20;
  const float list_top = y + 44;
  // The space between the list's top and the buttons, less a gap of 16. The fields above have
  // fixed heights, so `list_top` is 356 below the sheet's top: a sheet 600 high leaves 600 - 52 -
  // 16 - 356 = 176, enough for four rows of 44.
  const float room = (r.y + r.h - 52) - 16 - list_top;
  // Read once before the rows are handled. A click on a row changes the state, but the tick and
  // the Run button follow in the next frame. A negative value means that no host is chosen.
  const std::int32_t chosen = model.snippet_run_host_row();
  if (room >= 44) {
    text(font, pick("Run on", "执行目标"), px, y, n, 20, role(UiRole::text_primary), glyphs, 0.58f,
         true);
    text(font,
         pick("Pick a host — Run connects and executes the script",
              "选择一台主机，运行时自动连接并执行脚本"),
         px, y + 20, n, 18, role(UiRole::text_secondary), glyphs, 0.52f);
    // Whole rows only. The test for 44 above also keeps a negative `room` from reaching the cast
    // to an unsigned type.
    const auto m = std::min<std::size_t>(s.hosts.size(), static_cast<std::size_t>(room / 44));
    if (m >= 1) draw_card(panels, {px, list_top, n, 44.0f * static_cast<float>(m)});
    for (std::size_t i = 0; i < m; ++i) {
      const float ry = list_top + 44.0f * static_cast<float>(i);
      const std::uint64_t id = kSnippetHostBase + i;
      const UiWidgetState st = input.interact(id, {px, ry, n, 44}, true, false, UiCursor::Hand);
      draw_list_row(panels, {px, ry, n, 44}, i == 0, false, st, 46);
      const bool is_chosen = static_cast<std::int32_t>(i) == chosen;
      draw_icon_tile(panels, {px + 12, ry + 10, 24, 24},
                     is_chosen ? role(UiRole::accent) : argb(0xFF8E8E93), TileIcon::Terminal);
      const core::SessionItem& h = s.hosts[i];
      text(font, elide_text_end(font, h.title, n - 82, false, false, 0.58f), px + 46, ry + 4,
           n - 82, 20, role(UiRole::text_primary), glyphs, 0.58f);
      // An empty protocol is shown as SSH. The loop raises ASCII letters only, so the result does
      // not depend on the locale and other bytes pass unchanged.
      std::string proto = h.protocol.empty() ? "SSH" : h.protocol;
      for (char& c : proto)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      text(font, proto, px + 46, ry + 23, n - 82, 16, role(UiRole::text_secondary), glyphs,
           0.4784f);
      if (is_chosen)
        text(font, "✓", px + n - 30, ry, 20, 44, role(UiRole::accent), glyphs, 0.58f, true,
             TextAlign::Centre);
      if (input.clicked(id)) {
        // Clicking the chosen row again clears the choice. The index and the identity key describe
        // the same host and have to be set and cleared together.
        if (is_chosen) {
          s.snippet_run_host = -1;
          s.snippet_run_host_key.clear();
        } else {
          s.snippet_run_host = static_cast<std::int32_t>(i);
          s.snippet_run_host_key = host_identity_key(h);
        }
      }
    }
  }
  // Both buttons need a script, and Run needs a host as well; an empty label blocks neither.
  const bool has_script = !s.snippet_script.empty();
  const bool can_run = has_script && chosen >= 0;
  const float by = r.y + r.h - 52;
  float run_w = 0, save_w = 0;
  const bool run = sheet_button(kSnippetRunId, r.x + r.w - 20, by, pick("Run", "运行"), true,
                                can_run, run_w, font, input, panels, glyphs);
  const bool save =
      sheet_button(kSnippetSaveId, r.x + r.w - 20 - run_w - 10, by, pick("Save", "保存"), false,
                   has_script, save_w, font, input, panels, glyphs);
  if (save) return 1;
  if (input.clicked(kSnippetCloseId)) return 2;
  if (run) return 3;
  return 0;
}

void handle_new_snippet_sheet(UiShellModel& model, const UiRect& sheet, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs) {
  // Code 3 passes through both later blocks: Run first leaves its own request and then saves the
  // snippet exactly as Save does. Closing changes only the open flag, so the typed label and
  // script stay in the state here.
  UiShellState& s = model.state;
  const int code = draw_new_snippet_sheet(sheet, model, font, model.input, panels, glyphs);
  if (code == 2) {
    s.snippet_sheet_open = false;
    return;
  }
  if (code == 3) {
    // The row is asked for again instead of being taken from the drawing code, because the return
    // code does not carry it. If there is no host or no script, nothing is requested and the sheet
    // stays open.
    const std::int32_t host = model.snippet_run_host_row();
    if (host < 0 || s.snippet_script.empty()) return;
    model.pending_snippet_run = SnippetRunRequest{host, s.snippet_script};
    model.pending_snippet_run_set = true;
    s.selected_host = host;
    s.page = UiPage::Terminal;
  }
  if ((code == 1 || code == 3) && !s.snippet_script.empty()) {
    model.pending_snippet_label = s.snippet_label;
    model.pending_snippet_command = s.snippet_script;
    model.pending_save_snippet = true;
    s.snippet_sheet_open = false;
  }
}

// [SECTION] New port forward sheet

void draw_forward_node(PanelList& panels, float cx, float cy, int variant) {
  // Must come before the lookups: `variant` indexes both tables, which need the same number of
  // entries. With four entries -1 becomes 0 and 9 becomes 3.
  variant = std::clamp(variant, 0, 3);
  static constexpr TileIcon kIcons[] = {TileIcon::Monitor, TileIcon::Key, TileIcon::Terminal,
                                        TileIcon::Forward};
  static constexpr std::uint32_t kColors[] = {0xFF0A84FF, 0xFF3A3A3C, 0xFF34C759, 0xFF30B0C7};
  draw_icon_tile(panels, {cx - 20, cy - 20, 40, 40}, argb(kColors[variant]), kIcons[variant]);
}

int draw_forward_dialog(const UiRect& r, UiShellModel& model, render::FontAtlas& font,
                        UiInput& input, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  draw_sheet_frame(r, pick("New port forward", "新建端口转发"), subtitle(), kForwardCloseId, font,
                   input, panels, glyphs);
  const float px = r.x + 20, n = r.w - 40;
  text(font, pick("Forward type", "转发类型"), px, r.y + 80, n, 16, role(UiRole::text_secondary),
       glyphs, 0.52f);
  const UiColor& primary = role(UiRole::text_primary);
  const UiColor& window_bg = role(UiRole::window_background);
  panels.push_back(make_panel(px, r.y + 102, n, 30, 7, mix(window_bg, primary, 0.06f)));
  // Three equal segments inside the strip, with 2 left free at either end: for n = 364 each is 120
  // wide.
  const float m = (n - 4) / 3;
  static constexpr const char* kSeg[3][2] = {
      {"Local", "本地"}, {"Remote", "远程"}, {"Dynamic", "动态"}};
  // A copy, so the highlight keeps the old kind for the rest of this loop when a segment is
  // clicked. The code after the loop reads the state again and lays out the new kind in the same
  // frame.
  const std::int32_t kind = s.forward_draft_kind;
  for (int i = 0; i < 3; ++i) {
    const UiRect seg{px + 2 + m * i, r.y + 104, m, 26};
    const std::uint64_t id = kForwardSegBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, seg, true, false, UiCursor::Hand);
    if (i == kind) draw_small_card(panels, seg);
    else if (hot(st)) panels.push_back(make_panel(seg, 6, mix(window_bg, primary, 0.10f)));
    // A divider is drawn only between two unselected segments, since the selected card has its own
    // edge. With Local selected one remains, between Remote and Dynamic; with Remote selected
    // there is none.
    if (i > 0 && i != kind && i - 1 != kind)
      panels.push_back(make_panel(seg.x, r.y + 110, 1, 14, 0, role(UiRole::separator)));
    text(font, pick(kSeg[i][0], kSeg[i][1]), seg.x, seg.y, seg.w, seg.h,
         i == kind ? primary : role(UiRole::text_secondary), glyphs, 0.58f, false,
         TextAlign::Centre);
    if (input.clicked(id)) s.forward_draft_kind = i;
  }
  const bool dynamic = s.forward_draft_kind == 2;
  const bool remote = s.forward_draft_kind == 1;
  // A short sheet (a small window) gives up the picture first, then the sentence under it, so
  // the fields and the buttons below them stay on the page.
  const int fields = dynamic ? 1 : 3;
  // Height from the first caption to the sheet's bottom: each field steps by 64, of which the last
  // 12 are spacing, then come a gap of 8 and 52 for the buttons. Three fields need 240, one needs
  // 112. The starting offsets 276 and 184 are added below, so with three fields the picture needs
  // a height of 516 and the sentence alone 424. These offsets must match the ones that set `y`
  // further down.
  const float fields_h = 64.0f * static_cast<float>(fields) - 12 + 8 + 52;  // + gap + buttons
  const bool picture = r.h >= 276 + fields_h;
  const bool sentence = picture || r.h >= 184 + fields_h;
  const float cy = r.y + 186;
  const UiColor line = with_alpha(role(UiRole::text_secondary), 0.6f);
  const auto label = [&](const char* t, float cx, float w) {
    text(font, t, cx - w / 2, cy + 28, w, 16, role(UiRole::text_secondary), glyphs, 0.52f, false,
         TextAlign::Centre);
  };
  if (picture && !dynamic) {
    // The line runs between the centres of the outer tiles and is added before them, so the tiles
    // cover its ends and middle. A remote forward swaps the two outer nodes and their labels; the
    // key tile stays in the centre.
    panels.push_back(make_panel(px + 36, cy - 1, n - 72, 2, 1, line));
    draw_forward_node(panels, px + 36, cy, remote ? 2 : 0);
    draw_icon_tile(panels, {px + n / 2 - 20, cy - 20, 40, 40}, argb(0xFF3A3A3C), TileIcon::Key);
    draw_forward_node(panels, px + n - 36, cy, remote ? 0 : 2);
    label(remote ? pick("Remote", "远程") : pick("Local", "本机"), px + 36, 60);
    label("SSH", px + n / 2, 60);
    label(remote ? pick("Local", "本机") : pick("Remote", "远程"), px + n - 36, 60);
  } else if (picture) {
    // Starts at 0.32 of the width and is 0.36 long, so it ends at 0.68, the centre of the second
    // tile.
    panels.push_back(make_panel(px + 0.32f * n, cy - 1, 0.36f * n, 2, 1, line));
    draw_icon_tile(panels, {px + 0.32f * n - 20, cy - 20, 40, 40}, argb(0xFF0A84FF),
                   TileIcon::Monitor);
    draw_icon_tile(panels, {px + 0.68f * n - 20, cy - 20, 40, 40}, argb(0xFF30B0C7),
                   TileIcon::Forward);
    label(pick("Local", "本机"), px + 0.32f * n, 60);
    label("SOCKS5", px + 0.68f * n, 72);
  }
  const char* explain = dynamic  ? pick("Open a local SOCKS5 proxy that forwards on demand.",
                                        "在本机开一个 SOCKS5 代理，按需转发。")
                        : remote ? pick("Expose a local port on the remote server side.",
                                        "把本机的端口暴露到远程服务器一侧。")
                                 : pick("Reach a remote server's port as if it were local.",
                                        "访问远程服务器的端口，就像它在本地一样。");
  if (sentence)
    text(font, explain, px, r.y + (picture ? 240 : 148), n, 18, role(UiRole::text_secondary),
         glyphs, 0.52f);

  // The index here is shared by the captions, the widget ids and `forward_focus`, so the order
  // must agree in all of them. A dynamic forward uses just the first entry, which is why the local
  // port has to stay first.
  std::string* texts[3] = {&s.forward_draft_local_port, &s.forward_draft_remote_host,
                           &s.forward_draft_remote_port};
  static constexpr const char* kCaptions[3][2] = {
      {"Local port", "本地端口"}, {"Remote host", "远程主机"}, {"Remote port", "远程端口"}};
  float y = r.y + (picture ? 276 : sentence ? 184 : 148);
  for (int f = 0; f < fields; ++f, y += 64) {
    text(font, pick(kCaptions[f][0], kCaptions[f][1]), px, y, 200, 16, role(UiRole::text_secondary),
         glyphs, 0.52f);
    const UiRect field{px, y + 20, n, 32};
    const std::uint64_t id = kForwardFieldBase + static_cast<std::uint64_t>(f);
    input.interact(id, field, true, false, UiCursor::IBeam);
    const bool focused = s.forward_focus == f;
    draw_text_field_frame(panels, field, focused);
    const std::string& t = *texts[f];
    text(font, t, px + 12, field.y, n - 24, 32, primary, glyphs, 0.58f);
    if (focused) {
      // One edit state serves all the fields, and the text may be shorter than its caret offset.
      // Clamping to 0..size also keeps a negative offset from turning into a huge length in the
      // cast. The caret's x is the measured width of the bytes before it.
      const auto caret = static_cast<std::size_t>(
          std::clamp<std::int32_t>(model.field_edit.caret, 0, static_cast<std::int32_t>(t.size())));
      const float cx =
          px + 12 + measure_text(font, std::string_view(t).substr(0, caret), false, false, 0.58f);
      draw_text_caret(panels, {cx + 1, y + 28, 1.5f, 16}, 0.75f);
    }
    // Only a change of field resets the edit state, so that the previous field's caret does not
    // carry over; the new caret goes to the end of the text. A click in the field that already has
    // focus leaves the caret where it was.
    if (input.clicked(id) && !focused) {
      s.forward_focus = f;
      model.field_edit = TextEditState{};
      model.field_edit.caret = static_cast<std::int32_t>(t.size());
    }
  }
  // After the loop `y` is one step past the last field. Taking off the 12 of spacing gives the
  // bottom of its box, and 8 is the gap below it.
  float below_fields = y - 12 + 8;
  if (!s.forward_notice.empty()) {
    const UiColor& orange = role(UiRole::warning);
    text(font, elide_text_end(font, s.forward_notice, n, false, false, 0.52f), px, below_fields, n,
         18, orange, glyphs, 0.52f);
    below_fields += 26;
  }
  // Normally 52 above the bottom edge. A notice adds 26 to `below_fields`, which on a tight sheet
  // moves the buttons down so they do not cover it.
  const float by = std::max(r.y + r.h - 52, below_fields);
  float save_w = 0, cancel_w = 0;
  // Save is enabled whatever the fields hold: nothing is checked here, and code 1 says only that
  // the button was clicked.
  const bool save = sheet_button(kForwardSaveId, r.x + r.w - 20, by, pick("Save", "保存"), true,
                                 true, save_w, font, input, panels, glyphs);
  const bool cancel =
      sheet_button(kForwardCancelId, r.x + r.w - 20 - save_w - 10, by, pick("Cancel", "取消"),
                   false, true, cancel_w, font, input, panels, glyphs);
  if (save) return 1;
  if (cancel || input.clicked(kForwardCloseId)) return 2;
  return 0;
}

// [SECTION] Connection detail sheet

namespace {

// Formats seconds since the epoch in the local time zone. Zero and negative values count as not
// set and give a dash, as does a failed conversion or a `strftime` result of 0.
std::string detail_time(std::int64_t t) {
  if (t <= 0) return "—";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return "—";
  char buf[32];
  return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(buf) : "—";
}

}  // namespace

// Equal start and end times also give a dash, so "0s" does not occur. Otherwise the two largest
// units are kept and the rest is cut off, not rounded: 59 gives "59s", 3599 gives "59m 59s" and
// 3725 gives "1h 2m". Hours are not split into days, so 90000 reads "25h 0m".
std::string connection_duration_text(const core::ConnectionLogEntry& e) {
  if (e.status == core::ConnectionStatus::Live || e.started_at >= e.ended_at) return "—";
  const long long s = e.ended_at - e.started_at;
  char buf[48];
  if (s < 60) std::snprintf(buf, sizeof buf, "%llds", s);
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%lldm %llds", s / 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%lldh %lldm", s / 3600, (s % 3600) / 60);
  return buf;
}

std::vector<std::pair<std::string, std::string>> connection_detail_rows(
    const core::ConnectionLogEntry& e, bool zh) {
  // The comparison is exact, and it decides both which rows appear and whether the port is added
  // to the host. An SSH entry with port 0 shows the host alone.
  const bool ssh = e.protocol == "ssh";
  const auto t = [zh](const char* en, const char* cn) { return std::string(zh ? cn : en); };
  std::vector<std::pair<std::string, std::string>> rows;
  const std::string host = ssh && e.port > 0 ? core::host_and_port(e.host, e.port) : e.host;
  rows.emplace_back(t("Host", "主机"), host);
  if (ssh) rows.emplace_back(t("User", "用户"), e.user.empty() ? "—" : e.user);
  // A local entry is named here; other protocols take their label from
  // `connection_protocol_label`.
  rows.emplace_back(t("Protocol", "协议"),
                    e.protocol == "local" ? t("Local", "本地") : connection_protocol_label(e, zh));
  if (ssh) rows.emplace_back(t("Cipher", "加密算法"), e.name.empty() ? "—" : e.name);
  rows.emplace_back(t("Started", "开始"), detail_time(e.started_at));
  rows.emplace_back(t("Ended", "结束"), e.status == core::ConnectionStatus::Live
                                            ? t("still open", "进行中")
                                            : detail_time(e.ended_at));
  rows.emplace_back(t("Duration", "时长"), connection_duration_text(e));
  rows.emplace_back(t("Received", "接收"), files::format_file_size(e.bytes_received));
  rows.emplace_back(t("Sent", "发送"), files::format_file_size(e.bytes_sent));
  rows.emplace_back(t("Status", "状态"),
                    e.status == core::ConnectionStatus::Live     ? t("Live", "进行中")
                    : e.status == core::ConnectionStatus::Failed ? t("Failed", "失败")
                                                                 : t("Closed", "已结束"));
  return rows;
}

bool draw_connection_detail(std::vector<LayerBreak>& layer_breaks, const UiRect& window,
                            const core::ConnectionLogEntry& entry, render::FontAtlas& font,
                            UiInput& input, PanelList& panels, GlyphList& glyphs) {
  const auto rows = connection_detail_rows(entry, core::ui_language_is_chinese());
  // Has to come before the first panel is added, so that the backdrop and the sheet go into a
  // layer of their own over what the page has already drawn.
  push_layer_break(layer_breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, UiColor{0, 0, 0, 0.45f}));
  input.interact(kDetailBackdropId, window, true, false, UiCursor::Arrow);
  // The 92 is 64 above the first row for the title and 28 below the last. Ten rows give a sheet
  // 392 high, eight give 332, and it is centred in the window either way.
  const float h = 30.0f * static_cast<float>(rows.size()) + 92;
  const float sx = window.x + window.w / 2 - 220, sy = window.y + window.h / 2 - h / 2;
  const UiRect sheet{sx, sy, 440, h};
  // Registered after the backdrop and before the close button. The sheet's own area lies over the
  // backdrop, so that a click on the sheet is not taken as a click outside it.
  input.interact(kDetailSheetId, sheet, false, false, UiCursor::Arrow);
  PanelInstance panel = make_panel(sheet, 12, role(UiRole::surface));
  apply_popup_style(panel);
  panels.push_back(panel);
  text(font, pick("Connection detail", "连接详情"), sx + 24, sy + 20, 362, 26,
       role(UiRole::text_primary), glyphs, 1.0f, true);
  const UiRect close{sx + 402, sy + 18, 26, 26};
  const UiWidgetState st = input.interact(kDetailCloseId, close, true, false, UiCursor::Hand);
  if (st == UiWidgetState::Hover)
    panels.push_back(make_panel(close, 5, role(UiRole::control_hover)));
  text(font, "✕", close.x, close.y, close.w, close.h, role(UiRole::text_secondary), glyphs, 0.58f,
       false, TextAlign::Centre);
  // Values are shortened in the middle, which keeps both ends readable, for example the start of a
  // long host name and the port after it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float y = sy + 64 + 30.0f * static_cast<float>(i);
    text(font, rows[i].first, sx + 24, y, 120, 30, role(UiRole::text_secondary), glyphs, 0.58f);
    text(font, elide_text_middle(font, rows[i].second, 284, false, false, 0.58f), sx + 152, y, 284,
         30, role(UiRole::text_primary), glyphs, 0.58f);
  }
  return input.clicked(kDetailCloseId) || input.backdrop_clicked(kDetailBackdropId);
}

}  // namespace korvel::ui
