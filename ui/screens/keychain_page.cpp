#include "ui/screens/keychain_page.h"

#include <algorithm>
#include <cmath>

#include "native/ssh_keys.h"
#include "native/system_tools.h"
#include "ui/dialogs/add_key_sheet.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/screens/list_draw.h"
#include "ui/shell/input_dispatch.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

constexpr std::uint64_t kSegmentBase = 0x7AB1C000;  // + segment
constexpr std::uint64_t kActionId = 0x7AB1C010;
constexpr std::uint64_t kMenuBackdropId = 0x7AB1C011;
constexpr std::uint64_t kMenuItemBase = 0x7AB1C012;  // + item
constexpr std::uint64_t kBioCloseId = 0x7AB1C020;
constexpr std::uint64_t kBioGenerateId = 0x7AB1C021;
constexpr std::uint64_t kCopyCommandId = 0x7AB1C030;
constexpr std::uint64_t kCopyKeyId = 0x7AB1C031;
constexpr std::uint64_t kDeleteId = 0x7AB1C032;
constexpr std::uint64_t kRowBase = 0x7AB20000;  // + key index

using namespace list_draw;

struct Segment {
  std::uint32_t colour;
  TileIcon tile;
  const char* label[2];
  const char* action[2];
  const char* empty_title[2];
  const char* empty_line[2];
};

// The built-in key stands in for a hardware-backed one, and says so.
constexpr const char* kBuiltinLine[2] = {
    "Creates an ECDSA P-256 key in ~/.ssh (replacing the earlier one) for use with ssh -i.",
    "在 ~/.ssh 生成 ECDSA P-256 密钥（替换之前的内置密钥），可用 ssh -i 连接。"};

constexpr Segment kSegments[4] = {
    {0xFF9F0A,
     TileIcon::Key,
     {"Keys", "密钥"},
     {"Add", "添加"},
     {"No keys yet", "还没有密钥"},
     {"Generate a new SSH key or import an identity.", "生成新的 SSH 密钥，或导入已有的身份。"}},
    {0x0A84FF,
     TileIcon::Certificate,
     {"Certificates", "证书"},
     {"Add certificate", "添加证书"},
     {"No certificates yet", "还没有证书"},
     {"Import an SSH certificate (-cert.pub).", "导入 SSH 证书（-cert.pub）。"}},
    {0xFF375F,
     TileIcon::Fingerprint,
     {"Built-in key", "内置密钥"},
     {"Generate key", "生成密钥"},
     {"No built-in key yet", "还没有内置密钥"},
     {kBuiltinLine[0], kBuiltinLine[1]}},
    {0x34C759,
     TileIcon::SecurityKey,
     {"FIDO2", "FIDO2"},
     {"Generate FIDO2 key", "生成 FIDO2 密钥"},
     {"No FIDO2 keys yet", "还没有 FIDO2 密钥"},
     {"Insert a FIDO2 security key to generate one.", "插入 FIDO2 安全密钥后生成。"}},
};

const char* tr(const char* const (&t)[2]) { return pick(t[0], t[1]); }

UiColor tile_colour(std::int32_t segment) {
  return color_from_rgb(kSegments[segment].colour, 1.0f);
}

// Segmented control; returns the segment clicked, else -1, and sets `end` to
// the right edge of its track. A control wider than `room` (a large interface
// text size in a narrow window) narrows its widest segments and shortens their
// labels: drawn whole it would run under the action button beside it, which
// then covers the last segment.
std::int32_t draw_segments(const UiShellState& s, float x, float y, float room,
                           render::FontAtlas& font, UiInput& input, PanelList& panels,
                           GlyphList& glyphs, float& end) {
  float widths[4];
  float sum = 0;
  for (int i = 0; i < 4; ++i) {
    widths[i] = measure_text(font, tr(kSegments[i].label), false, false, 0.58f) + 28;
    sum += widths[i];
  }
  if (sum + 4 > room) {
    // The widest segments give up room first, down to a common width, so
    // that short labels stay whole.
    const float target = std::max(room - 4, 4 * 28.0f);
    const float cap = widest_first_cap(widths, 4, target);
    sum = 0;
    for (float& w : widths) sum += (w = std::floor(std::min(w, cap)));
  }
  const UiColor& bg = role(UiRole::window_background);
  const UiColor& primary = role(UiRole::text_primary);
  panels.push_back(make_panel(x, y + 4, sum + 4, 30, 7, mix(bg, primary, 0.06f)));
  end = x + sum + 4;
  std::int32_t clicked = -1;
  float sx = x + 2;
  for (std::int32_t i = 0; i < 4; ++i) {
    const UiRect seg{sx, y + 6, widths[i], 26};
    const std::uint64_t id = kSegmentBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, seg, true, false, UiCursor::Hand);
    const bool selected = s.keychain_tab == i;
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, seg, 7);
    if (selected) draw_small_card(panels, seg);
    else if (hot(st)) panels.push_back(make_panel(seg, 6, mix(bg, primary, 0.10f)));
    if (i > 0 && !selected && s.keychain_tab != i - 1)
      panels.push_back(make_panel(sx, y + 12, 1, 14, 0, role(UiRole::separator)));
    text(font, elide_text_end(font, tr(kSegments[i].label), seg.w - 12, false, false, 0.58f), seg.x,
         seg.y, seg.w, seg.h, selected ? primary : role(UiRole::text_secondary), glyphs, 0.58f,
         false, TextAlign::Centre);
    if (input.clicked(id)) clicked = i;
    sx += widths[i];
  }
  return clicked;
}

