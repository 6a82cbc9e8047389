#pragma once
// The account sheet (overlay 14): a popover under the hosts toolbar's account
// button. Signed out it is a sign-in form (e-mail, password, Sign in, Register,
// Privacy policy); signed in it shows the account's e-mail with Sync now, Sign
// out, a two-step Delete account and Privacy policy. It performs nothing: a
// button leaves an account action in the model (1 sign in, 2 register, 3 sync,
// 4 sign out, 5 delete, 6 privacy page) for the frame loop. Typing reaches the
// fields through the frame loop's text routing (account_requests.h).
//
// Threads: UI thread only.

#include <cstdint>
#include <string_view>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// A filled button of the sheet: accent (primary) or surface with a hairline
// (secondary); control fill while disabled. True when enabled and clicked.
bool draw_account_button(std::uint64_t id, const UiRect& rect, std::string_view label, bool primary,
                         bool enabled, render::FontAtlas& font, UiInput& input, PanelList& panels,
                         GlyphList& glyphs);

// The start of a popover sheet (this one and the update sheet): a focusable
// backdrop over everything, a new draw layer, the sheet's own region under
// the backdrop's id with bit 63 set, and its surface with the popup style.
void begin_popover_sheet(UiShellModel& model, std::uint64_t backdrop_id, const UiRect& sheet,
                         PanelList& panels, GlyphList& glyphs);

// Draws the sheet over `window` and applies its clicks to the model; input
// only when `has_input` (the sheet is the top overlay).
void draw_account_sheet(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                        PanelList& panels, GlyphList& glyphs, bool has_input);

}  // namespace korvel::ui
