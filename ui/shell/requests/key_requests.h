#pragma once
// The frame loop's side of the keychain page: generating the built-in, Ed25519
// and FIDO2 keys, the Add key sheet's file pick and save, deleting a key row,
// copying a key or its install command, the host editor's key import, and the
// keyboard of the Add key sheet. Keys, files and the identities file belong to
// native/ssh_keys.h and native/identities.h; this decides which is called, what
// the key list gains or loses and what the status line says.
//
// Threads: UI thread only, inside the frame loop. Generation and imports run the
// key tool synchronously: the frame waits for them.

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// The key list at start: the built-in key first when its public key exists,
// then every row of the identities file.
std::vector<native::KeyItem> load_key_rows(bool chinese);

// Carries out the keychain requests of this frame in order: built-in key,
// Ed25519 key, FIDO2 key, the sheet's file pick, its save, the delete, then the
// copy request.
void handle_key_requests(UiShellModel& model);

// The host editor's key import (1 the host's key, 2 the jump host's); nothing
// when none is pending.
void handle_host_key_import(UiShellModel& model);

// Appends a picked certificate file to the sheet's certificate text: only text
// (no NUL byte) up to 64 KiB, trailing CR and LF removed, never a private key.
// False with the status line set otherwise.
bool append_certificate_file(UiShellModel& model, const std::string& path);

// Keyboard of the Add key sheet while it owns it (Keychain page, sheet open,
// nothing modal). True when the event was used.
bool route_key_sheet_text(UiShellModel& model, const char* typed);
bool route_key_sheet_key(UiShellModel& model, const SDL_Keysym& key);

}  // namespace korvel::ui