// The ">" of a closed row: two short bars meeting at the right.
void draw_row_arrow(PanelList& panels, float cx, float cy) {
  const UiColor& c = role(UiRole::text_tertiary);
  draw_rotated_bar(panels, cx, cy - 2.4f, 5, 1.5f, 0.785f, c);
  draw_rotated_bar(panels, cx, cy + 2.4f, 5, 1.5f, -0.785f, c);
}

// The rows' visible band; the parts of a scrolled row outside it are clipped
// and take no pointer.
struct Band {
  float top = 0, bottom = 0;
};

// The expanded part of a row below it, in the text column; returns the y where
// the next row starts. Without `band` it only measures: nothing takes the
// pointer and the lists it draws into are thrown away by the caller.
float draw_expanded(UiShellModel& model, std::int32_t index, const native::KeyItem& key, float tx,
                    float tw, float y, render::FontAtlas& font, PanelList& panels,
                    GlyphList& glyphs, const Band* band) {
  UiInput& input = model.input;
  text(font, pick("Public key", "公钥"), tx, y, tw, 18, role(UiRole::text_secondary), glyphs,
       0.52f);
  y = draw_key_block(font, key.public_key, y + 22, tx, tw, panels, glyphs) + 10;
  if (!key.private_key_path.empty()) {
    const std::string line = core::ui_language_is_chinese()
                                 ? "私钥：" + key.private_key_path + "（用 ssh -i 连接）"
                                 : "Private key: " + key.private_key_path + "  (use ssh -i)";
    y = draw_wrapped_text(font, line, tx, y, tw, 18, role(UiRole::text_secondary), glyphs, 0.52f) +
        6;
  }
  // Wrapped like the path above it: on one line it ran past the card in a
  // narrow page at a large text size.
  y = draw_wrapped_text(
      font, pick("Run this on the server to install the key:", "在服务器上执行以下命令安装公钥："),
      tx, y, tw, 18, role(UiRole::text_secondary), glyphs, 0.52f);
  y = draw_key_block(font, key.install_command, y + 4, tx, tw, panels, glyphs) + 12;
  // At a large text size in a narrow window the three buttons are wider than
  // the text column: the later ones go to a line of their own instead of
  // running out of the card.
  const char* labels[3] = {pick("Copy command", "复制命令"), pick("Copy key", "复制公钥"),
                           pick("Delete…", "删除…")};
  float bx[3], by[3];
  float pen_x = tx, pen_y = y;
  for (int i = 0; i < 3; ++i) {
    const float w = measure_text(font, labels[i], false, false, 0.58f) + 28;
    if (i > 0 && pen_x + w > tx + tw) {
      pen_x = tx;
      pen_y += 38;
    }
    bx[i] = pen_x;
    by[i] = pen_y;
    pen_x += w + 8;
  }
  if (!band) return by[2] + 46;
  bool copy_command = false, copy_key = false, remove = false;
  bool* clicked[3] = {&copy_command, &copy_key, &remove};
  const std::uint64_t ids[3] = {kCopyCommandId, kCopyKeyId, kDeleteId};
  for (int i = 0; i < 3; ++i)
    draw_pill_button(font, input, panels, glyphs, ids[i], labels[i], bx[i], by[i], i == 2,
                     clicked[i], band->top, band->bottom);
  // An encrypted key imported without a .pub beside it has neither text: the
  // copy would put nothing on the clipboard and say nothing about it.
  if ((copy_command || copy_key) && key.public_key.empty()) {
    model.set_status(
        pick("Nothing copied: the public key of this key is not known (it is "
             "encrypted and has no .pub file beside it)",
             "未复制：此密钥的公钥未知（密钥已加密，且旁边没有 .pub 文件）"));
  } else if (copy_command && key.install_command.empty()) {
    model.set_status(
        pick("Nothing copied: this row has no install command", "未复制：此行没有安装命令"));
  } else if (copy_command) {
    model.pending_copy_text = key.install_command;
  } else if (copy_key) {
    model.pending_copy_text = key.public_key;
  }
  if (remove) {
    UiShellState& s = model.state;
    // Only the built-in key's files go with its row; a lost private key
    // cannot be recovered, so that delete asks first.
    if (!key.private_key_path.empty() &&
        key.private_key_path == native::resolve_builtin_key_path()) {
      s.key_delete_confirm_open = true;
      s.key_delete_index = index;
      s.key_delete_path = key.private_key_path;
      model.confirm_armed = false;
    } else {
      model.pending_delete_key = index;
    }
  }
  return by[2] + 46;
}

