/*
 * Keeps a text file of server key fingerprints and compares each offered key with the stored one.
 * The lookup and the check both load the file through read_pins and search it with find_pin, so
 * they agree on what counts as a pin. Only check_rdp_cert_pin writes, and only when the host:port
 * has no line yet; a differing line is left for the person to delete. Nothing is remembered
 * between calls except in the file.
 */
#include "remote_desktop/rdp_cert_pin.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <sstream>

#include "app/core/paths.h"
#include "platform/fs.h"

namespace korvel::remote_desktop {

std::string rdp_key_fingerprint(const unsigned char* der, std::size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, length, digest);
  // The 32 digest bytes become 44 base64 characters and a terminating zero, which fit in 64;
  // dropping the one "=" leaves 43.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string text(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string rdp_known_certs_path() {
  const std::string dir = core::config_dir();
  return dir.empty() ? std::string() : dir + "/rdp_known_certs";
}

namespace {

// The file's content; "" without a file. False with `error` for every other
// failure: a pin file that cannot be read must not count as "no pins".
bool read_pins(const std::string& path, std::string& content, std::string& error) {
  std::string why;
  int code = 0;
  if (platform::read_whole_file(path, content, why, &code)) return true;
  content.clear();
  if (code == ENOENT) return true;
  error = "cannot read the RDP certificate pins in " + path + ": " + why +
          "; the connection was refused";
  return false;
}

// The stored fingerprint of host:port and its line number (0: none).
std::string find_pin(const std::string& content, const std::string& host_port, int& line_number) {
  std::istringstream in(content);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::size_t space = line.find(' ');
    // The whole text before the space has to match, so "host:33" does not find the line of
    // "host:3389". With duplicate lines the first one counts.
    if (space == std::string::npos || line.compare(0, space, host_port) != 0) continue;
    line_number = number;
    return line.substr(space + 1);
  }
  line_number = 0;
  return {};
}

}  // namespace

bool find_rdp_cert_pin(const std::string& path, const std::string& host_port, bool& pinned,
                       std::string& stored, std::string& error) {
  std::string content;
  if (!read_pins(path, content, error)) return false;
  int line = 0;
  stored = find_pin(content, host_port, line);
  pinned = line > 0;
  return true;
}

bool check_rdp_cert_pin(const std::string& path, const std::string& host_port,
                        const std::string& fingerprint, std::string& error) {
  std::string content;
  if (!read_pins(path, content, error)) return false;
  int number = 0;
  const std::string stored = find_pin(content, host_port, number);
  if (number > 0) {
    if (stored == fingerprint) return true;
    error = "the certificate of " + host_port + " has changed (stored " + stored + ", offered " +
            fingerprint + "); if the server's certificate was replaced on purpose, delete line " +
            std::to_string(number) + " of " + path;
    return false;
  }
  // A file edited by hand may lack its last newline; without this the new pin would be glued to
  // the line before it and not be found again.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += host_port + " " + fingerprint + "\n";
  const std::size_t slash = path.rfind('/');
  std::string why;
  // A path without a slash has no directory to prepare. When that step fails, the write is not
  // tried and `why` holds its reason.
  if ((slash == std::string::npos || platform::ensure_private_dir(path.substr(0, slash), why)) &&
      platform::atomic_write_file(path, content, why, 0600))
    return true;
  error = "cannot store the certificate of " + host_port + " in " + path + ": " + why;
  return false;
}

}  // namespace korvel::remote_desktop
