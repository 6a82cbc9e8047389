#pragma once
// The system's own blocking FTP client with optional TLS (FTPS, explicit "AUTH
// TLS" or implicit). One control connection; data connections are passive
// (EPSV, then PASV), opened for one listing or transfer and closed before that
// call returns.
//
// Threads: a client is used by one thread at a time (the connect thread for
// connect, the UI thread afterwards); it has no lock.
//
// Time-outs: every read and write on the control and data connections gives up
// after `FtpConfig::io_timeout_ms` without progress, so a stalled server never
// blocks the caller for longer than that.
//
// Staying in step with the server: a listing or transfer that ends early still
// reads its final reply; when a reply cannot be read whole the connection
// counts as broken (`logged_in()` false) and the channel shows it as lost.
// A broken connection sends and reads nothing more: a step of several
// commands (a chmod looks at the folder's listing first) waits for a silent
// server once, not once per command.
//
// Messages (English, in `error`): see ftp_client.cpp's failure sites; the
// texts callers see are "not connected", "control write failed", "control
// connection closed", "control connection timed out", "malformed reply",
// "reply too long", "command refused: line break or NUL in argument",
// "unexpected FTP greeting: N", "server refused AUTH TLS", "TLS handshake
// failed[: detail]", "login failed: N text", "login failed (bad username or
// password)", "PROT P rejected; cannot encrypt data channel",
// "PASV/EPSV unavailable", "cannot parse PASV reply", "data connect failed",
// "list rejected: N", "list data read error", "list too large", "list did not
// complete: N", "RETR rejected: N", "download read error", "download aborted",
// "download incomplete: N", "STOR rejected: N", "upload aborted", "upload
// write error", "upload incomplete: N", and "CWD/MKD/DELE/RMD/RNFR/RNTO/SITE
// CHMOD failed: N". Wherever a reply code N is named, the server's own words
// of that reply follow it ("STOR rejected: 553 Could not create file."; see
// ftp_code_and_words). A data read or write that timed out adds " (timed out)".

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/ftp_cert_pin.h"
#include "files/ftp_parse.h"

namespace korvel::files {

struct FtpConfig {
  std::string host;  // name or address; certificates are checked against it
  std::uint16_t port = 21;
  std::string user;  // empty: anonymous
  std::string password;
  std::int32_t tls_mode = 0;  // 0 plain, 1 explicit ("AUTH TLS"), 2 implicit
  bool accept_any_certificate = false;  // the user's choice; off unless chosen
  // A certificate the person accepted for this host and port although it
  // fails verification ("SHA256:..."); only exactly that one passes then.
  std::string pinned_certificate;
  // Where ShellFtpSession::connect looks the pin up (ftps_known_certs_path);
  // empty: no pins.
  std::string pin_file;
  std::int32_t timeout_ms = 15000;  // TCP connect of the control and data connections
  std::int32_t io_timeout_ms = 30000;  // a read or write without progress
  // The same once logged in, for the steps that follow (0: io_timeout_ms).
  std::int32_t step_timeout_ms = 0;
};

// Longest wait without progress of the "QUIT" at the end of a connection.
inline constexpr int kFtpQuitWaitMs = 2000;

// One control or data connection: a non-blocking socket, with TLS when `ssl`
// is set. Waits use poll with the connection's time-out.
struct FtpConnection {
  int socket = -1;
  SSL* ssl = nullptr;
  int io_timeout_ms = 30000;
  bool timed_out = false;  // the last failure was a time-out

  // Writes every byte; false on an error or a time-out.
  bool send_all(const std::uint8_t* data, std::size_t n);
  // Bytes read, 0 at the end of the stream (a clean TLS close), -1 on error.
  std::int64_t receive(std::uint8_t* buffer, std::int32_t size);
  // One line of the control connection (see read_ftp_line).
  bool read_reply_line(std::string& line);
  // Shuts TLS down and frees it, then closes the socket (-1 after).
  void close();
  // The end of an upload: close_notify, end of the sending side, then reads
  // (and drops) what the peer still sends until it closes, so that the close
  // is orderly; then closes. Bounded by the time-out.
  void close_after_sending();

 private:
  void end_tls();
};

// Closes and frees an owned connection; null does nothing.
void destroy_ftp_connection(FtpConnection* connection);
struct FtpConnectionDeleter {
  void operator()(FtpConnection* c) const { destroy_ftp_connection(c); }
};
using FtpConnectionPtr = std::unique_ptr<FtpConnection, FtpConnectionDeleter>;

// Client handshake on `connection`. Unless `accept_any_certificate`, the chain
// must verify against the system's roots (SSL_CERT_FILE / SSL_CERT_DIR are
// honoured) and the certificate must name `host` (as an IP address when it is
// one), or be exactly the `pinned` one. SNI carries `host` when it is a name.
// `resume`, when given, is offered for resumption. On failure "TLS handshake
// failed[: detail]" (or "SSL_new failed") and `ssl` stays null; the socket
// stays open. A certificate that failed verification is described in
// `refused` (when given) before anything is sent over the connection.
bool ftp_start_tls(FtpConnection& connection, SSL_CTX* context, bool accept_any_certificate,
                   const std::string& host, SSL_SESSION* resume, std::string& error,
                   const std::string& pinned = {}, FtpCertificate* refused = nullptr);

using FtpSink = std::function<bool(const std::uint8_t* data, std::size_t n)>;
using FtpSource = std::function<bool(std::uint8_t* buffer, std::size_t capacity, std::size_t& n)>;
using FtpProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

// Blocks of transfers and of listing reads.
inline constexpr std::size_t kFtpTransferBlock = 131072;
inline constexpr std::size_t kFtpListBlock = 65536;
// A listing larger than this is refused rather than held in memory.
inline constexpr std::size_t kFtpMaxListing = 64u * 1048576u;

class FtpClient {
 public:
  FtpClient() = default;
  // quit(), then frees the TLS context.
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // TCP connect, TLS, greeting, login, PBSZ/PROT, FEAT, OPTS UTF8, TYPE I. On
  // false no control connection is left open.
  bool connect(const FtpConfig& config, std::string& error);
  // "QUIT" when connected (errors ignored), waiting at most kFtpQuitWaitMs
  // without progress for each of sending it and its reply; always leaves the
  // client unconnected.
  void quit();

