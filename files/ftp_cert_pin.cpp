/*
 * Derives a server certificate's fingerprint and subject through OpenSSL and keeps accepted
 * fingerprints in a text file, one endpoint per line. ftps_endpoint makes the key that
 * find_ftps_pin looks up and store_ftps_pin writes, so both need the same spelling of the host.
 * Lookup and storing share read_pins, which treats a missing file as an empty one but reports any
 * other read failure. No pins are held in memory: each lookup or store reads the file again.
 */
#include "files/ftp_cert_pin.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <sstream>

#include "app/core/paths.h"
#include "platform/fs.h"

namespace korvel::files {

std::string ftp_certificate_fingerprint(X509* certificate) {
  if (!certificate) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once hashed.
  const int length = i2d_X509(certificate, &der);
  if (length <= 0 || !der) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char b64[64] = {};
  // The 32 digest bytes encode to 44 characters plus a NUL, which fits in b64; the last character
  // is one "=", so 43 remain after the padding is stripped.
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string text(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string ftp_certificate_subject(X509* certificate) {
  if (!certificate) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string text;
  // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so names in UTF-8 stay
  // readable.
  if (X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0,
                         XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0 && data) text.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  // One line of printable text: the subject is the server's to choose.
  std::string clean;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  if (clean.size() > 300) clean.resize(300);
  return clean;
}

std::string ftps_known_certs_path() {
  const std::string dir = core::config_dir();
  return dir.empty() ? std::string() : dir + "/ftps_known_certs";
}

std::string ftps_endpoint(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

namespace {

// The file's text; a missing file is empty. False on any other failure.
bool read_pins(const std::string& path, std::string& content, std::string& error) {
  int code = 0;
  std::string why;
  if (platform::read_whole_file(path, content, why, &code)) return true;
  if (code == ENOENT) {
    content.clear();
    return true;
  }
  error = "cannot read the trusted FTPS certificates in " + path + ": " + why;
  return false;
}

}  // namespace

bool find_ftps_pin(const std::string& path, const std::string& endpoint, std::string& fingerprint,
                   int& line, std::string& error) {
  fingerprint.clear();
  line = 0;
  std::string content;
  if (!read_pins(path, content, error)) return false;
  std::istringstream in(content);
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    // Counts lines that do not match too, because the number is shown to the person who has to
    // delete that line.
    ++number;
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || text.compare(0, space, endpoint) != 0 ||
        space != endpoint.size())
      continue;
    fingerprint = text.substr(space + 1);
    line = number;
    return true;
  }
  return true;
}

bool store_ftps_pin(const std::string& path, const std::string& endpoint,
                    const std::string& fingerprint, std::string& error) {
  if (path.empty()) {
    error = "no configuration folder to keep the certificate of " + endpoint + " in";
    return false;
  }
  std::string content;
  if (!read_pins(path, content, error)) return false;
  std::istringstream in(content);
  std::string text, kept;
  while (std::getline(in, text)) {
    const std::size_t space = text.find(' ');
    // Drops every line of this endpoint, so one pin remains for it and it moves to the end, which
    // can change the line numbers of others.
    if (space == endpoint.size() && text.compare(0, space, endpoint) == 0) continue;
    kept += text + "\n";
  }
  kept += endpoint + " " + fingerprint + "\n";
  const std::size_t slash = path.rfind('/');
  std::string why;
  // A bare file name has no folder to prepare. Otherwise the folder must be in place before the
  // write, and why holds the message of whichever step failed.
  if ((slash == std::string::npos || platform::ensure_private_dir(path.substr(0, slash), why)) &&
      platform::atomic_write_file(path, kept, why, 0600))
    return true;
  error = "cannot store the certificate of " + endpoint + " in " + path + ": " + why;
  return false;
}

std::string ftps_changed_certificate_text(const std::string& endpoint, const std::string& stored,
                                          const std::string& offered, int line,
                                          const std::string& path) {
  return "the certificate of " + endpoint + " has changed (trusted " + stored + ", offered " +
         offered + "); if the server's certificate was replaced on purpose, delete line " +
         std::to_string(line) + " of " + path + " and connect again";
}

}  // namespace korvel::files
