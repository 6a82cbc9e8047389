/*
 * Draws one frame of the side sheet that takes a key or a certificate, and returns the action that
 * was clicked. The mode flag in the model's state picks one of two field tables; one loop lays the
 * fields out downwards, then come the import chip and the buttons at the foot. Fields and buttons
 * are registered with the input before their clicks are asked for. Only the focused field is
 * written back to the state.
 */
#include "ui/dialogs/add_key_sheet.h"

#include <algorithm>

#include "ui/screens/list_draw.h"
#include "ui/toolkit/ui_text.h"
#include "ui/toolkit/ui_widgets.h"

namespace korvel::ui {

namespace {

constexpr std::uint64_t kCloseId = 0x7AB1B000;
// The four ids end at 0x7AB1B004, just below kImportId: a field with index 4 would share the
// import chip's id.
constexpr std::uint64_t kFieldBase = 0x7AB1B001;  // + field 0..3
constexpr std::uint64_t kImportId = 0x7AB1B005;
constexpr std::uint64_t kSaveId = 0x7AB1B006;
constexpr std::uint64_t kCancelId = 0x7AB1B007;

using namespace list_draw;

// `index` identifies the field, not its place in a table: it is the id offset, the value kept in
// key_sheet_focus and the argument of key_sheet_summary. The certificate is therefore 3 in both
// tables.
struct FieldSpec {
  std::int32_t index;
  const char* caption_en;
  const char* caption_zh;
};

constexpr FieldSpec kKeyFields[] = {{0, "Label", "标签"},
                                    {1, "Private key *", "私钥 *"},
                                    {2, "Public key", "公钥"},
                                    {3, "Certificate", "证书"}};
constexpr FieldSpec kCertificateFields[] = {{0, "Label", "标签"}, {3, "Certificate *", "证书 *"}};

// Lays the button out leftwards from `right`, at least 88 wide, and hands the width back so that
// the caller can place the next button beside it.
bool sheet_button(std::uint64_t id, float right, float y, const char* label, bool primary,
                  float& width, render::FontAtlas& font, UiInput& input, PanelList& panels,
                  GlyphList& glyphs) {
  width = std::max(88.0f, measure_text(font, label, true, false, 0.58f) + 32);
  const UiRect r{right - width, y, width, 32};
  const UiWidgetState st = input.interact(id, r, true, false, UiCursor::Hand);
  draw_button_background(panels, r, st, primary);
  text(font, label, r.x, r.y, r.w, r.h,
       primary ? role(UiRole::text_on_accent) : role(UiRole::text_primary), glyphs, 0.58f, primary,
       TextAlign::Centre);
  return input.clicked(id);
}

}  // namespace

int draw_add_key_sheet(const UiRect& r, UiShellModel& model, render::FontAtlas& font,
                       UiInput& input, PanelList& panels, GlyphList& glyphs) {
  UiShellState& s = model.state;
  const bool cert = s.key_sheet_certificate;
  draw_sheet_frame(r, cert ? pick("Add certificate", "添加证书") : pick("Add key", "添加密钥"),
                   pick("Personal · Library", "个人 · 资料库"), kCloseId, font, input, panels,
                   glyphs);
  const float px = r.x + 20, n = r.w - 40;
  float y = r.y + 76;
  const FieldSpec* begin = cert ? std::begin(kCertificateFields) : std::begin(kKeyFields);
  const FieldSpec* end = cert ? std::end(kCertificateFields) : std::end(kKeyFields);
  // The pasted fields show one line of summary: on a short sheet (a small window) they are one
  // line tall, so that the import chip and the buttons stay above the sheet's bottom.
  const auto pasted = static_cast<float>(end - begin - 1);
  // The full layout takes 76 above the fields, 58 for the label (20 + 32 + 6), 82 for each pasted
  // field (20 + 56 + 6), 38 for the chip and 52 for the buttons: 470 for a key, 306 for a
  // certificate.
  const bool short_sheet = r.h < 76 + 58 + 82 * pasted + 38 + 52;
  for (const FieldSpec* f = begin; f != end; ++f) {
    const bool single = f->index == 0;
    const float h = single || short_sheet ? 32.0f : 56.0f;
    text(font, pick(f->caption_en, f->caption_zh), px, y, 200, 16, role(UiRole::text_secondary),
         glyphs, 0.52f);
    const UiRect field{px, y + 20, n, h};
    const std::uint64_t id = kFieldBase + static_cast<std::uint64_t>(f->index);
    input.interact(id, field, true, false, UiCursor::IBeam);
    // Read before this frame's click is handled below, so a newly clicked field looks focused from
    // the next frame on.
    const bool focused = s.key_sheet_focus == f->index;
    draw_text_field_frame(panels, field, focused);
    // A long label is not cut: it runs past the field as typed.
    const std::string& content = single ? s.key_label : model.key_sheet_summary(f->index);
    const float box_h = single ? h : 30.0f;
    float tw = 0.0f;
    if (content.empty()) {
      const char* placeholder =
          single ? pick("Optional", "可选") : pick("Paste here (Ctrl+V)", "粘贴内容（Ctrl+V）");
      text(font, placeholder, px + 12, field.y, n - 24, box_h, role(UiRole::text_tertiary), glyphs,
           0.58f);
      // The caret of an empty label stands after its placeholder.
      if (single) tw = measure_text(font, placeholder, false, false, 0.58f);
    } else {
      tw = measure_text(font, content, false, false, 0.58f);
      draw_text_in_box(font, content, px + 12, field.y, std::max(n - 24, tw + 2), box_h,
                       role(UiRole::text_primary), glyphs, TextAlign::Left, 0.0f, false, false,
                       0.58f);
    }
    if (single && focused)
      draw_text_caret(panels, {px + 12 + tw + 1, field.y + 10, 2, h - 20}, 1.0f);
    if (input.clicked(id)) s.key_sheet_focus = f->index;
    y = field.y + h + 6;
  }
  bool import = false;
  draw_chip_button(font, input, panels, glyphs, kImportId, px, y,
                   pick("Import from file…", "从密钥文件导入…"), false, false, &import);
  // The buttons keep to the sheet's bottom but stay at least 38 below the chip's top. On a key
  // sheet 400 high the fields end at 308, so 348 wins over 346.
  const float by = std::max(r.y + r.h - 52, y + 38);
  float save_w = 0, cancel_w = 0;
  const bool save = sheet_button(kSaveId, r.x + r.w - 20, by, pick("Save", "保存"), true, save_w,
                                 font, input, panels, glyphs);
  // Placed 10 to the left of Save by means of save_w, so Save has to be drawn first.
  const bool cancel =
      sheet_button(kCancelId, r.x + r.w - 20 - save_w - 10, by, pick("Cancel", "取消"), false,
                   cancel_w, font, input, panels, glyphs);
  if (save) return 1;
  if (cancel || input.clicked(kCloseId)) return 2;
  if (import) return 3;
  return 0;
}

}  // namespace korvel::ui
