#pragma once
// The host editor: the modal sheet in which a saved host is created or changed.
// It edits the model's HostDraft (state.host_form) in place and reports what
// the user asked for; saving, connecting, deleting and file dialogs are the
// caller's business.
//
// Threads: UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_atlas.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_input.h"
#include "ui/toolkit/ui_text_edit.h"
#include "ui/toolkit/ui_types.h"

namespace korvel::ui {

// What one frame of the editor asked for.
enum class HostEditorAction : std::int32_t {
  None = 0,
  Save = 1,
  Cancel = 2,
  Delete = 3,
  ChooseKey = 4,
  ChooseJumpKey = 5,
  RevealPassword = 6,
};

// The eighteen text fields by id: 0 name, 1 host, 2 port, 3 user name, 4 password,
// 5 key path, 6 passphrase, 7 terminal type, 8 login command, 9 group,
// 10 keep-alive, 11 notes, 12 jump host, 13 jump port, 14 jump user name,
// 15 jump key path, 16 proxy host, 17 proxy port. Null outside 0..17.
std::string* host_draft_text_field(HostDraft& draft, std::int32_t id);
// Ports and keep-alive: digits only, at most 5 bytes.
bool host_field_is_numeric(std::int32_t id);

// The text fields a tab shows, in Tab order (exact byte comparisons of the
// method and type values).
std::vector<std::int32_t> host_editor_field_ids(const HostDraft& draft, std::int32_t tab);

// The port, and the jump port and proxy port while in use, are empty (the
// default) or 1..65535; false with the editor's notice text otherwise.
bool host_draft_ports_valid(const HostDraft& draft, std::string& message);

// The host is a name or address without blanks or control bytes (an SMB host's
// share after a slash aside), with no port written after it; false with the
// editor's notice text otherwise.
bool host_draft_host_valid(const HostDraft& draft, std::string& message);

// ssh 22, telnet 23, ftp 21, ftps 990, vnc 5900, smb 445, rdp 3389; 22 otherwise.
std::uint16_t default_port_for_protocol(const std::string& protocol);

// Draws the sheet over `area` (the whole window) and returns this frame's action.
HostEditorAction draw_host_editor(const UiRect& area, UiShellModel& model, TextEditState& edit,
                                  render::FontAtlas& font, UiInput& input, PanelList& panels,
                                  GlyphList& glyphs);

// What the main view does with the action: save, cancel, delete confirmation,
// key-file and reveal requests.
void apply_host_editor_action(UiShellModel& model, HostEditorAction action);

}  // namespace korvel::ui
