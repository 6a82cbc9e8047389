/*
 * Asks whether to trust a server certificate, as a modal sheet over a dimmed window. The body text
 * is built apart from the drawing, which styles and spaces the lines by their position. The answer
 * goes back through the question's own flags in the model, and nothing here connects or stores a
 * certificate.
 */
#include "ui/dialogs/certificate_sheet.h"

#include "ui/dialogs/confirm_sheet.h"

#include "ui/screens/hosts_common.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

using namespace hosts_ui;

namespace {

constexpr std::uint64_t kBase = 0x4346'5400'0000'0000ull;  // "CFT"
constexpr std::uint64_t kBackdrop = kBase + 1, kSheet = kBase + 2, kCancel = kBase + 3,
                        kTrust = kBase + 4;
constexpr float kWidth = 600, kHeight = 300;

}  // namespace

std::vector<std::string> certificate_question_lines(const UiShellModel::CertificateQuestion& q) {
  const bool zh = core::ui_language_is_chinese();
  std::vector<std::string> lines;
  lines.push_back(zh ? "FTPS 服务器 " + q.endpoint + " 出示的证书不受本机信任："
                     : "The FTPS server " + q.endpoint +
                           " presented a certificate this system does not trust:");
  lines.push_back(q.reason);
  lines.push_back((zh ? "主题：" : "Subject: ") + q.subject);
  lines.push_back((zh ? "指纹：" : "Fingerprint: ") + q.fingerprint);
  lines.push_back(zh ? "仅当确认这是该服务器的证书时才信任它；之后将为此主机和端口记住它，"
                     : "Trust it only if you know this is the server's certificate. It is then");
  lines.push_back(zh ? "换成其他证书时会拒绝连接。"
                     : "remembered for this host and port, and any other is refused.");
  return lines;
}

void draw_certificate_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool enabled) {
  UiShellModel::CertificateQuestion& q = model.certificate_question;
  UiInput& input = model.input;
  // Set up before the first control is registered and in force until the function returns: a sheet
  // under another overlay is still drawn in full.
  UiInputEnabledGuard guard(input, enabled);
  push_layer_break(model.layer_breaks, panels, glyphs);
  panels.push_back(make_panel(window, 0, UiColor{0, 0, 0, 0.45f}));
  input.interact(kBackdrop, window, true, false, UiCursor::Arrow);
  const UiRect s{window.x + window.w / 2 - kWidth / 2, window.y + window.h / 2 - kHeight / 2,
                 kWidth, kHeight};
  // The sheet has an id of its own above the backdrop's, so that a click on its bare surface is
  // not taken for a click outside, which would cancel.
  input.interact(kSheet, s, false, false, UiCursor::Arrow);
  PanelInstance p = make_panel(s, 12, palette(UiRole::surface));
  apply_popup_style(p);
  panels.push_back(p);

  const float text_w = kWidth - 48;
  draw_text_in_box(
      font,
      elide_text_end(font, tr("Untrusted certificate", "证书不受信任"), text_w, true, false, 1.0f),
      s.x + 24, s.y + 20, text_w, 28, palette(UiRole::text_primary), glyphs, TextAlign::Left, 0,
      true, false, 1.0f);
  const std::vector<std::string> lines = certificate_question_lines(q);
  float y = s.y + 58;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool detail = i >= 1 && i <= 3;  // reason, subject, fingerprint
    draw_text_in_box(font, elide_text_middle(font, lines[i], text_w, detail, false, 0.54f),
                     s.x + 24, y, text_w, 24,
                     palette(detail ? UiRole::text_primary : UiRole::text_secondary), glyphs,
                     TextAlign::Left, 0, detail, false, 0.54f);
    // The wider steps set the details apart from the text around them: the lines start at 58, 88,
    // 112, 136, 166 and 190 below the sheet's top, and the last ends at 214, clear of the buttons
    // at 242.
    y += i == 0 || i == 3 ? 30 : 24;
  }

  const UiRect cancel{s.x + kWidth - 24 - 160 - 12 - 100, s.y + kHeight - 58, 100, 38};
  const UiRect trust{s.x + kWidth - 24 - 160, s.y + kHeight - 58, 160, 38};
  secondary_button(font, input, panels, glyphs, kCancel, cancel, tr("Cancel", "取消"));
  primary_button(font, input, panels, glyphs, kTrust, trust, tr("Trust and connect", "信任并连接"),
                 palette(UiRole::danger), true);
  // Only this branch sets `accepted`. The other one just closes the question and leaves that flag
  // as it was.
  if (input.clicked(kTrust)) {
    q.accepted = true;
    q.open = false;
  } else if (input.clicked(kCancel) || input.backdrop_clicked(kBackdrop)) {
    q.open = false;
  }
}

}  // namespace korvel::ui