  // Sends one command line. A command holding CR, LF or NUL is refused unsent.
  bool send_command(const std::string& command, std::string& error);
  // Reads one whole reply; true whatever its code.
  bool read_reply(FtpReply& reply, std::string& error);
  // Installs `connection` as the control connection, closing the old one.
  void replace_control(FtpConnectionPtr connection);
  bool login(const FtpConfig& config, std::string& error);
  void read_features();

  // A passive data connection to the control connection's peer, not yet
  // secured (the TLS handshake follows the command's preliminary reply).
  FtpConnectionPtr open_data_connection(std::string& error);

  // "MLSD path" when the server offers it, else "LIST -a path". Entries named
  // ".", "..", empty, or holding "/" or NUL are left out.
  bool list(const std::string& path, std::vector<FtpListEntry>& out, std::string& error);
  bool download(const std::string& path, const FtpSink& sink, const FtpProgress& progress,
                std::string& error);
  bool upload(const std::string& path, const FtpSource& source, const FtpProgress& progress,
              std::string& error);
  bool change_directory(const std::string& path, std::string& error);
  bool make_directory(const std::string& path, std::string& error);
  bool delete_file(const std::string& path, std::string& error);
  bool remove_directory(const std::string& path, std::string& error);
  bool rename(const std::string& from, const std::string& to, std::string& error);
  bool chmod(const std::string& path, const std::string& mode, std::string& error);
  // The server's current directory, empty on any failure. A name with two
  // quotes in a row costs one CWD into the same folder (see the .cpp).
  std::string working_directory();
  // SIZE of `path`, -1 when the server gives none.
  std::int64_t file_size(const std::string& path);

  bool logged_in() const { return logged_in_; }
  // Why the control connection counts as broken ("control connection
  // closed", "control connection timed out", ...); empty while it is in step.
  const std::string& broken_reason() const { return broken_reason_; }
  // The certificate that failed verification in the last connect (empty when
  // none did): what the person is asked about.
  const FtpCertificate& refused_certificate() const { return refused_certificate_; }
  bool tls_active() const { return tls_active_; }
  bool protect_data() const { return protect_data_; }
  bool mlsd_supported() const { return mlsd_supported_; }
  bool utf8_supported() const { return utf8_supported_; }

 private:
  bool fail_connect(std::string& error, const std::string& message);
  // One command and its reply; false on a failed send or read.
  bool exchange(const std::string& command, FtpReply& reply, std::string& error);
  // command + reply judged against `ok_a`/`ok_b`; "<failed> N" on another code.
  bool simple_command(const std::string& command, int ok_a, int ok_b, const char* failed,
                      std::string& error);
  // Data connection, command, preliminary reply (125/150), then TLS when
  // data is protected. Null with `error` set on failure.
  FtpConnectionPtr begin_transfer(const std::string& command, const char* rejected,
                                  std::string& error);
  // Closes the data connection and reads the final reply. With `ok` false the
  // message already in `error` stands; the reply is read only to stay in step
  // (after an "ABOR" first when `stop_sending`: the server may still be sending),
  // and is given in `final_reply` when asked for.
  bool finish_transfer(FtpConnectionPtr& data, bool ok, const char* incomplete, std::string& error,
                       bool stop_sending = false, FtpReply* final_reply = nullptr);
  // After a download or listing ended early: stops the server and reads
  // every reply up to a marker; broken when that fails.
  void abort_transfer();
  // The stream is out of step or the server stopped answering: nothing more
  // is sent or read on it, and every later command fails at once with the
  // first failure's words instead of waiting out the time-out again.
  void mark_broken(const std::string& reason = "control connection closed") {
    logged_in_ = false;
    if (broken_reason_.empty()) broken_reason_ = reason;
  }

  FtpConnectionPtr control_;
  std::string host_;
  std::string peer_address_;  // numeric address of the control connection's peer
  int timeout_ms_ = 15000;
  int io_timeout_ms_ = 30000;
  bool logged_in_ = false;
  std::string broken_reason_;  // empty while the control connection is in step
  bool tls_active_ = false;
  bool protect_data_ = false;
  bool accept_any_certificate_ = false;
  std::string pinned_certificate_;
  FtpCertificate refused_certificate_;
  bool mlsd_supported_ = false;
  bool utf8_supported_ = false;
  SSL_CTX* ssl_context_ = nullptr;
  SSL_SESSION* tls_session_ = nullptr;  // the control session, offered to data connections
};

}  // namespace korvel::files