void draw_empty(std::int32_t segment, const UiRect& c, float available, render::FontAtlas& font,
                PanelList& panels, GlyphList& glyphs) {
  // A sheet in a narrow window leaves the page too little room for even the
  // title: centred there it ran out over the sidebar, and the line broke into
  // a column of word pieces. The sheet has the room then; the empty state is
  // left out until it closes.
  if (measure_text(font, tr(kSegments[segment].empty_title), true, false, 0.64f) + 32 > available)
    return;
  const float ty = c.y + std::max(0.3f * c.h, 110.0f);
  draw_icon_tile(panels, {c.x + available / 2 - 28, ty, 56, 56}, tile_colour(segment),
                 kSegments[segment].tile);
  text(font, tr(kSegments[segment].empty_title), c.x, ty + 72, available, 24,
       role(UiRole::text_primary), glyphs, 0.64f, true, TextAlign::Centre);
  // The built-in key's line is long: in a narrow window or at a large text
  // size it wraps, centred line by line, instead of running over both edges.
  draw_wrapped_text(font, tr(kSegments[segment].empty_line), c.x + 16, ty + 100, available - 32, 20,
                    role(UiRole::text_secondary), glyphs, 0.52f, TextAlign::Centre);
}

void draw_add_menu(UiShellModel& model, const UiRect& c, float page, render::FontAtlas& font,
                   PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  static constexpr const char* kItems[2][2] = {{"Generate new key", "生成新密钥"},
                                               {"Import identity…", "导入身份…"}};
  // Items are 5 in from each side and their labels keep 24 free: at a large
  // interface text size the menu grows so that neither label is cut.
  const float w = menu_width_for_labels(
      font, {pick(kItems[0][0], kItems[0][1]), pick(kItems[1][0], kItems[1][1])}, 34, 196);
  const UiRect popup{std::max(c.x + page - w, c.x), c.y + 40, w, 2 * 30 + 10};
  UiInputEnabledGuard guard(input, !model.overlay_open);
  push_layer_break(model.layer_breaks, panels, glyphs);
  input.interact(kMenuBackdropId, {-5000, -5000, 10000, 10000}, true, false, UiCursor::Arrow);
  input.cover_backdrop(kMenuBackdropId, popup);
  draw_popup_background(panels, popup);
  for (int i = 0; i < 2; ++i) {
    const UiRect item{popup.x + 5, popup.y + 5 + 30.0f * i, w - 10, 30};
    const std::uint64_t id = kMenuItemBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, item, true, false, UiCursor::Hand);
    draw_menu_item(font, panels, glyphs, pick(kItems[i][0], kItems[i][1]), item, 24, st, false);
    if (input.clicked(id)) {
      if (i == 0) model.pending_generate_ed25519_key = true;
      else s.open_key_sheet();
      s.key_add_menu = -1;
    }
  }
  if (s.key_add_menu >= 0 && input.backdrop_clicked(kMenuBackdropId)) s.key_add_menu = -1;
}

