#pragma once
// The messages of the RDP virtual channels as bytes: static-channel chunks
// (reassembly and splitting), the clipboard channel ("cliprdr", plain text
// only), the dynamic-channel carrier ("drdynvc") and the display-control
// dynamic channel. Builders return byte vectors; parsers take bytes and their
// length and return bool. No state but the per-channel reassembly record that
// the caller owns.
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop/rdp_codec.h"

namespace korvel::remote_desktop {

// No channel message, fast-path update or dynamic-channel message is
// reassembled beyond this many bytes.
inline constexpr std::size_t kRdpMaxReassembly = 0x800000;
inline constexpr std::size_t kRdpChannelChunkSize = 1600;

// Clipboard format ids.
inline constexpr std::uint32_t kClipFormatText = 1;  // 8-bit text (Latin-1 here)
inline constexpr std::uint32_t kClipFormatUnicode = 13;

inline constexpr char kDisplayControlChannel[] = "Microsoft::Windows::RDS::DisplayControl";

struct RdpChannel {
  std::string name;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> buffer;
  std::uint32_t total = 0;
  bool started = false;
};

// Feeds one chunk (8-byte header and data); true with `message` when the
// chunk carried the last flag of a started message. Oversized or malformed
// input resets the channel.
bool reassemble_channel_chunk(RdpChannel& channel, const std::uint8_t* chunk, std::size_t length,
                              RdpBytes& message);
std::vector<RdpBytes> split_channel_chunks(const RdpBytes& message, std::uint32_t extra_flags,
                                           std::size_t chunk_size);

// ---- clipboard ----
struct RdpClipHeader {
  std::uint16_t type = 0, flags = 0;
  std::uint32_t data_length = 0;
  const std::uint8_t* data = nullptr;
  std::size_t usable = 0;  // the smaller of data_length and the bytes present
};

RdpBytes build_cliprdr_pdu(std::uint16_t type, std::uint16_t flags, const RdpBytes& data);
RdpBytes build_clip_caps();
RdpBytes build_format_list_unicode();
RdpBytes build_format_list_empty();
RdpBytes build_format_list_response(bool ok);
RdpBytes build_format_data_request(std::uint32_t format_id);
// Text in the requested format: UTF-16LE for 13, Latin-1 bytes ("?" for
// characters above U+00FF) for 1; both end with a zero terminator.
RdpBytes build_format_data_response(const std::string& text, std::uint32_t format_id);
RdpBytes build_format_data_response_fail();

bool parse_cliprdr_header(const std::uint8_t* bytes, std::size_t length, RdpClipHeader& out);
std::vector<std::uint32_t> parse_format_list(const std::uint8_t* data, std::size_t length,
                                             bool long_names);
// 13 when offered, else 1, else 0.
std::uint32_t choose_text_format(const std::vector<std::uint32_t>& formats);
bool parse_format_data_request(const std::uint8_t* data, std::size_t length,
                               std::uint32_t& format_id);
// UTF-8 of the data read as `format_id` (13: UTF-16LE, 1: Latin-1); zero
// units are skipped. False for a failed response.
bool parse_format_data_response(std::uint16_t flags, const std::uint8_t* data, std::size_t length,
                                std::uint32_t format_id, std::string& text);

// UTF-16LE of UTF-8 text (surrogate pairs above U+FFFF, U+FFFD for invalid
// UTF-8), no terminator.
RdpBytes clip_text_to_utf16le(const std::string& text);
// UTF-8 of UTF-16LE bytes: pairs combined, lone surrogates U+FFFD, zero units
// skipped, an odd last byte ignored.
std::string clip_text_from_utf16le(const std::uint8_t* bytes, std::size_t length);
RdpBytes clip_text_to_latin1(const std::string& text);
std::string clip_text_from_latin1(const std::uint8_t* bytes, std::size_t length);

// ---- dynamic channels ----
struct RdpDvcHeader {
  std::uint8_t command = 0, sp = 0, cb_ch_id = 0;
};
struct RdpDvcData {
  std::uint32_t channel_id = 0;
  bool first = false;
  std::uint32_t total_length = 0;
  std::size_t offset = 0, length = 0;
};
struct RdpDisplayControlCaps {
  std::uint32_t max_monitors = 0, area_factor_a = 0, area_factor_b = 0;
};

RdpDvcHeader parse_dvc_header(std::uint8_t byte);
bool parse_dvc_caps_request(const std::uint8_t* bytes, std::size_t length, std::uint16_t& version);
bool parse_dvc_create_request(const std::uint8_t* bytes, std::size_t length,
                              std::uint32_t& channel_id, std::string& name);
bool parse_dvc_data(const std::uint8_t* bytes, std::size_t length, RdpDvcData& out);
bool parse_dvc_close_request(const std::uint8_t* bytes, std::size_t length,
                             std::uint32_t& channel_id);
bool parse_display_control_caps(const std::uint8_t* bytes, std::size_t length,
                                RdpDisplayControlCaps& out);

void append_le(RdpBytes& out, std::uint32_t value, int byte_count);
std::uint32_t clamp_monitor_extent(int value);
// The dynamic-channel version to answer a server's offer with: the offer up
// to 2. Version 3 would let the server compress its data, which this client
// does not decode; xrdp refuses version 1 (its channels, display control
// included, never open), and 2 adds nothing a client has to handle.
std::uint16_t dvc_caps_reply_version(std::uint16_t server_version);
RdpBytes build_dvc_caps_response(std::uint16_t version);
RdpBytes build_dvc_create_response(std::uint32_t channel_id, std::uint32_t status);
RdpBytes build_dvc_close_response(std::uint32_t channel_id);
RdpBytes build_dvc_data(std::uint32_t channel_id, const RdpBytes& data);
RdpBytes build_monitor_layout_pdu(int width, int height);

}  // namespace korvel::remote_desktop
