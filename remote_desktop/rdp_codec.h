#pragma once
// The RDP connection and session PDUs as bytes: the X.224 negotiation, the MCS
// and GCC exchange (BER and PER), the Client Info, the share control and share
// data headers, the capability exchange (Demand Active / Confirm Active), the
// finalization PDUs and the slow-path input events. Builders return the whole
// bytes to send (TPKT header included where the PDU goes on the wire as it
// is); parsers take received bytes and their length, return bool and fill a
// plain record. Nothing here keeps state or does I/O.
//
// Threads: any. All fields are little-endian unless named big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::remote_desktop {

using RdpBytes = std::vector<std::uint8_t>;

// Security protocols of the X.224 negotiation.
inline constexpr std::uint32_t kRdpProtocolStandard = 0;
inline constexpr std::uint32_t kRdpProtocolTls = 1;
inline constexpr std::uint32_t kRdpProtocolCredSsp = 2;

// The MCS user ids start here; PER carries them minus this base.
inline constexpr std::uint16_t kMcsUserIdBase = 1001;

struct RdpNegotiationResult {
  bool valid = false;  // an X.224 Connection Confirm
  bool failed = false;  // a negotiation failure
  std::uint32_t selected_protocol = 0;
  std::uint32_t failure_code = 0;
};

struct RdpConnectResponse {
  bool found = false;
  std::uint16_t io_channel_id = 1003;
  std::vector<std::uint16_t> channel_ids;
  std::uint32_t encryption_method = 0;
  std::uint32_t encryption_level = 0;
};

struct RdpRequestedChannel {
  std::string name;  // at most 7 characters
  std::uint32_t options = 0;
};

struct RdpGccSettings {
  std::uint16_t width = 1024, height = 768;
  std::uint16_t colour_depth = 16;
  std::uint32_t keyboard_layout = 0x409;
  std::uint32_t client_build = 2600;
  std::string client_name = "korvel";
  std::uint32_t encryption_methods = 0;
};

struct RdpClientInfo {
  std::string domain, user, password, alternate_shell, working_dir;  // UTF-8
  bool auto_logon = false;
  std::uint32_t code_page = 0;
  std::uint32_t performance_flags = 0;
};

struct RdpCapabilityRef {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the set's header within the Demand Active bytes
  std::uint16_t length = 0;
};

struct RdpDemandActive {
  std::uint32_t share_id = 0;
  std::uint16_t source = 0;
  std::uint16_t count = 0;
  std::vector<RdpCapabilityRef> sets;
};

struct RdpConfirmActiveParams {
  std::uint16_t user_channel_id = 0, io_channel_id = 1003;
  std::uint32_t share_id = 0;
  std::uint16_t width = 1024, height = 768, colour_depth = 16;
  std::uint32_t keyboard_layout = 0x409, keyboard_type = 4, keyboard_subtype = 0,
                function_keys = 12;
};

// One slow-path input event: message type, then three type-specific fields.
struct RdpInputEvent {
  std::uint16_t message_type = 0;
  std::uint16_t a = 0, b = 0, c = 0;
};

// ---- framing ----
void append_u16_be(RdpBytes& out, std::uint16_t v);
// TPKT + X.224 data header before `payload`.
RdpBytes wrap_x224_data(const RdpBytes& payload);
// MCS Send Data Request from `initiator` (a user channel id) to `channel_id`.
RdpBytes wrap_mcs_send_data(std::uint16_t initiator, std::uint16_t channel_id,
                            const RdpBytes& payload);
RdpBytes build_share_control_header(std::uint16_t pdu_type, std::uint16_t source,
                                    std::size_t body_length);
RdpBytes build_share_data_header(std::uint32_t share_id, std::uint16_t source,
                                 std::uint8_t pdu_type2, std::size_t body_length);
RdpBytes wrap_share_data_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                             std::uint32_t share_id, std::uint8_t pdu_type2, const RdpBytes& body);
void per_write_integer16(RdpBytes& out, std::uint16_t value, std::uint16_t base);
// Reads a big-endian u16 at `at` plus `base`; false when it does not fit.
bool per_read_integer16(const std::uint8_t* bytes, std::size_t length, std::size_t at,
                        std::uint16_t base, std::uint16_t& value);