void draw_builtin_sheet(UiShellModel& model, const UiRect& c, render::FontAtlas& font,
                        PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  const float sx = c.x + c.w - 340, y = c.y;
  const UiRect sheet{sx, y, 340, c.h};
  draw_sheet_frame(sheet, pick("Generate built-in key", "生成内置密钥"),
                   pick("Personal · Library", "个人 · 资料库"), kBioCloseId, font, input, panels,
                   glyphs);
  draw_icon_tile(panels, {sx + 20, y + 78, 40, 40}, tile_colour(2), TileIcon::Fingerprint);
  const float text_bottom = draw_wrapped_text(font, tr(kBuiltinLine), sx + 72, y + 78, 248, 18,
                                              role(UiRole::text_secondary), glyphs, 0.52f);
  const float cy = std::max(text_bottom + 14, y + 134);
  draw_card(panels, {sx + 20, cy, 300, 120});
  const char* rows[3][3] = {{"Name", "名称", pick("SSH key", "SSH 密钥")},
                            {"Type", "类型", "ECDSA"},
                            {"Key size", "密钥大小", "256"}};
  for (int i = 0; i < 3; ++i) {
    const float ry = cy + 40.0f * i;
    if (i > 0)
      panels.push_back(
          make_panel(sx + 34, ry, sx + 320 - (sx + 34), 1, 0, role(UiRole::separator)));
    text(font, pick(rows[i][0], rows[i][1]), sx + 34, ry, 140, 40, role(UiRole::text_primary),
         glyphs, 0.58f);
    text(font, rows[i][2], sx + 170, ry, 136, 40, role(UiRole::text_secondary), glyphs, 0.58f,
         false, TextAlign::Right);
  }
  const char* label = pick("Generate", "生成");
  const float bw = push_button_size(font, label);
  if (draw_push_button(font, input, panels, glyphs, kBioGenerateId,
                       {sx + 340 - 20 - bw, cy + 140, bw, 32}, label, true, true))
    model.pending_generate_biometric_key = true;
  if (input.clicked(kBioCloseId)) s.biometric_sheet_open = false;
}

void draw_delete_confirm(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                         PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInputEnabledGuard guard(model.input, !model.overlay_open);
  std::string shown = s.key_delete_path;
  const std::string home = native::find_home_dir();
  if (home.size() > 1 && shown.rfind(home + "/", 0) == 0) shown = "~" + shown.substr(home.size());
  const std::string message =
      core::ui_language_is_chinese()
          ? "将删除 " + shown + " 及其 .pub 文件，无法恢复。"
          : "Removes " + shown + " and its .pub file; this cannot be undone.";
  int code = draw_confirm_sheet(model.layer_breaks, window, pick("Delete key?", "删除密钥？"),
                                message, pick("Delete", "删除"), font, model.input, panels, glyphs);
  // The click that opened the sheet must not also answer it.
  if (!model.confirm_armed) {
    model.confirm_armed = true;
    code = 0;
  }
  if (code == 1) {
    const std::int32_t i = s.key_delete_index;
    // Only when the row still names the key that was asked about.
    if (i >= 0 && static_cast<std::size_t>(i) < s.keys.size() &&
        s.keys[static_cast<std::size_t>(i)].private_key_path == s.key_delete_path)
      model.pending_delete_key = i;
  }
  if (code != 0) {
    s.key_delete_confirm_open = false;
    s.key_delete_index = -1;
  }
}

}  // namespace

const char* keychain_segment_label(std::int32_t segment) {
  return tr(kSegments[std::clamp(segment, 0, 3)].label);
}

KeychainWidths keychain_widths(const UiShellState& s, float content_width) {
  KeychainWidths w;
  w.sheet = s.key_sheet_open ? 380.0f : s.biometric_sheet_open ? 340.0f : 0.0f;
  w.available = content_width - w.sheet;
  w.page = std::min(w.available, 880.0f);
  return w;
}

float draw_key_block(render::FontAtlas& font, const std::string& t, float y, float x, float width,
                     PanelList& panels, GlyphList& glyphs) {
  const std::size_t under = panels.size();
  const float end = draw_wrapped_text(font, t, x + 10, y + 9, width - 20, 18,
                                      role(UiRole::text_primary), glyphs, 0.5076f);
  const UiColor fill = mix(role(UiRole::surface), role(UiRole::text_primary), 0.045f);
  panels.insert(panels.begin() + static_cast<std::ptrdiff_t>(under),
                make_panel(x, y, width, end + 7 - y, 8, fill));
  return end + 7;
}

