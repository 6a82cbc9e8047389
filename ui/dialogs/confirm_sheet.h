#pragma once
// The modal confirmation sheet, the one-line name prompt and the password
// reveal's verification prompt, centred over a
// backdrop that covers the window. Both keep no state: texts come from the
// caller, the prompt edits its text in place.
//
// Return codes: 0 nothing decided yet, 1 the primary action, 2 cancelled
// (Cancel, or a click outside the sheet).
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_atlas.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The sheets' buttons: "Cancel"-style (bordered, hover tint) and the filled
// action button; `hover_change` false keeps the fill as given (a
// disabled-looking OK). Both draw their focus ring only while focused.
void secondary_button(render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                      std::uint64_t id, const UiRect& r, const char* label);
void primary_button(render::FontAtlas& font, UiInput& input, PanelList& panels, GlyphList& glyphs,
                    std::uint64_t id, const UiRect& r, std::string_view label, UiColor fill,
                    bool hover_change);

// 400 x 184: title, one-line message, "Cancel" and the red action button.
int draw_confirm_sheet(std::vector<LayerBreak>& breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs);

// 480 x 240: title, a message wrapped over up to five lines, "Cancel" and the
// red action button; for warnings that need more than one line.
int draw_warning_sheet(std::vector<LayerBreak>& breaks, const UiRect& window,
                       std::string_view title, std::string_view message,
                       std::string_view action_label, render::FontAtlas& font, UiInput& input,
                       PanelList& panels, GlyphList& glyphs);

// 420 x 196: title, a text field, "Cancel" and "OK" (ignored while the text is empty).
int draw_name_prompt(std::vector<LayerBreak>& breaks, const UiRect& window, std::string_view title,
                     std::string& text, TextEditState& edit, render::FontAtlas& font,
                     UiInput& input, PanelList& panels, GlyphList& glyphs);

// Whether the keyboard focus is on the name prompt's "Cancel": Enter then cancels.
bool name_prompt_cancel_focused(const UiInput& input);

// 520 x 214, the password reveal's verification: `message` as the title, the
// account being verified, PAM's own prompt and the answer field (bullets
// unless `echo`), "Cancel" and "OK" (ignored while the answer is empty).
// `edit` is the answer's own caret.
int draw_password_prompt(std::vector<LayerBreak>& breaks, const UiRect& window,
                         std::string_view message, std::string_view user, std::string_view pam_text,
                         bool echo, std::string& answer, TextEditState& edit,
                         render::FontAtlas& font, UiInput& input, PanelList& panels,
                         GlyphList& glyphs);

}  // namespace korvel::ui
