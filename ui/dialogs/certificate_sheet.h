#pragma once
// The question about an FTPS server certificate that the system does not
// trust (overlay 23): where it came from, its subject, its SHA-256 fingerprint
// (SHA-256) and why verification failed. "Trust and connect" pins the certificate for
// that host and port and connects again; Cancel, a click outside or Esc
// leave everything as it was: nothing is trusted unless the person says so.
//
// Threads: UI thread only. Appends to the caller's draw lists.

#include <string>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_layers.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// The lines of the sheet's body, in the UI language.
std::vector<std::string> certificate_question_lines(const UiShellModel::CertificateQuestion& q);

// `enabled`: the sheet is the top overlay and takes input.
void draw_certificate_overlay(UiShellModel& model, const UiRect& window, render::FontAtlas& font,
                              PanelList& panels, GlyphList& glyphs, bool enabled);

}  // namespace korvel::ui