float draw_pill_button(render::FontAtlas& font, UiInput& input, PanelList& panels,
                       GlyphList& glyphs, std::uint64_t id, const std::string& label, float x,
                       float y, bool destructive, bool* clicked, float band_top,
                       float band_bottom) {
  const float w = measure_text(font, label, false, false, 0.58f) + 28;
  const UiRect r{x, y, w, 30};
  const float hit_top = std::max(r.y, band_top), hit_bottom = std::min(r.y + r.h, band_bottom);
  const UiWidgetState st = hit_bottom > hit_top
                               ? input.interact(id, {r.x, hit_top, r.w, hit_bottom - hit_top}, true,
                                                false, UiCursor::Hand)
                               : UiWidgetState::Normal;
  draw_small_card(panels, r);
  draw_hover_fill(panels, r, st, 7);
  text(font, label, r.x, r.y, r.w, r.h,
       destructive ? role(UiRole::danger) : role(UiRole::text_primary), glyphs, 0.58f, false,
       TextAlign::Centre);
  if (clicked) *clicked = hit_bottom > hit_top && input.clicked(id);
  return w;
}

void draw_keychain_page(UiShellModel& model, const UiRect& c, const UiRect& window,
                        const UiFrameInput& page_input, render::FontAtlas& font, PanelList& panels,
                        GlyphList& glyphs) {
  UiShellState& s = model.state;
  UiInput& input = model.input;
  s.keychain_tab = std::clamp(s.keychain_tab, 0, 3);
  const KeychainWidths widths = keychain_widths(s, c.w);
  const float page = widths.page;
  const std::int32_t seg = s.keychain_tab;

  const char* action = tr(kSegments[seg].action);
  const float aw = measure_text(font, action, false, false, 0.58f) + 30 + (seg == 0 ? 32 : 14);
  // The room beside the button as the page has it without a sheet: a sheet
  // covers the whole row.
  float segments_end = c.x;
  const std::int32_t chosen = draw_segments(s, c.x, c.y, std::min(c.w, 880.0f) - aw - 12, font,
                                            input, panels, glyphs, segments_end);
  if (chosen >= 0) {
    s.keychain_tab = chosen;
    s.key_add_menu = -1;
    s.expanded_key = -1;
    s.keychain_scroll = 0.0f;
  }

  // A sheet narrows the page; in a narrow window the button, right-aligned to
  // what is left, would land on the segments and out over the sidebar. The
  // sheet covers the row there, so the button waits until it closes.
  bool act = false;
  if (widths.sheet == 0 || c.x + page - aw >= segments_end + 8)
    draw_chip_button(font, input, panels, glyphs, kActionId, c.x + page - aw, c.y + 4, action, true,
                     seg == 0, &act);
  if (act) {
    switch (seg) {
      case 0: s.key_add_menu = s.key_add_menu >= 0 ? -1 : 0; break;
      case 1:
        s.open_key_sheet();
        s.key_sheet_certificate = true;
        s.key_sheet_focus = 3;
        break;
      case 2:
        s.biometric_sheet_open = true;
        s.key_sheet_open = false;
        break;
      default: model.pending_generate_fido2_key = true; break;
    }
  }

  std::int32_t n = 0;
  for (const native::KeyItem& k : s.keys)
    if (static_cast<std::int32_t>(k.kind) == seg) ++n;
  if (n > 0) {
    text(font, std::string(tr(kSegments[seg].label)) + " · " + std::to_string(n), c.x + 2, c.y + 50,
         240, 22, role(UiRole::text_secondary), glyphs, 0.52f);
    const float tx = c.x + 60, tw = page - 76;
    // The rows scroll when they are taller than the page: without it the keys
    // below its foot (and the buttons of an expanded row there) were out of
    // reach. The height is measured first so that the scroll is clamped in the
    // frame that draws it.
    float height = 0;
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
      if (static_cast<std::int32_t>(s.keys[i].kind) != seg) continue;
      height += 56;
      if (s.expanded_key == static_cast<std::int32_t>(i)) {
        PanelList scratch_panels;
        GlyphList scratch_glyphs;
        height += draw_expanded(model, s.expanded_key, s.keys[i], tx, tw, 0, font, scratch_panels,
                                scratch_glyphs, nullptr);
      }
    }
    const Band band{c.y + 78, c.y + c.h - 14};
    const float visible = std::max(band.bottom - band.top, 1.0f);
    const float max_scroll = std::max(height - visible, 0.0f);
    const bool over_rows = page_input.mouse_x >= c.x && page_input.mouse_x < c.x + page &&
                           page_input.mouse_y >= band.top && page_input.mouse_y < band.bottom;
    if (over_rows)
      s.keychain_scroll -=
          (page_input.wheel_pixels + page_input.wheel_units) / kWheelPixelsPerLine * 56.0f;
    s.keychain_scroll = std::clamp(s.keychain_scroll, 0.0f, max_scroll);

    const std::size_t card_at = panels.size();
    const std::size_t glyphs_at = glyphs.size();
    const float top = band.top - s.keychain_scroll;
    float ry = top;
    bool first = true;
    for (std::size_t i = 0; i < s.keys.size() && ry < band.bottom; ++i) {
      const native::KeyItem& key = s.keys[i];
      if (static_cast<std::int32_t>(key.kind) != seg) continue;
      const auto index = static_cast<std::int32_t>(i);
      const bool expanded = s.expanded_key == index;
      if (!expanded && ry + 56 <= band.top) {  // scrolled out above: only its place counts
        ry += 56;
        continue;
      }
      const UiRect row{c.x, ry, page, 56};
      const float hit_top = std::max(row.y, band.top);
      const float hit_bottom = std::min(row.y + row.h, band.bottom);
      const std::uint64_t id = kRowBase + i;
      const bool shown = hit_bottom > hit_top;
      const UiWidgetState st =
          shown ? input.interact(id, {row.x, hit_top, row.w, hit_bottom - hit_top}, true, false,
                                 UiCursor::Hand)
                : UiWidgetState::Normal;
      draw_list_row(panels, row, first, false, st, 60);
      first = false;
      draw_icon_tile(panels, {c.x + 16, ry + 12, 32, 32}, tile_colour(seg), kSegments[seg].tile);
      text(font, elide_text_end(font, key.name, tw, true, false, 0.58f), tx, ry + 9, tw, 20,
           role(UiRole::text_primary), glyphs, 0.58f, true);
      text(font, elide_text_end(font, key.type_label, tw, false, false, 0.52f), tx, ry + 29, tw, 18,
           role(UiRole::text_secondary), glyphs, 0.52f);
      if (expanded)
        draw_chevron(panels, c.x + page - 22, ry + 28, 7, role(UiRole::text_tertiary), false);
      else draw_row_arrow(panels, c.x + page - 22, ry + 28);
      if (shown && input.clicked(id)) s.expanded_key = expanded ? -1 : index;
      ry += 56;
      if (expanded) ry = draw_expanded(model, index, key, tx, tw, ry, font, panels, glyphs, &band);
    }
    PanelList card;
    draw_card(card, {c.x, top, page, ry - top});
    panels.insert(panels.begin() + static_cast<std::ptrdiff_t>(card_at), card.begin(), card.end());
    if (max_scroll > 0) {
      clip_panels_to_band(panels, card_at, band.top, band.bottom);
      clip_glyph_quads_to_band(glyphs, glyphs_at, band.top, band.bottom);
      draw_scrollbar(panels, {c.x + page - 8, band.top + 4, 4, std::max(visible - 8, 24.0f)},
                     visible / height, s.keychain_scroll / height, UiWidgetState::Normal);
    }
  } else if (!s.biometric_sheet_open) {
    draw_empty(seg, c, widths.available, font, panels, glyphs);
  }

  // The sheets cover the page: on a narrow page its texts run in under them, and drawn in the
  // page's layer those would show through.
  if (s.key_sheet_open || s.biometric_sheet_open)
    push_layer_break(model.layer_breaks, panels, glyphs);
  if (s.key_sheet_open) {
    const int code =
        draw_add_key_sheet({c.x + c.w - 380, c.y, 380, c.h}, model, font, input, panels, glyphs);
    if (code == 1) model.submit_key_sheet();
    else if (code == 2) model.close_key_sheet();
    else if (code == 3) model.pending_pick_key_file = true;
  } else if (s.biometric_sheet_open) {
    draw_builtin_sheet(model, c, font, panels, glyphs);
  }

  if (s.key_add_menu >= 0) draw_add_menu(model, c, page, font, panels, glyphs);
  if (s.key_delete_confirm_open) draw_delete_confirm(model, window, font, panels, glyphs);
}

}  // namespace korvel::ui
