#pragma once
// The character encoding a remote host speaks. The emulator and everything the
// window holds are UTF-8; a host saved as GBK, Big5 or Latin-1 gets its output
// converted to UTF-8 before it is shown and the text typed at it converted to
// its encoding before it is sent. UTF-8 hosts pass through untouched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::terminal {

enum class TextEncoding : std::int32_t { Utf8 = 0, Gbk = 1, Big5 = 2, Latin1 = 3 };

// A host's saved encoding ("UTF-8", "GBK", "Big5", "Latin-1", any case, and the
// usual other spellings of those). Anything else is UTF-8: a value this client
// does not know is better left unconverted than guessed.
TextEncoding text_encoding_from_name(std::string_view name);

// Turns a host's output into UTF-8, one read at a time. A character split
// between two reads waits for its end; a byte that starts no character of the
// encoding shows as U+FFFD and the bytes after it are read on as usual.
class PeerTextDecoder {
 public:
  // `encoding` is not Utf8 (there is nothing to convert then).
  explicit PeerTextDecoder(TextEncoding encoding);
  ~PeerTextDecoder();
  PeerTextDecoder(const PeerTextDecoder&) = delete;
  PeerTextDecoder& operator=(const PeerTextDecoder&) = delete;

  // Appends the UTF-8 of `data` to `out`; an unfinished character at its end
  // is kept for the next call.
  void decode(const std::uint8_t* data, std::size_t length, std::string& out);
  // Appends U+FFFD for an unfinished character kept from the last call (it
  // will not be finished: the connection ended, or a transfer took the line).
  void finish(std::string& out);

 private:
  void convert(const char* in, std::size_t length, std::string& out);

  void* cd_;  // iconv_t
  std::string pending_;  // the start of a character split between reads
};

// The UTF-8 text `text` in `encoding`, for sending. ASCII, and so every key's
// escape sequence, is the same in all of them. A character the encoding cannot
// hold, and a byte that is no UTF-8, become '?'. Utf8 returns `text` as it is.
std::string encode_for_peer(TextEncoding encoding, std::string_view text);

}  // namespace korvel::terminal
