#pragma once
// FTPS server certificates the person chose to trust although the system does
// not: the safe form of "accept any certificate". A certificate that fails
// verification is shown (subject and SHA-256 fingerprint) and, once the person
// accepts it, pinned for that host and port in "ftps_known_certs" in the
// configuration directory, one "host:port SHA256:..." line each, as the remote
// desktop's pins are kept. Later the same certificate connects without asking;
// a different one that fails verification is refused. Nothing is pinned
// unless the person accepts.
//
// Threads: any; the file is read and rewritten whole.

#include <cstdint>
#include <string>

#include <openssl/x509.h>

namespace korvel::files {

// What a server presented when its certificate failed verification.
struct FtpCertificate {
  std::string subject;  // one line, e.g. "CN = ftp.example.org, O = Example"
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the certificate's DER
  std::string reason;  // the verification's own words ("self-signed certificate", ...)
  bool present() const { return !fingerprint.empty(); }
};

// "SHA256:" and the unpadded base64 of the SHA-256 of the certificate's DER.
std::string ftp_certificate_fingerprint(X509* certificate);
// The subject on one line; empty when it cannot be printed.
std::string ftp_certificate_subject(X509* certificate);

// The pin file, or empty without a configuration directory.
std::string ftps_known_certs_path();
// "host:port", the key of a pin.
std::string ftps_endpoint(const std::string& host, std::uint16_t port);

// The pinned fingerprint of `endpoint` ("" when none; a missing file holds
// none) and its line number. False with `error` when the file exists but
// cannot be read: then nothing may be trusted by it.
bool find_ftps_pin(const std::string& path, const std::string& endpoint, std::string& fingerprint,
                   int& line, std::string& error);

// Pins `fingerprint` for `endpoint`, replacing an earlier pin of it; other
// lines stay. The file is made 0600 in a private folder. False with `error`
// (nothing changed) when the file cannot be read or written.
bool store_ftps_pin(const std::string& path, const std::string& endpoint,
                    const std::string& fingerprint, std::string& error);

// The text of a pinned endpoint whose server now presents another certificate
// that the system does not trust either.
std::string ftps_changed_certificate_text(const std::string& endpoint, const std::string& stored,
                                          const std::string& offered, int line,
                                          const std::string& path);

}  // namespace korvel::files
