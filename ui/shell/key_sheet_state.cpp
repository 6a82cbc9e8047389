// The key list and the Add key / Add certificate sheet in the model.

#include <algorithm>

#include "ui/dialogs/list_sheets.h"
#include "ui/shell/ui_shell_model.h"
#include "ui/toolkit/ui_text.h"

namespace korvel::ui {

// The characters are overwritten before clear(), which only sets the length to 0 and would leave
// the old text in the string's buffer.
void wipe_key_text(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

void UiShellModel::append_key_row(const native::KeyItem& row) {
  state.keys.push_back(row);
  state.selected_key = static_cast<std::int32_t>(state.keys.size()) - 1;
  state.biometric_sheet_open = false;
}

// An index outside the list changes nothing. expanded_key is an index too, so it has to follow the
// erase: with row 4 expanded, removing row 2 makes it 3, removing row 4 folds it (-1), and
// removing row 6 leaves it at 4.
void UiShellModel::remove_key_row(std::int32_t index) {
  UiShellState& s = state;
  if (index < 0 || static_cast<std::size_t>(index) >= s.keys.size()) return;
  s.keys.erase(s.keys.begin() + index);
  s.selected_key = -1;
  if (s.expanded_key == index) s.expanded_key = -1;
  else if (s.expanded_key > index) --s.expanded_key;
}

// A certificate sheet needs its certificate, a key sheet either half of the key; the label may be
// empty. Without them the call does nothing and the sheet stays open.
void UiShellModel::submit_key_sheet() {
  UiShellState& s = state;
  const bool ready = s.key_sheet_certificate
                         ? !s.key_certificate.empty()
                         : !s.key_private_key.empty() || !s.key_public_key.empty();
  if (!ready) return;
  // A request nobody has taken yet may still hold a private key, so it is wiped before the new one
  // replaces it.
  wipe_key_text(pending_key_save.private_key);
  pending_key_save = KeySaveRequest{s.key_label, s.key_private_key, s.key_public_key,
                                    s.key_certificate, s.key_sheet_certificate};
  pending_save_key = true;
  // Closing wipes the sheet's private key, so it must come after the copy into pending_key_save.
  close_key_sheet();
}

void UiShellModel::close_key_sheet() {
  state.key_sheet_open = false;
  wipe_key_text(state.key_private_key);
  // The summary shows the start of the private key.
  wipe_key_text(key_sheet_summaries.text[0]);
  // The new revision makes key_sheet_summary rebuild what it cached for the old texts.
  ++key_sheet_revision;
}

namespace {

// Any focus outside 1..3 means the label, so the result is never null.
std::string* key_sheet_field(UiShellState& s) {
  switch (s.key_sheet_focus) {
    case 1: return &s.key_private_key;
    case 2: return &s.key_public_key;
    case 3: return &s.key_certificate;
    default: return &s.key_label;
  }
}

}  // namespace

void UiShellModel::key_sheet_insert(const std::string& text) {
  UiShellState& s = state;
  ++key_sheet_revision;
  // A certificate sheet has only the label (0) and the certificate (3); a focus left on a key
  // field falls back to the label.
  if (s.key_sheet_certificate && s.key_sheet_focus != 3) s.key_sheet_focus = 0;
  std::string& field = *key_sheet_field(s);
  if (s.key_sheet_focus != 0) {
    field.append(text);
    return;
  }
  // The label is a single line: control bytes are dropped, so "a", newline, "b" becomes "ab". The
  // cast matters where char is signed, since UTF-8 bytes from 0x80 up would be negative there and
  // be dropped too.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 32) field += c;
}

void UiShellModel::key_sheet_backspace() {
  std::string& field = *key_sheet_field(state);
  if (field.empty()) return;
  ++key_sheet_revision;
  // size - 1 may point into the middle of a multi-byte character; the cut moves back to its first
  // byte so that no partial character stays behind.
  const std::size_t cut = utf8_floor(field, field.size() - 1);
  // Shrinking a string leaves the cut bytes in its buffer, so those of the private key are zeroed
  // first.
  if (&field == &state.key_private_key) std::fill(field.begin() + cut, field.end(), '\0');
  field.resize(cut);
}

// The certificate sheet toggles between 0 and 3; the key sheet goes round 0..3, so forward from 3
// gives 0 and back from 0 gives 3. A step of 0 counts as forward.
void UiShellModel::key_sheet_next_field(int step) {
  UiShellState& s = state;
  if (s.key_sheet_certificate) s.key_sheet_focus = s.key_sheet_focus == 3 ? 0 : 3;
  else if (step < 0)
    s.key_sheet_focus = s.key_sheet_focus > 0 && s.key_sheet_focus <= 3 ? s.key_sheet_focus - 1 : 3;
  else
    s.key_sheet_focus = s.key_sheet_focus >= 0 && s.key_sheet_focus < 3 ? s.key_sheet_focus + 1 : 0;
}

void UiShellModel::key_sheet_append_certificate(const std::string& text) {
  state.key_certificate.append(text);
  ++key_sheet_revision;
}

const std::string& UiShellModel::key_sheet_summary(std::int32_t field) {
  const std::string* texts[3] = {&state.key_private_key, &state.key_public_key,
                                 &state.key_certificate};
  const auto i = static_cast<std::size_t>(std::clamp(field, 1, 3) - 1);
  KeySheetSummaries& cache = key_sheet_summaries;
  // The revision catches edits that keep the length, such as a backspace followed by one typed
  // letter. No text has the size npos, so after a change each summary is rebuilt when it is next
  // asked for.
  if (cache.revision != key_sheet_revision) {
    cache.revision = key_sheet_revision;
    std::fill(std::begin(cache.sizes), std::end(cache.sizes), std::string::npos);
  }
  // The size also catches a text set without the model (opening the sheet
  // empties them).
  if (cache.sizes[i] != texts[i]->size()) {
    cache.text[i] = summarize_pasted_text(*texts[i]);
    cache.sizes[i] = texts[i]->size();
  }
  return cache.text[i];
}

// Hands a submitted request over once; later calls return false until the next submit. The private
// key already in `out` is wiped before it is overwritten.
bool UiShellModel::take_save_key(KeySaveRequest& out) {
  if (!pending_save_key) return false;
  pending_save_key = false;
  wipe_key_text(out.private_key);
  out = std::move(pending_key_save);
  pending_key_save = KeySaveRequest{};
  return true;
}

}  // namespace korvel::ui
