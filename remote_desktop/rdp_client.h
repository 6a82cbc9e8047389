#pragma once
// The client side of one RDP connection: TCP, TLS with network-level
// authentication (CredSSP with NTLMv2) when the server asks for it (standard
// RDP security only without encryption), the connection sequence up to the
// first screen update, then a receive thread that decodes bitmap and pointer
// updates into an RGBA framebuffer and runs the clipboard and display-control
// channels. Input, clipboard text and size requests go out from the UI thread.
//
// Threads: `connect` runs on the connecting thread (blocking, before the
// receive thread exists); the receive thread calls on_frame and on_clipboard
// with no client lock held; the UI thread sends input, clipboard, resize,
// takes the cursor and reads `connected`, `width`, `height`. `disconnect`
// (also from the destructor) must not run on the receive thread.
// Locks: the clipboard and display-control mutexes may be held while sending;
// the send mutex is always the last one taken. The receive thread holds the
// TLS lock only for single SSL_read calls, never while it waits for data.
//
// Errors of `connect` (exact texts): those of tcp_connect or "rdp connect
// failed"; "desktop size above 8192 x 8192 is not supported"; "send Connection
// Request failed"; "no Connection Confirm"; "RDP negotiation failed: NAME";
// "server selected an unsupported security protocol"; "SSL_CTX_new failed";
// "SSL_new failed"; "RDP TLS handshake failed[: OpenSSL text]"; the
// certificate-pin messages of rdp_cert_pin.h; for a server that offers no TLS
// "HOST:PORT answered without TLS although its certificate is pinned (OLD);
// the connection was refused: another machine may be answering in its place"
// or "HOST:PORT offers no TLS: the session would not be encrypted; the
// connection was not made" (no consent); the CredSSP messages (below);
// "send Connect Initial
// failed"; "no Connect Response"; "bad MCS Connect Response"; "server requires
// standard RDP encryption, which is not supported; enable TLS on the server";
// "send Erect Domain failed"; "send Attach User failed"; "no Attach User
// Confirm"; "send Channel Join failed"; "no Channel Join Confirm"; "send Client
// Info failed"; "connection closed before Demand Active"; "capability exchange
// did not complete"; "send Confirm Active failed"; "send connection
// finalization failed".
// CredSSP (when the server selected network-level authentication): "CredSSP
// requires TLS"; "server public key unavailable"; "no random bytes for
// CredSSP" (OpenSSL's generator failed); "send CredSSP negotiate
// failed"; "no CredSSP challenge"; "malformed CredSSP challenge"; "server
// CredSSP version < 5 unsupported"; "NTLM authenticate failed"; "send CredSSP
// authenticate failed"; "no CredSSP public-key response"; "malformed CredSSP
// public-key response"; "CredSSP error 0xXXXXXXXX (bad credentials?)";
// "CredSSP server omitted public-key auth"; "CredSSP server public-key
// verification failed (MITM?)"; "send CredSSP credentials failed". A server
// that refuses the logon may also just close the connection right after our
// AUTHENTICATE message: "the server refused the user name or password".

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/rdp_channels.h"
#include "remote_desktop/rdp_codec.h"
#include "remote_desktop/rdp_pointer.h"
#include "remote_desktop/remote_screen.h"

namespace korvel::remote_desktop {

struct RdpClientConfig {
  std::string host;
  std::uint16_t port = 3389;
  std::string user;  // "DOMAIN\name" is split for the logon; the cookie keeps it whole
  std::string password;
  std::string domain;
  std::uint16_t width = 1024, height = 768;
  std::int32_t colour_depth = 16;
  std::int32_t connect_timeout_ms = 15000;
  // The trust-on-first-use file; empty: rdp_known_certs_path().
  std::string known_certs_path;
  // Asked, on the connecting thread, whether to go on with a server that
  // offers no TLS (the session would be unencrypted), with "host:port"; only
  // a true answer goes on. Never asked for an address whose certificate is
  // pinned: that connection is refused. Empty: refused.
  std::function<bool(const std::string& host_port)> confirm_unencrypted;
};

// Whether KORVEL_RDP_DEBUG is set (read once per process).
bool rdp_debug_enabled();
// printf to standard error while RDP debugging is on.
void rdp_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

class RdpClient {
 public:
  RdpClient() = default;
  ~RdpClient();
  RdpClient(const RdpClient&) = delete;
  RdpClient& operator=(const RdpClient&) = delete;

  bool connect(const RdpClientConfig& config, std::string& error);
  // Safe at any time and more than once.
  void disconnect();

