#pragma once
// The Keychain page: the identities of UiShellState::keys in four segments
// (keys, certificates, the built-in key, FIDO2 keys), each row expandable to
// its public key, key path and install command, with the Add menu, the Add key
// / Add certificate sheet, the Generate built-in key sheet and the confirmation
// before a delete that removes a private key file. It only leaves requests in
// the model; the frame loop generates, imports, saves, copies and deletes
// (ui/shell/requests/key_requests.h).
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include <string>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The page in the content rect; `window` places the delete confirmation. The
// wheel of `page_input` over the rows scrolls them when they are taller than
// the page.
void draw_keychain_page(UiShellModel& model, const UiRect& content, const UiRect& window,
                        const UiFrameInput& page_input, render::FontAtlas& font, PanelList& panels,
                        GlyphList& glyphs);

// The text wrapped to width - 20 on a tinted panel in the column (x, width)
// from y; returns the y below the block.
float draw_key_block(render::FontAtlas& font, const std::string& text, float y, float x,
                     float width, PanelList& panels, GlyphList& glyphs);

// A 30 px high button at (x, y) as wide as its label at .58 plus 28; returns its
// width and, through `clicked`, whether it was clicked. Only its part between
// `band_top` and `band_bottom` takes the pointer (a scrolled list clips it).
float draw_pill_button(render::FontAtlas& font, UiInput& input, PanelList& panels,
                       GlyphList& glyphs, std::uint64_t id, const std::string& label, float x,
                       float y, bool destructive, bool* clicked, float band_top = -1.0e9f,
                       float band_bottom = 1.0e9f);

// The page's widths for a content width: the side sheet's (380 Add key, 340
// built-in key, else 0), what is left beside it, and the page (at most 880).
struct KeychainWidths {
  float sheet = 0;
  float available = 0;
  float page = 0;
};
KeychainWidths keychain_widths(const UiShellState& state, float content_width);

// The label of segment 0..3 in the current language.
const char* keychain_segment_label(std::int32_t segment);

}  // namespace korvel::ui