// One byte, or two when the top bit is set; `at` moves past it.
bool per_read_length(const std::uint8_t* bytes, std::size_t length, std::size_t& at,
                     std::size_t& value);
void ber_write_octet_string(RdpBytes& out, const RdpBytes& bytes);

// ---- text ----
// UTF-16LE code units of UTF-8 text, no terminator: code points above U+FFFF
// become surrogate pairs; invalid UTF-8 (and encoded surrogates) U+FFFD.
RdpBytes to_utf16le(const std::string& text);
// Splits "DOMAIN\name" at the first backslash; a name without one keeps
// `domain` as given.
void split_domain_user(const std::string& account, std::string& domain, std::string& user);

// ---- connection sequence ----
// Empty `user`: no cookie. The cookie carries the account as given; false
// (and nothing) when it holds CR or LF or does not fit the one-byte X.224
// length.
bool build_x224_connection_request(std::uint32_t requested_protocols, const std::string& user,
                                   RdpBytes& out);
RdpNegotiationResult parse_x224_connection_confirm(const std::uint8_t* bytes, std::size_t length);
std::string negotiation_failure_name(std::uint32_t code);

RdpBytes build_client_core_data(const RdpGccSettings& settings, std::uint32_t selected_protocol);
RdpBytes build_client_security_data(const RdpGccSettings& settings);
RdpBytes build_client_network_data(const std::vector<RdpRequestedChannel>& channels);
RdpBytes build_mcs_connect_initial(const RdpGccSettings& settings,
                                   const std::vector<RdpRequestedChannel>& channels,
                                   std::uint32_t selected_protocol);
bool parse_mcs_connect_response(const std::uint8_t* bytes, std::size_t length,
                                RdpConnectResponse& out);
RdpBytes build_erect_domain_request();
RdpBytes build_attach_user_request();
bool parse_attach_user_confirm(const std::uint8_t* bytes, std::size_t length,
                               std::uint16_t& user_channel_id);
RdpBytes build_channel_join_request(std::uint16_t user_channel_id, std::uint16_t channel_id);
bool parse_channel_join_confirm(const std::uint8_t* bytes, std::size_t length,
                                std::uint16_t& channel_id);
// A whole TPKT PDU holding an MCS Send Data Indication; the payload lies
// within the bytes.
bool parse_mcs_send_data_indication(const std::uint8_t* bytes, std::size_t length,
                                    std::uint16_t& channel_id, std::size_t& payload_offset,
                                    std::size_t& payload_length);

RdpBytes build_info_packet(const RdpClientInfo& info);
RdpBytes build_client_info_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                               const RdpClientInfo& info);
RdpBytes build_synchronize_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                               std::uint32_t share_id);
RdpBytes build_control_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                           std::uint32_t share_id, std::uint16_t action);
RdpBytes build_font_list_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                             std::uint32_t share_id);

// ---- licensing ----
// A licensing PDU (security header with the licence flag) holding a server
// License Request.
bool is_license_request(const std::uint8_t* payload, std::size_t length);
// A Client New License Request without key material: what a server that asks
// for a licence waits for before it goes on (it grants the client anyway when
// licensing is not enforced, as with xrdp).
RdpBytes build_license_new_request(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                                   const std::string& user);

// ---- capabilities ----
// `bytes` start with the share control header.
bool parse_demand_active(const std::uint8_t* bytes, std::size_t length, RdpDemandActive& out);
std::optional<RdpCapabilityRef> find_capability_set(const RdpDemandActive& demand,
                                                    std::uint16_t type);
RdpBytes build_bitmap_capability_set(const RdpConfirmActiveParams& params);
RdpBytes build_order_capability_set();
// The share control PDU alone (432 bytes), without MCS and TPKT framing.
RdpBytes build_confirm_active_body(const RdpConfirmActiveParams& params);
// The whole PDU, ready to send.
RdpBytes build_confirm_active(const RdpConfirmActiveParams& params);

// ---- input ----
RdpInputEvent make_mouse_event(int x, int y, int flags);
RdpInputEvent make_scancode_event(int scancode, bool down, bool extended);
RdpBytes build_input_pdu(std::uint16_t user_channel_id, std::uint16_t io_channel_id,
                         std::uint32_t share_id, const std::vector<RdpInputEvent>& events);

}  // namespace korvel::remote_desktop
