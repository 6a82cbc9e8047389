// The host editor sheet: header, six tabs on the left, the rows of the active
// tab on the right, and the footer buttons.

#include "ui/dialogs/host_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_icons.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

// Widget ids of the sheet, in blocks of 0x100 so that the groups cannot overlap. A choice id adds
// row * 16 + option, which leaves room for 16 rows of 16 options before the toggles begin: row 4,
// option 2 is kChoiceBase + 0x42. Row and toggle numbers are unique across the tabs, not just
// within one.
constexpr std::uint64_t kIdBase = 0x4845'4400'0000'0000ull;  // "HED"
constexpr std::uint64_t kBackdropId = kIdBase + 1;
constexpr std::uint64_t kSheetId = kIdBase + 2;
constexpr std::uint64_t kSaveId = kIdBase + 3;
constexpr std::uint64_t kCancelId = kIdBase + 4;
constexpr std::uint64_t kDeleteId = kIdBase + 5;
constexpr std::uint64_t kTabBase = kIdBase + 0x100;
constexpr std::uint64_t kFieldBase = kIdBase + 0x200;
constexpr std::uint64_t kFieldButtonBase = kIdBase + 0x300;
constexpr std::uint64_t kChoiceBase = kIdBase + 0x400;  // + row * 16 + option
constexpr std::uint64_t kToggleBase = kIdBase + 0x500;

// The label is what the user reads and may be translated; the value is the string kept in the
// draft and compared by the code, so it must stay the same in both languages.
struct Option {
  const char* label;
  const char* value;
};

// What the rows of one frame share: the running y of the content column.
struct RowContext {
  // Each row function draws at y and then moves y down by its own height, so the order of the
  // calls is the layout. A button in a row leaves its request in action, which draw_host_editor
  // reads after the rows are done.
  UiShellModel& model;
  TextEditState& edit;
  render::FontAtlas& font;
  UiInput& input;
  PanelList& panels;
  GlyphList& glyphs;
  float x = 0, y = 0, w = 0;
  HostEditorAction action = HostEditorAction::None;
};

// Does not move y: the row that calls it places its box 18 px lower and advances for both.
void draw_caption(RowContext& c, const char* caption) {
  draw_text_in_box(c.font, caption, c.x, c.y, c.w, 14, palette(UiRole::text_secondary), c.glyphs,
                   TextAlign::Left, 0, false, false, 0.52f);
}

// One bullet for each UTF-8 code point: continuation bytes (10xxxxxx) are skipped. "密码1" is 7
// bytes long and gives 3 bullets.
std::string bullets_for(const std::string& text) {
  std::string out;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) out += "\xE2\x80\xA2";
  return out;
}

