#pragma once
// The About section of the settings window (product, version, build date and
// engines, the Software Update card, recent changes) and the version texts the
// update check compares. The section only reads the model's update state and
// reports the card's clicks; the settings window applies them
// (apply_about_section_result) and the frame loop runs checks and downloads.
//
// Threads: UI thread only (the version functions are pure and run anywhere).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The running program's version, "1.8.17".
std::string current_version();

struct ParsedVersion {
  std::vector<std::uint64_t> parts;
  bool prerelease = false;
};

// Decimal parts from the start of the text, one "." skipped after each, a "."
// that follows no number skipped too; any other character sets the
// pre-release flag and ends the parse. A part too long for 64 bits stays at
// the largest value.
ParsedVersion parse_version(std::string_view text);

// True when `a` is newer than `b`: the first differing part decides (a missing
// part counts as 0); with all parts equal, only a release over a pre-release.
bool is_newer_version(std::string_view a, std::string_view b);

// The build date in the compiler's form ("Nov 18 2026").
std::string build_date_text();

// What the Software Update card's button asked for this frame.
struct AboutSectionResult {
  bool check_updates = false;
  bool download_update = false;
};

// The geometry of a settings section's content area: `content` spans from
// the content left and top to the content right and bottom.
struct AboutGeometry {
  explicit AboutGeometry(const UiRect& content);
  UiRect content;
  float inner_left, inner_width, card_left, card_width, card_right;
};

// Draws the whole section into `content` (it does not scroll) and returns the
// card's clicks.
AboutSectionResult draw_about_section(const UiShellModel& model, const UiRect& content,
                                      render::FontAtlas& font, UiInput& input, PanelList& panels,
                                      GlyphList& glyphs);

// One label/value row of the info card at `row_top`; returns the next row top.
float draw_about_info_row(const AboutGeometry& g, float row_top, std::string_view label,
                          std::string_view value, render::FontAtlas& font, GlyphList& glyphs,
                          PanelList& panels);

// The Software Update card in `card` with its texts from `text_left`; returns
// the card's height.
float draw_software_update_card(const UiRect& card, float text_left, const UiShellModel& model,
                                bool chinese, render::FontAtlas& font, UiInput& input,
                                PanelList& panels, GlyphList& glyphs, AboutSectionResult& result);

// The settings window's handling of the card's clicks: a check only while none
// runs and no download runs (state 1, error emptied, request raised); a
// download request as it is.
void apply_about_section_result(UiShellModel& model, const AboutSectionResult& result);

}  // namespace korvel::ui
