#include "native/identities.h"

#include "native/ssh_keys.h"
#include "native/system_tools.h"
#include "platform/fs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvel::native {

namespace {

std::string field(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Larger than any certificate file the keychain writes; a row naming a bigger
// file keeps its stored text without the file being read.
constexpr std::size_t kCertificateFileLimit = 256 * 1024;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A certificate row stores the text of its "-cert.pub" file, one certificate
// per line, and the line breaks cannot be stored. The row names that file:
// while the file still holds exactly the stored text, the row gets the file's
// text back with its line breaks. Lists written by earlier versions stored a
// new certificate row without its text; such a row takes the text of its
// certificate file. Anything else keeps what was stored.
void restore_certificate_text(SavedIdentity& id) {
  if (id.kind != IdentityKind::Certificate || id.key_path.empty()) return;
  if (id.public_key.empty() && !ends_with(id.key_path, "-cert.pub")) return;
  // Bounded by the read itself: a file that grows after a size check would
  // still be taken whole.
  std::string text, ignored;
  bool too_large = false;
  if (!platform::read_file_at_most(id.key_path, kCertificateFileLimit, text, ignored, too_large))
    return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const bool same = id.public_key.empty() ? !holds_private_key(text) : field(text) == id.public_key;
  if (same) id.public_key = std::move(text);
  else std::fill(text.begin(), text.end(), '\0');  // it may be anything, a key too
}

}  // namespace

std::string resolve_identities_path() { return ensure_config_dir() + "/identities.tsv"; }

std::vector<SavedIdentity> load_identities() {
  std::vector<SavedIdentity> out;
  const std::string text = read_key_text_trimmed(resolve_identities_path());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string fields[5];
    size_t pos = 0;
    for (int i = 0; i < 5 && pos <= line.size(); ++i) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string::npos) {
        fields[i] = line.substr(pos);
        break;
      }
      fields[i] = line.substr(pos, tab - pos);
      pos = tab + 1;
    }
    SavedIdentity id;
    id.name = fields[0];
    id.type_label = fields[1];
    id.public_key = fields[2];
    id.key_path = fields[3];
    id.kind = static_cast<IdentityKind>(std::atoi(fields[4].c_str()));
    if (id.name.empty() && id.key_path.empty()) continue;
    restore_certificate_text(id);
    out.push_back(std::move(id));
  }
  return out;
}

bool write_identities_file(const std::vector<SavedIdentity>& identities, std::string* error) {
  std::string text;
  for (const auto& id : identities) {
    text += field(id.name) + '\t' + field(id.type_label) + '\t' + field(id.public_key) + '\t' +
            field(id.key_path) + '\t' + std::to_string(static_cast<std::int32_t>(id.kind)) + '\n';
  }
  const std::string path = resolve_identities_path();
  std::string ignored;
  platform::AtomicWriteFailure failure;
  if (platform::atomic_write_file(path, text, ignored, 0600, &failure)) return true;
  // The temporary file's name means nothing to the user: the list's does.
  if (error) *error = "cannot write " + path + ": " + std::strerror(failure.error_code);
  return false;
}

bool save_identities(const std::vector<KeyItem>& rows, std::string* error) {
  const std::string builtin = resolve_builtin_key_path();
  std::vector<SavedIdentity> ids;
  for (const auto& row : rows) {
    if (row.private_key_path.empty() || row.private_key_path == builtin) continue;
    ids.push_back({row.name, row.type_label, row.public_key, row.private_key_path, row.kind});
  }
  return write_identities_file(ids, error);
}

}  // namespace korvel::native