// Draws a caption, a text box bound to one draft field and, when an action is given, a button
// beside it. The field must be an id that host_draft_text_field knows (0 to 17), because the
// pointer it returns is used without a null check. The same number selects the widget id and is
// compared with host_editor_focus.
void field_row(RowContext& c, std::int32_t field, const char* caption, const char* placeholder,
               bool password, HostEditorAction button_action = HostEditorAction::None,
               const char* button_label = nullptr) {
  UiShellState& s = c.model.state;
  std::string* text = host_draft_text_field(s.host_form, field);
  const bool has_button = button_action != HostEditorAction::None;
  draw_caption(c, caption);
  // The 100 px taken off for a button are its 92 px width and an 8 px gap. At w = 400 the box is
  // 300 px wide and the button starts at 308.
  const UiRect box{c.x, c.y + 18, c.w - (has_button ? 100.0f : 0.0f), 32};
  const std::uint64_t id = kFieldBase + static_cast<std::uint64_t>(field);
  c.input.interact(id, box, true, false, UiCursor::IBeam);
  const bool focused = s.host_editor_focus == field;
  draw_text_field_frame(c.panels, box, focused);
  // Only a focused field with text goes through the editing widget, which needs the caret state in
  // edit. Other fields get plain elided text, either the placeholder or the value, masked when
  // password is set.
  if (focused && !text->empty()) {
    draw_text_field(c.font, c.input, id, box, *text, c.edit, c.panels, c.glyphs, password, 0.58f);
  } else {
    const bool empty = text->empty();
    const std::string shown =
        empty ? std::string(placeholder) : (password ? bullets_for(*text) : *text);
    const std::string cut = elide_text_end(c.font, shown, box.w - 24, false, false, 0.58f);
    draw_text_in_box(c.font, cut, box.x + 12, box.y, box.w - 24, box.h,
                     palette(empty ? UiRole::text_tertiary : UiRole::text_primary), c.glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    // A focused empty field shows its placeholder, so the caret is drawn here by hand: 18 px tall,
    // centred in the 32 px box.
    if (focused && empty) draw_text_caret(c.panels, {box.x + 12, box.y + box.h / 2 - 9, 2, 18}, 1);
  }
  // The box was already drawn with the old focus, so its frame changes on the next draw.
  if (c.input.clicked(id) && !focused) c.model.focus_host_field(field);
  if (has_button) {
    const UiRect b{c.x + c.w - 92, c.y + 18, 92, 32};
    const std::uint64_t bid = kFieldButtonBase + static_cast<std::uint64_t>(field);
    const UiWidgetState st = c.input.interact(bid, b, true, false, UiCursor::Hand);
    draw_small_card(c.panels, b);
    draw_hover_fill(c.panels, b, st, 7);
    draw_text_in_box(c.font, button_label ? button_label : tr("Choose…", "选择…"), b.x, b.y, b.w,
                     b.h, palette(UiRole::text_primary), c.glyphs, TextAlign::Centre, 0, false,
                     false, 0.58f);
    if (c.input.clicked(bid)) {
      // Hiding a revealed password is done on the spot. Showing it is only requested, because the
      // caller has to carry it out.
      if (button_action == HostEditorAction::RevealPassword && s.host_password_revealed) {
        s.host_password_revealed = false;
      } else {
        c.action = button_action;
      }
    }
  }
  // 18 px of caption offset, 32 px of box and 4 px of spacing.
  c.y += 54;
}

// Returns true when the bound value changed this frame.
bool choice_row(RowContext& c, int row, const char* caption, const Option* options, int count,
                std::string& bound) {
  draw_caption(c, caption);
  const UiRect track{c.x, c.y + 18, c.w, 32};
  c.panels.push_back(make_panel(track, 7, mix(window_bg(), palette(UiRole::text_primary), 0.07f)));
  const float seg = track.w / static_cast<float>(count);
  // Fixed before the loop, so a click in the middle of it does not leave two segments looking
  // selected; the new choice shows on the next draw. It stays -1 when the bound value matches no
  // option, and then no segment is raised.
  int selected = -1;
  for (int i = 0; i < count; ++i)
    if (bound == options[i].value) selected = i;
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    const UiRect r{track.x + seg * static_cast<float>(i), track.y, seg, track.h};
    const std::uint64_t id =
        kChoiceBase + static_cast<std::uint64_t>(row) * 16 + static_cast<std::uint64_t>(i);
    const UiWidgetState st = c.input.interact(id, r, true, false, UiCursor::Hand);
    const UiRect inner = inset_rect(r, 2, 2, 2, 2);
    if (i == selected) {
      draw_small_card(c.panels, inner);
    } else if (hot(st)) {
      c.panels.push_back(
          make_panel(inner, 6, mix(window_bg(), palette(UiRole::text_primary), 0.12f)));
    }
    // A divider stands only between two unselected neighbours, since the raised card already marks
    // its own edges. With segment 2 of 4 selected, counting from 0, just the line between 0 and 1
    // remains.
    if (i > 0 && i != selected && i - 1 != selected)
      c.panels.push_back(make_panel(r.x, r.y + 8, 1, r.h - 16, 0, palette(UiRole::separator)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(c.panels, r, 7);
    const std::string label =
        elide_text_end(c.font, options[i].label, r.w - 8, false, false, 0.52f);
    draw_text_in_box(c.font, label, r.x, r.y, r.w, r.h,
                     palette(i == selected ? UiRole::text_primary : UiRole::text_secondary),
                     c.glyphs, TextAlign::Centre, 0, false, false, 0.52f);
    // Clicking the current option is not a change, so the caller's follow-up, such as resetting
    // the port, does not run.
    if (c.input.clicked(id) && bound != options[i].value) {
      bound = options[i].value;
      changed = true;
    }
  }
  c.y += 54;
  return changed;
}

// Only the 40 x 22 switch takes clicks, not the label. The flag flips after the switch is drawn,
// but rows that depend on it and are drawn later in the same pass already see the new value.
void toggle_row(RowContext& c, int toggle, const char* label, bool& flag) {
  const UiRect sw{c.x, c.y + 2, 40, 22};
  const std::uint64_t id = kToggleBase + static_cast<std::uint64_t>(toggle);
  const UiWidgetState st = c.input.interact(id, sw, true, false, UiCursor::Hand);
  draw_toggle_switch(c.panels, sw, flag, st);
  draw_text_in_box(c.font, label, c.x + 52, c.y, c.w - 52, 26, palette(UiRole::text_primary),
                   c.glyphs, TextAlign::Left, 0, false, false, 0.58f);
  if (c.input.clicked(id)) flag = !flag;
  c.y += 40;
}

void hint_row(RowContext& c, const char* text) {
  const std::string cut = elide_text_end(c.font, text, c.w, false, false, 0.52f);
  draw_text_in_box(c.font, cut, c.x, c.y, c.w, 32, palette(UiRole::text_secondary), c.glyphs,
                   TextAlign::Left, 0, false, false, 0.52f);
  c.y += 54;
}

// The connect case comes first, so it wins for new and saved hosts alike. After that a negative
// index means a new host, which has no saved secret to keep.
const char* credential_placeholder(const UiShellState& s) {
  if (s.host_editor_connect_after_save)
    return tr("Enter the connection credential", "请输入本机连接凭据");
  if (s.host_editor_index < 0) return "••••••";
  return tr("Leave blank to keep saved", "留空＝保留已存密码");
}

// An unlisted protocol gets the terminal icon. "sftp" is handled here although the protocol row
// does not offer it.
TileIcon tile_for_protocol(const std::string& p) {
  if (p == "rdp" || p == "vnc") return TileIcon::Monitor;
  if (p == "ftp" || p == "ftps" || p == "sftp" || p == "smb") return TileIcon::Folder;
  return TileIcon::Terminal;
}

// Lays out the active tab, writing choices and toggles straight into the draft. The field ids
// drawn under each condition must match those host_editor_field_ids returns for the same tab and
// draft; a field missing there would lose its focus at the end of every draw.
void draw_tab_rows(RowContext& c) {
  UiShellState& s = c.model.state;
  HostDraft& d = s.host_form;
  switch (s.host_editor_tab) {
    case 0: {
      static const Option kProtocols[] = {{"SSH", "ssh"},  {"Telnet", "telnet"}, {"RDP", "rdp"},
                                          {"VNC", "vnc"},  {"SMB", "smb"},       {"FTP", "ftp"},
                                          {"FTPS", "ftps"}};
      // Copied before choice_row overwrites the protocol, because the port test needs the old
      // default.
      const std::string before = d.protocol;
      if (choice_row(c, 0, tr("Protocol", "协议"), kProtocols, 7, d.protocol)) {
        const int old_port = std::atoi(d.port.c_str());
        // The port follows the protocol only while it is unset or still the old default. Going
        // from SSH to RDP turns 22 into 3389, but a port of 2222 stays. Empty or non-numeric text
        // reads as 0 and is replaced too.
        if (old_port < 1 || old_port == default_port_for_protocol(before))
          d.port = std::to_string(default_port_for_protocol(d.protocol));
      }
      field_row(c, 0, tr("Name", "名称"), "My server", false);
      field_row(c, 1, tr("Host / IP", "主机 / IP"), "server.example.internal or 192.168.1.20",
                false);
      field_row(c, 2, tr("Port", "端口"), "22", false);
      break;
    }
    case 1: {
      field_row(c, 3, tr("Username", "用户名"), "root", false);
      // Not static, unlike the protocol table: the labels come from tr, and a static array would
      // keep the text of the first call after a language change.
      const Option kMethods[] = {{tr("Password", "密码"), "password"},
                                 {tr("Public key", "公钥"), "publicKey"},
                                 {tr("Biometric", "生物密钥"), "biometric"}};
      // A change of method masks the password again, so coming back to it does not show it in
      // clear.
      if (choice_row(c, 1, tr("Method", "认证方式"), kMethods, 3, d.auth_method))
        s.host_password_revealed = false;
      if (d.auth_method == "publicKey") {
        field_row(c, 5, tr("Private key", "私钥路径"), "选择私钥文件", false,
                  HostEditorAction::ChooseKey);
        if (!d.key_path.empty()) {
          const std::string line =
              std::string(tr("Expected public-key path: ", "同名公钥预计路径：")) + d.key_path +
              ".pub";
          const std::string cut = elide_text_end(c.font, line, c.w, false, false, 0.52f);
          draw_text_in_box(c.font, cut, c.x, c.y - 2, c.w, 18, palette(UiRole::text_secondary),
                           c.glyphs, TextAlign::Left, 0, false, false, 0.52f);
          // This line belongs to the key field above: it is drawn 2 px into that row's spacing and
          // takes 20 px, not a full row.
          c.y += 20;
        }
        toggle_row(c, 0, tr("Use passphrase", "使用口令短语"), d.uses_passphrase);
        if (d.uses_passphrase)
          field_row(c, 6, tr("Passphrase", "口令短语"), credential_placeholder(s), true);
      } else if (d.auth_method == "biometric") {
        hint_row(c, tr("Use the Touch ID key (add its pubkey on the server)",
                       "使用 Touch ID 生物密钥（需服务器已加公钥）"));
      } else {
        // Reached for "password" and for any unknown method, the same fallback as in
        // host_editor_field_ids. The button exists only for a saved host; a new one has no stored
        // password to reveal.
        const bool editing = s.host_editor_index >= 0;
        field_row(c, 4, tr("Password", "密码"), credential_placeholder(s),
                  !s.host_password_revealed,
                  editing ? HostEditorAction::RevealPassword : HostEditorAction::None,
                  s.host_password_revealed ? tr("Hide", "隐藏") : tr("Reveal", "查看"));
        if (editing)
          hint_row(c, tr("Reveal asks for your login password", "查看需验证本机登录密码"));
      }
      toggle_row(c, 1, tr("Use SSH agent", "使用 SSH Agent"), d.use_ssh_agent);
      break;
    }
    case 2: {
      field_row(c, 7, tr("Terminal type", "终端类型"), "xterm-256color", false);
      static const Option kEncodings[] = {
          {"UTF-8", "UTF-8"}, {"GBK", "GBK"}, {"Big5", "Big5"}, {"Latin-1", "Latin-1"}};
      choice_row(c, 2, tr("Encoding", "编码"), kEncodings, 4, d.encoding);
      field_row(c, 8, tr("Login command", "登录后命令"), "echo hello", false);
      break;
    }
    case 3:
      field_row(c, 9, tr("Group", "分组"), "Production", false);
      field_row(c, 10, tr("Keep-alive (s)", "保活间隔(秒)"), "30", false);
      field_row(c, 11, tr("Notes", "备注"), "", false);
      break;
    case 4: {
      toggle_row(c, 2, tr("Enable jump host", "启用跳板机"), d.jump_enabled);
      // Switching the jump host off only hides its rows. The text stays in the draft and is back
      // when the switch is turned on again.
      if (!d.jump_enabled) break;
      field_row(c, 12, tr("Jump host / IP", "跳板主机 / IP"), "bastion.example.internal", false);
      field_row(c, 13, tr("Jump port", "跳板端口"), "22", false);
      field_row(c, 14, tr("Jump username", "跳板用户名"), "root", false);
      const Option kJumpMethods[] = {{tr("Password", "密码"), "password"},
                                     {tr("Public key", "公钥"), "publicKey"}};
      choice_row(c, 3, tr("Method", "认证方式"), kJumpMethods, 2, d.jump_auth_method);
      if (d.jump_auth_method == "publicKey")
        field_row(c, 15, tr("Private key", "私钥路径"), "选择私钥文件", false,
                  HostEditorAction::ChooseJumpKey);
      break;
    }
    case 5: {
      const Option kProxies[] = {
          {tr("None", "无"), "none"}, {"HTTP", "http"}, {"SOCKS5", "socks5"}};
      choice_row(c, 4, tr("Proxy type", "代理类型"), kProxies, 3, d.proxy_type);
      // As with the jump host, the proxy fields keep their text while hidden.
      if (d.proxy_type == "none") break;
      field_row(c, 16, tr("Proxy host", "代理主机"), "proxy.example.internal", false);
      field_row(c, 17, tr("Proxy port", "代理端口"), "1080", false);
      break;
    }
    default: break;
  }
}

}  // namespace

// Maps the field numbers used by field_row, the focus and host_field_is_numeric to the draft's
// strings. The pointer refers into d and is valid only as long as d is. An unknown number,
// including the -1 that means no focus, gives null.
std::string* host_draft_text_field(HostDraft& d, std::int32_t id) {
  switch (id) {
    case 0: return &d.name;
    case 1: return &d.host;
    case 2: return &d.port;
    case 3: return &d.username;
    case 4: return &d.password;
    case 5: return &d.key_path;
    case 6: return &d.passphrase;
    case 7: return &d.terminal_type;
    case 8: return &d.login_command;
    case 9: return &d.group;
    case 10: return &d.keepalive;
    case 11: return &d.notes;
    case 12: return &d.jump_host;
    case 13: return &d.jump_port;
    case 14: return &d.jump_username;
    case 15: return &d.jump_key_path;
    case 16: return &d.proxy_host;
    case 17: return &d.proxy_port;
    default: return nullptr;
  }
}

// The three ports (2, 13, 17) and the keep-alive interval (10). A new numeric field has to be
// added here as well as to the mapping above.
bool host_field_is_numeric(std::int32_t id) { return id == 2 || id == 10 || id == 13 || id == 17; }

// The editable fields of a tab in the order they are drawn; the first one takes the focus when the
// focused field disappears. Choices and toggles are not listed, as they hold no text.
std::vector<std::int32_t> host_editor_field_ids(const HostDraft& d, std::int32_t tab) {
  switch (tab) {
    case 0: return {0, 1, 2};
    case 1:
      if (d.auth_method == "publicKey") {
        if (d.uses_passphrase) return {3, 5, 6};
        return {3, 5};
      }
      if (d.auth_method == "biometric") return {3};
      return {3, 4};
    case 2: return {7, 8};
    case 3: return {9, 10, 11};
    case 4:
      if (!d.jump_enabled) return {};
      if (d.jump_auth_method == "publicKey") return {12, 13, 14, 15};
      return {12, 13, 14};
    case 5:
      if (d.proxy_type == "none") return {};
      return {16, 17};
    default: return {};
  }
}

// An unknown protocol gets 22; that is also how "sftp" gets its port.
std::uint16_t default_port_for_protocol(const std::string& p) {
  if (p == "ssh") return 22;
  if (p == "telnet") return 23;
  if (p == "ftp") return 21;
  if (p == "ftps") return 990;
  if (p == "vnc") return 5900;
  if (p == "smb") return 445;
  if (p == "rdp") return 3389;
  return 22;
}

// Draws the sheet from back to front and reads its clicks in the same pass. Tab, scroll, focus and
// draft changes go straight into the model; anything that saves, closes, deletes or needs another
// dialog comes back as one action for apply_host_editor_action.
HostEditorAction draw_host_editor(const UiRect& area, UiShellModel& model, TextEditState& edit,
                                  render::FontAtlas& font, UiInput& input, PanelList& panels,
                                  GlyphList& glyphs) {
  UiShellState& s = model.state;
  push_layer_break(model.layer_breaks, panels, glyphs);
  panels.push_back(make_panel(area, 0, UiColor{0.02f, 0.04f, 0.07f, 0.62f}));
  input.interact(kBackdropId, area, false, false, UiCursor::Arrow);

  // At most 760 x 500, with at least 16 px of margin on each side in a small area. An area of 800
  // x 480 gives a sheet of 760 x 448, placed 20 px in and 16 px down.
  const float sw = std::min(area.w - 32, 760.0f), sh = std::min(area.h - 32, 500.0f);
  const UiRect sheet{area.x + (area.w - sw) / 2, area.y + (area.h - sh) / 2, sw, sh};
  PanelInstance body = make_panel(sheet, 12, window_bg());
  apply_popup_style(body);
  panels.push_back(body);
  // The sheet has an id of its own, registered after the backdrop's; only a click on the backdrop
  // id counts as Cancel.
  input.interact(kSheetId, sheet, false, false, UiCursor::Arrow);

  // Header.
  draw_icon_tile(panels, {sheet.x + 24, sheet.y + 20, 30, 30}, color_from_rgb(0x0A84FF, 1),
                 tile_for_protocol(s.host_form.protocol));
  const bool editing = s.host_editor_index >= 0;
  const float tx = sheet.x + 66;
  draw_text_in_box(font, editing ? tr("Edit Host", "编辑主机") : tr("New Host", "新建主机"), tx,
                   sheet.y + 21, sheet.w - 90, 22, palette(UiRole::text_primary), glyphs,
                   TextAlign::Left, 0, true, false, 0.6f);
  // A notice takes the place of the subtitle. Its icon is built from panels: an orange disc, a
  // thin bar and a dot that form an exclamation mark.
  if (!s.host_editor_notice.empty()) {
    const UiColor& orange = palette(UiRole::warning);
    const float cx = tx + 6, cy = sheet.y + 47 + 6;
    panels.push_back(make_panel(tx, sheet.y + 47, 12, 12, 6, orange));
    const UiColor& white = palette(UiRole::text_on_accent);
    panels.push_back(make_panel(cx - 0.8f, cy - 3.8f, 1.6f, 4.6f, 0.8f, white));
    panels.push_back(make_panel(cx - 0.9f, cy + 1.9f, 1.8f, 1.8f, 0.9f, white));
    const float room = sheet.x + sheet.w - 24 - (tx + 18);
    const std::string cut = elide_text_end(font, s.host_editor_notice, room, false, false, 0.52f);
    draw_text_in_box(font, cut, tx + 18, sheet.y + 45, room, 16, orange, glyphs, TextAlign::Left, 0,
                     false, false, 0.52f);
  } else {
    draw_text_in_box(
        font,
        editing ? tr("Update this saved connection.", "更新这个已保存的连接。")
                : tr("Save a connection to reach it in one click.", "保存连接，一键直达。"),
        tx, sheet.y + 45, sheet.w - 90, 16, palette(UiRole::text_secondary), glyphs,
        TextAlign::Left, 0, false, false, 0.52f);
  }

  // Tabs.
  const float content_top = sheet.y + 84, footer_top = sheet.y + sheet.h - 70;
  const float content_h = footer_top - content_top;
  const char* tab_names[6] = {tr("Connection", "连接"),  tr("Authentication", "认证"),
                              tr("Terminal", "终端"),    tr("Advanced", "高级"),
                              tr("Jump Host", "跳板机"), tr("Proxy", "代理")};
  // At a large interface text size in a small window "Authentication" did not
  // fit its tab and lost its end: the tab column widens to its longest name,
  // taking at most a third of the sheet from the rows.
  float widest_name = 0;
  for (const char* name : tab_names)
    widest_name = std::max(widest_name, measure_text(font, name, false, false, 0.58f));
  const float tab_x = sheet.x + 24;
  // With a 760 px sheet the base width is 159.6 px. A longest name of 150 px widens the column to
  // 172; the cap would be 253. The 22 px are the 14 px before the name and 8 px after it.
  const float tab_w = std::min(
      std::max(std::min(0.21f * sheet.w, 160.0f), std::ceil(widest_name) + 22), sheet.w / 3);
  // Six tabs and five 6 px gaps share the height, at most 40 px each. A 500 px sheet has content_h
  // = 346 and reaches the 40 px limit; a 300 px sheet has 146, which leaves about 19 px a tab.
  const float row_h = std::min((content_h - 30) / 6, 40.0f);
  std::int32_t clicked_tab = -1;
  for (int i = 0; i < 6; ++i) {
    const UiRect r{tab_x, content_top + static_cast<float>(i) * (row_h + 6), tab_w, row_h};
    const std::uint64_t id = kTabBase + static_cast<std::uint64_t>(i);
    const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
    if (i == s.host_editor_tab)
      panels.push_back(make_panel(r, 7, mix(window_bg(), palette(UiRole::text_primary), 0.09f)));
    else if (hot(st))
      panels.push_back(make_panel(r, 7, mix(window_bg(), palette(UiRole::text_primary), 0.045f)));
    if (st == UiWidgetState::Focused) draw_focus_ring_if_visible(panels, r, 7);
    draw_text_in_box(font, elide_text_end(font, tab_names[i], tab_w - 22, false, false, 0.58f),
                     r.x + 14, r.y, tab_w - 22, r.h, palette(UiRole::text_primary), glyphs,
                     TextAlign::Left, 0, false, false, 0.58f);
    if (input.clicked(id)) clicked_tab = i;
  }
  // Applied after the loop, so all six tabs are drawn against the same active one, and before the
  // rows, which read the active tab.
  if (clicked_tab >= 0) model.set_host_editor_tab(clicked_tab);
  panels.push_back(
      make_panel(tab_x + tab_w + 8, content_top, 1, content_h, 0, palette(UiRole::separator)));

  // Rows.
  RowContext c{model, edit, font, input, panels, glyphs};
  c.x = tab_x + tab_w + 24;
  c.y = content_top - s.host_editor_scroll;
  c.w = sheet.x + sheet.w - 24 - c.x;
  // Marks where the rows begin in both lists, so that the clipping below leaves the header and the
  // tabs alone.
  const std::size_t rows_panels = panels.size(), rows_glyphs = glyphs.size();
  draw_tab_rows(c);
  // In a short window a tab's rows can be taller than their band: they scroll under the wheel
  // and are cut at the band's edges, so that none runs in under the footer's buttons.
  const float rows_bottom = footer_top - 8;
  // The rows started at content_top minus the scroll, so adding the scroll back gives their full
  // height wherever they are scrolled to. In a 300 px sheet the band is 138 px; rows of 256 px
  // then give max_scroll = 118.
  const float rows_h = c.y + s.host_editor_scroll - content_top;
  const float max_scroll = std::max(0.0f, rows_h - (rows_bottom - content_top));
  const UiFrameInput& f = input.frame_input;
  if (f.mouse_x >= c.x && f.mouse_x < c.x + c.w && f.mouse_y >= content_top &&
      f.mouse_y < rows_bottom)
    s.host_editor_scroll -= f.wheel_pixels + f.wheel_units;
  // The wheel moves the offset after the rows are drawn, so it shows on the next draw. The clamp
  // also pulls the offset back when a choice or another tab leaves fewer rows, down to 0 when they
  // all fit.
  s.host_editor_scroll = std::clamp(s.host_editor_scroll, 0.0f, max_scroll);
  if (max_scroll > 0) {
    clip_panels_to_band(panels, rows_panels, content_top, rows_bottom);
    clip_glyph_quads_to_band(glyphs, rows_glyphs, content_top, rows_bottom);
    const float band = rows_bottom - content_top;
    const float visible = band / rows_h;
    draw_scrollbar(panels, {sheet.x + sheet.w - 14, content_top + 4, 4, band - 8}, visible,
                   s.host_editor_scroll / max_scroll * (1 - visible), UiWidgetState::Normal);
  }

  // Must follow the rows, since a choice or toggle in them can remove the focused field. If the
  // key path (5) has focus and the method changes to password, the ids become 3 and 4 and the
  // focus moves to 3. The caret is reset because its position belonged to the other text.
  const std::vector<std::int32_t> ids = host_editor_field_ids(s.host_form, s.host_editor_tab);
  if (std::find(ids.begin(), ids.end(), s.host_editor_focus) == ids.end()) {
    s.host_editor_focus = ids.empty() ? -1 : ids.front();
    model.caret_to_end();
  }

  // Footer.
  panels.push_back(
      make_panel(sheet.x + 24, footer_top, sheet.w - 48, 1, 0, palette(UiRole::separator)));
  const float by = sheet.y + sheet.h - 60;
  const bool connect_mode = s.host_editor_connect_after_save;
  const float save_w = connect_mode ? 144.0f : 104.0f;
  const UiRect save{sheet.x + sheet.w - 24 - save_w, by, save_w, 38};
  const UiWidgetState save_state = input.interact(kSaveId, save, true, false, UiCursor::Hand);
  // An empty host only changes the look of the button. A click is still returned as Save.
  draw_button_background(panels, save,
                         s.host_form.host.empty() ? UiWidgetState::Disabled : save_state, true);
  // Labels shrink rather than spill out of their fixed-width buttons at a larger
  // interface text size.
  const char* save_label = connect_mode ? tr("Save & connect", "保存并连接") : tr("Save", "保存");
  draw_text_in_box(font, save_label, save.x, save.y, save.w, save.h,
                   palette(UiRole::text_on_accent), glyphs, TextAlign::Centre, 0, true, false,
                   scale_to_fit(font, save_label, save.w - 4, true, false, 0.58f));
  const UiRect cancel{save.x - 10 - 92, by, 92, 38};
  const UiWidgetState cancel_state = input.interact(kCancelId, cancel, true, false, UiCursor::Hand);
  draw_button_background(panels, cancel, cancel_state, false);
  const char* cancel_label = tr("Cancel", "取消");
  draw_text_in_box(font, cancel_label, cancel.x, cancel.y, cancel.w, cancel.h,
                   palette(UiRole::text_primary), glyphs, TextAlign::Centre, 0, false, false,
                   scale_to_fit(font, cancel_label, cancel.w - 4, false, false, 0.58f));
  bool delete_clicked = false;
  // Offered only for a saved host, and not while the sheet was opened to connect.
  if (editing && !connect_mode) {
    const UiRect del{sheet.x + 24, by, 96, 38};
    const UiWidgetState st = input.interact(kDeleteId, del, true, false, UiCursor::Hand);
    draw_button_background(panels, del, st, false);
    const char* delete_label = tr("Delete…", "删除主机…");
    draw_text_in_box(font, delete_label, del.x, del.y, del.w, del.h, palette(UiRole::danger),
                     glyphs, TextAlign::Centre, 0, false, false,
                     scale_to_fit(font, delete_label, del.w - 4, false, false, 0.58f));
    delete_clicked = input.clicked(kDeleteId);
  }

  // One action per draw, in this order: Delete, then a row's button, then Save, then Cancel.
  if (delete_clicked) return HostEditorAction::Delete;
  if (c.action != HostEditorAction::None) return c.action;
  if (input.clicked(kSaveId)) return HostEditorAction::Save;
  if (input.clicked(kCancelId) || input.backdrop_clicked(kBackdropId))
    return HostEditorAction::Cancel;
  return HostEditorAction::None;
}

// Carries out what draw_host_editor returned. Choosing a key and revealing the password only leave
// a pending request in the model and keep the sheet open.
void apply_host_editor_action(UiShellModel& model, HostEditorAction action) {
  UiShellState& s = model.state;
  switch (action) {
    case HostEditorAction::Save: model.submit_host_editor(); break;
    case HostEditorAction::Cancel: model.close_host_editor(); break;
    case HostEditorAction::Delete: {
      const std::int32_t index = s.host_editor_index;
      const std::string id = s.host_editor_host_id;
      // Nothing is deleted here: index and id are handed to the confirmation, which opens unarmed
      // as the editor closes. A negative index has no saved host behind it, so the editor just
      // closes.
      if (index >= 0) {
        s.delete_host_index = index;
        s.delete_host_id = id;
        s.delete_host_confirm_open = true;
        model.confirm_armed = false;
      }
      model.close_host_editor();
      break;
    }
    // 1 stands for the host's own key (field 5), 2 for the jump host's key (field 15).
    case HostEditorAction::ChooseKey: model.pending_import_key_for_host = 1; break;
    case HostEditorAction::ChooseJumpKey: model.pending_import_key_for_host = 2; break;
    case HostEditorAction::RevealPassword: model.pending_reveal_password = true; break;
    default: break;
  }
}

}  // namespace korvel::ui