  void set_clipboard_enabled(bool enabled);
  void set_clipboard_text(const std::string& text);
  void request_resize(int width, int height);
  void send_mouse_event(int x, int y, int pointer_flags);
  void send_key_event(int scancode, bool down, bool extended);
  bool take_cursor(RdpPointerState& out, std::uint64_t& serial) const;

  std::atomic<bool> connected{false};
  std::atomic<std::int32_t> width{0}, height{0};

  // `changed`: the part of the picture the update may have drawn (all of it
  // after a reactivation).
  std::function<void(const std::uint8_t* pixels, int width, int height,
                     const std::vector<FrameRect>& changed)>
      on_frame;
  std::function<void(const std::string& reason)> on_closed;
  std::function<void(const std::string& text)> on_clipboard;

  // Receive-thread entry points (also driven directly by tests).
  void dispatch_channel_pdu(std::uint16_t channel_id, const std::uint8_t* payload,
                            std::size_t length);
  void handle_share_pdu(const std::uint8_t* payload, std::size_t length);
  void handle_fast_path_updates(const std::uint8_t* bytes, std::size_t length);

 private:
  bool run_connection_sequence(const RdpClientConfig& config, std::string& error);
  bool start_tls(std::string& error);
  bool check_certificate(const RdpClientConfig& config, std::string& error);
  bool allow_unencrypted(const RdpClientConfig& config, std::string& error);
  // Network-level authentication over the TLS stream (credssp_client.cpp).
  bool run_credssp(const RdpClientConfig& config, std::string& error);
  // SSL_write of `out` when set, else SSL_read into `in`.
  int tls_call(const std::uint8_t* out, std::uint8_t* in, std::size_t n, int& err);
  bool read_exact(std::uint8_t* buffer, std::size_t n);
  bool read_tpkt(std::vector<std::uint8_t>& out);
  bool read_fast_path_pdu();
  bool send_all(const std::uint8_t* data, std::size_t n);
  bool send_all(const RdpBytes& data) { return send_all(data.data(), data.size()); }
  void receive_loop();
  void apply_bitmap_update(const std::uint8_t* bytes, std::size_t length);
  void reactivate(const std::uint8_t* payload, std::size_t length);
  void send_channel_data(std::uint16_t channel_id, const RdpBytes& message);
  void handle_cliprdr_pdu(const RdpBytes& message);
  void handle_drdynvc_pdu(const RdpBytes& message);
  void handle_display_control_caps(const std::uint8_t* bytes, std::size_t length);
  void send_monitor_layout(int width, int height);
  void send_input(const RdpInputEvent& event);

  int socket_ = -1;
  SSL_CTX* tls_context_ = nullptr;
  SSL* tls_ = nullptr;
  std::atomic<bool> running_{false};
  // A read failed because the server ended the connection (not a time-out
  // or a protocol fault); set on the thread that reads.
  bool peer_closed_ = false;
  // A send gave up on a server that stopped reading; the close reason says so.
  std::atomic<bool> send_stalled_{false};
  // Set while the connection sequence runs: reads give up past it.
  std::optional<std::chrono::steady_clock::time_point> sequence_deadline_;
  std::thread receive_thread_;
  std::mutex send_mutex_;
  std::mutex tls_mutex_;
  std::mutex framebuffer_mutex_;
  std::uint16_t user_channel_id_ = 0;
  std::uint16_t io_channel_id_ = 1003;
  std::uint32_t share_id_ = 0;
  std::uint32_t selected_protocol_ = 0;
  std::int16_t colour_depth_ = 16;
  std::vector<std::uint8_t> framebuffer_;
  std::vector<std::uint8_t> fast_path_buffer_;
  RdpPointerTracker pointer_;

  std::vector<RdpChannel> channels_;
  bool clipboard_enabled_ = false;
  std::uint16_t cliprdr_channel_id_ = 0;
  std::uint16_t drdynvc_channel_id_ = 0;

  std::mutex display_mutex_;
  std::uint32_t display_channel_id_ = 0;
  bool display_ready_ = false;
  std::int32_t pending_width_ = 0, pending_height_ = 0;
  std::uint32_t sent_width_ = 0, sent_height_ = 0;
  std::uint32_t fragment_channel_id_ = 0, fragment_total_ = 0;
  std::vector<std::uint8_t> dvc_buffer_;

  bool long_format_names_ = true;
  // The format the last Format Data Request asked for: its answer is read in it.
  std::uint32_t requested_format_ = kClipFormatUnicode;
  std::mutex clipboard_mutex_;
  std::string local_clipboard_;
  bool local_text_available_ = false;
  bool clipboard_ready_ = false;
};

}  // namespace korvel::remote_desktop
