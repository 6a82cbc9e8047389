#pragma once
// Trust on first use for RDP server certificates, like SSH host keys: the
// SHA-256 of the certificate's public key is kept per host:port in
// "rdp_known_certs" in the configuration directory (one "host:port SHA256:..."
// line each). An unknown server is stored; a different key is refused before
// anything secret is sent.
//
// Threads: any; the file is read and rewritten whole.

#include <string>

namespace korvel::remote_desktop {

// "SHA256:" and the unpadded base64 of the digest (OpenSSH's form).
std::string rdp_key_fingerprint(const unsigned char* der, std::size_t length);

// The file, or empty without a configuration directory.
std::string rdp_known_certs_path();

// True when the fingerprint matches or was stored for a new host:port. False
// with `error`:
//   "the certificate of HOST:PORT has changed (stored OLD, offered NEW); if the
//    server's certificate was replaced on purpose, delete line N of FILE"
//   or "cannot store the certificate of HOST:PORT in FILE: REASON"
//   or the read error of find_rdp_cert_pin.
// A file that exists but cannot be read fails closed: nothing is accepted and
// the file is left as it is (rewriting it would drop every other pin).
bool check_rdp_cert_pin(const std::string& path, const std::string& host_port,
                        const std::string& fingerprint, std::string& error);

// Whether host:port has a pin: true with `pinned` and its fingerprint in
// `stored` (`pinned` false also when the file does not exist). False when the
// file exists but cannot be read: "cannot read the RDP certificate pins in
// FILE: REASON; the connection was refused".
bool find_rdp_cert_pin(const std::string& path, const std::string& host_port, bool& pinned,
                       std::string& stored, std::string& error);

}  // namespace korvel::remote_desktop
