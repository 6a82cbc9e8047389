#pragma once
// ZMODEM protocol engine: header and subpacket codecs, the two CRCs, ZDLE
// escaping, the start detector, and the receiving and sending state machines.
// The engine does no I/O: it is fed the bytes that came from the peer and
// appends the bytes to send back to an output vector. Neither class locks; the
// owner serialises every call on one object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::terminal {

namespace zm {
constexpr uint8_t ZPAD = 0x2A;
constexpr uint8_t ZDLE = 0x18;
constexpr char ZBIN = 'A';
constexpr char ZHEX = 'B';
constexpr char ZBIN32 = 'C';
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANFC32 = 0x20;

constexpr uint8_t ZRQINIT = 0;
constexpr uint8_t ZRINIT = 1;
constexpr uint8_t ZSINIT = 2;
constexpr uint8_t ZACK = 3;
constexpr uint8_t ZFILE = 4;
constexpr uint8_t ZSKIP = 5;
constexpr uint8_t ZNAK = 6;
constexpr uint8_t ZABORT = 7;
constexpr uint8_t ZFIN = 8;
constexpr uint8_t ZRPOS = 9;
constexpr uint8_t ZDATA = 10;
constexpr uint8_t ZEOF = 11;
constexpr uint8_t ZCAN = 16;

// Largest data run accepted before an end mark.
constexpr size_t kMaxSubpacket = 1048576;
// Largest file a receiver takes (positions are counted in 32 bits); a bigger
// one ends the transfer.
constexpr uint64_t kMaxReceiveFile = 1ull << 31;
}  // namespace zm

// One file of a transfer.
struct ZmodemFile {
  std::string name;  // as sent or received (bytes, no encoding checked)
  int64_t size = 0;  // size announced by the sender (receiver side)
  std::vector<uint8_t> data;
};

// Where a receiver writes the data of each file as it arrives, so a file is
// never held whole in memory. Called by the receiver only, from the thread
// that feeds it; the receiver owns its sink and destroys it with itself, and a
// sink destroyed with a file still open throws that file away.
class ZmodemFileSink {
 public:
  virtual ~ZmodemFileSink() = default;
  // A new file is announced (name and announced size); a file still open
  // (announced again by a sender that retried) is thrown away first. False
  // refuses it before any of its data is asked for, with the reason in `why`:
  // the transfer is cancelled.
  virtual bool begin(const ZmodemFile& info, std::string& why) = 0;
  // The next bytes of the current file, in order.
  virtual void write(const uint8_t* data, size_t len) = 0;
  // The sender ended the file after `received` bytes, all of them written:
  // keep it. False (the file could not be kept; the reason in `why`) cancels
  // the transfer, so that it never reads as complete.
  virtual bool end(const ZmodemFile& info, uint64_t received, std::string& why) = 0;
  // The file ends unfinished (the transfer failed or was cancelled).
  virtual void discard() = 0;
};

// Offset just after the first "**\x18B00" (a hex ZRQINIT lead-in), or -1.
int zmodem_find_start(const uint8_t* data, size_t len);

// One step of the XMODEM CRC-16 (polynomial 0x1021, MSB first, start 0).
uint16_t zmodem_crc16_update(uint16_t crc, uint8_t byte);
// CRC-16 of a whole run, continuing from `crc`.
uint16_t zmodem_crc16(const uint8_t* data, size_t len, uint16_t crc = 0);
// CRC-32 (the zlib one: reflected 0xEDB88320, start and final inversion) of a run.
uint32_t zmodem_crc32(const uint8_t* data, size_t len);

// Appends the byte, ZDLE-escaped when it is one of 0x10 0x11 0x13 0x18 0x90 0x91 0x93.
void zmodem_put_escaped(uint8_t byte, std::vector<uint8_t>& out);

// Appends one header (format ZHEX, ZBIN32, or anything else for ZBIN) of
// `type` with `value` as ZP0..ZP3, little-endian.
void zmodem_write_header(char format, uint8_t type, uint32_t value, std::vector<uint8_t>& out);

// Finds and decodes the first header of the buffer. `consumed` covers the bytes
// skipped before the header and the header itself (with the CR/LF/XON run after
// a hex header). Returns false when no complete header is there; then nothing
// is consumed.
bool zmodem_parse_header(const std::vector<uint8_t>& in, uint8_t header[5], size_t& consumed,
                         bool& crc32);
// The same over a raw range. When no header is found, `*discardable` (if given)
// receives how many leading bytes can never become part of a header.
bool zmodem_parse_header(const uint8_t* data, size_t len, uint8_t header[5], size_t& consumed,
                         bool& crc32, size_t* discardable = nullptr);

// Decodes one data subpacket starting at `start`: 1 complete (`consumed` is the
// index just after its CRC), 0 more bytes needed, -1 bad (CRC mismatch or more
// than 1 MiB of data).
int zmodem_parse_subpacket(const std::vector<uint8_t>& in, size_t start, bool crc32,
                           std::vector<uint8_t>& data, uint8_t& frame_end, size_t& consumed);

// Incremental subpacket decoder: keeps its progress between calls, so a large
// subpacket arriving in small pieces is read once.
class ZmodemSubpacketDecoder {
 public:
  void reset(bool crc32);
  // Consumes from data[0..len); returns 1 complete, 0 needs more (all consumed),
  // -1 bad. `used` tells how many bytes were taken.
  int feed(const uint8_t* data, size_t len, size_t& used);
  std::vector<uint8_t>& data() { return data_; }
  uint8_t frame_end() const { return end_; }

 private:
  bool crc32_ = false;
  bool escape_ = false;
  bool in_crc_ = false;
  uint8_t end_ = 0;
  uint8_t crc_bytes_[4] = {};
  int crc_have_ = 0;
  std::vector<uint8_t> data_;
};

// Steps of a receiving transfer; the numbers are those the engine has always
// reported.
enum class ZmodemReceiverState : int {
  Idle = 0,  // not started
  WaitingForHeader = 1,  // between frames
  ReadingFileInfo = 2,  // a ZFILE's (or ZSINIT's) subpacket
  ReceivingData = 3,  // the subpackets of a ZDATA frame
  Finished = 4,
};

// Steps of a sending transfer.
enum class ZmodemSenderState : int {
  Created = 0,
  Started = 1,  // ZRQINIT sent, waiting for the receiver
  FileOffered = 2,  // ZFILE sent
  SendingData = 3,  // data sent, waiting for an acknowledgement
  FileSent = 4,  // ZEOF sent
  FinSent = 5,  // ZFIN sent
  Finished = 6,
};

// Receiving side: answers a remote sender and collects each file in memory,
// or writes it through to a sink.
class ZmodemReceiver {
 public:
  explicit ZmodemReceiver(std::function<bool(const ZmodemFile&)> accept = {});
  // Files go to `sink` as they arrive; nothing of their content is kept here.
  explicit ZmodemReceiver(std::unique_ptr<ZmodemFileSink> sink);
  ~ZmodemReceiver();
  ZmodemReceiver(const ZmodemReceiver&) = delete;
  ZmodemReceiver& operator=(const ZmodemReceiver&) = delete;

  // Processes bytes from the sender and appends the answers to `out`.
  void feed(const uint8_t* data, size_t len, std::vector<uint8_t>& out);

  ZmodemReceiverState state() const { return state_; }
  bool cancelled() const { return cancelled_; }
  bool done() const { return state_ == ZmodemReceiverState::Finished || cancelled_; }
  // Why the receiver gave the transfer up itself; empty when the sender ended
  // or cancelled it.
  const std::string& failure() const { return failure_; }
  // Every accepted file in order. With an accept callback or a sink the
  // content is theirs, and only the name and size are kept here.
  const std::vector<ZmodemFile>& received() const { return received_; }
  const ZmodemFile& current() const { return current_; }
  uint32_t count() const { return count_; }
  // Bytes that arrived after the end of the transfer (terminal output that
  // follows it); empty until the transfer is over.
  std::vector<uint8_t> take_leftover();
  // Once the transfer is over: how many leading bytes of a later read still
  // belong to it (the sender's closing "OO", the line end of its last header,
  // the rest of a cancel string). `over` turns true when other output begins.
  size_t trailer_length(const uint8_t* data, size_t len, bool& over);
  // When the sender last got the transfer further (a header or a whole
  // subpacket); the owner decides when a silent or babbling peer has gone.
  std::chrono::steady_clock::time_point last_progress() const { return last_progress_; }
  // Gives the transfer up: the sender is told to stop (ZABORT and a cancel
  // string go to `out`) and the receiver ends cancelled with `why` as failure.
  void abandon(const std::string& why, std::vector<uint8_t>& out) { fail(why, out); }

 private:
  void process(std::vector<uint8_t>& out);
  void on_header(const uint8_t h[5], bool crc32, std::vector<uint8_t>& out);
  void on_subpacket(std::vector<uint8_t>& out);
  void fail(const std::string& why, std::vector<uint8_t>& out);
  bool header_inside_partial(size_t from, size_t to, std::vector<uint8_t>& out);

  std::function<bool(const ZmodemFile&)> accept_;
  std::unique_ptr<ZmodemFileSink> sink_;
  std::vector<ZmodemFile> received_;
  ZmodemReceiverState state_ = ZmodemReceiverState::Idle;
  bool cancelled_ = false;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;  // first unconsumed byte of in_
  ZmodemFile current_;
  bool crc32_ = false;
  uint32_t count_ = 0;

  bool file_open_ = false;  // a ZFILE was answered and its ZEOF not yet seen
  bool reading_sinit_ = false;  // state 2 holds a ZSINIT's subpacket, not file information
  bool resyncing_ = false;  // a ZRPOS was sent and the matching ZDATA not yet seen
  int errors_ = 0;
  int can_run_ = 0;  // 0x18 bytes at the end of the previous feed
  std::string failure_;
  std::vector<uint8_t> leftover_;
  std::vector<uint8_t> raw_tail_;  // last raw bytes of a subpacket still in progress
  int trailer_os_ = 0;
  // After a cancel: the byte before, and the CRC bytes still to come of the
  // sender's closing empty subpacket (-1 before it began).
  uint8_t trailer_prev_ = 0;
  int trailer_crc_left_ = -1;
  bool trailer_escaped_ = false;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  ZmodemSubpacketDecoder dec_;
};

// Sending side: offers one file to a remote receiver and sends it in windows
// that the receiver acknowledges.
class ZmodemSender {
 public:
  // A receiver that asks for a file again (another ZRINIT) this long after
  // the offer has lost it (a receiver that starts by clearing its input, or
  // one whose own wait ran out): the offer is made again, as sz does. An
  // answer sooner is the receiver's reply to something else.
  static constexpr std::chrono::milliseconds kReofferAfter{2000};

  explicit ZmodemSender(ZmodemFile file, std::chrono::milliseconds reoffer_after = kReofferAfter);

  // Appends a hex ZRQINIT and waits for the receiver.
  void start(std::vector<uint8_t>& out);
  // Processes the receiver's answers and appends what is to be sent.
  void feed(const uint8_t* data, size_t len, std::vector<uint8_t>& out);

  ZmodemSenderState state() const { return state_; }
  bool cancelled() const { return cancelled_; }
  // The receiver declined the file (ZSKIP); the transfer still ends with ZFIN.
  bool skipped() const { return skipped_; }
  bool done() const { return state_ == ZmodemSenderState::Finished || cancelled_; }
  bool succeeded() const {
    return state_ == ZmodemSenderState::Finished && !cancelled_ && !skipped_;
  }
  uint32_t position() const { return position_; }
  std::vector<uint8_t> take_leftover();
  // As ZmodemReceiver::trailer_length: the line end of the receiver's last
  // header, or the rest of its cancel string.
  size_t trailer_length(const uint8_t* data, size_t len, bool& over);
  // As for the receiver: when the receiver last answered, and giving up.
  std::chrono::steady_clock::time_point last_progress() const { return last_progress_; }
  void abandon(std::vector<uint8_t>& out);
  // The program did not run for `stopped` (as platform::StoppedTime tells it):
  // the wait for an answer to the offer moves out by it, so that an answer
  // held up by the stop is not taken for the receiver asking again.
  void discount_stopped(std::chrono::steady_clock::duration stopped) { offered_at_ += stopped; }

  // Unacknowledged bytes allowed in flight, and the spacing of ZACK requests.
  static constexpr uint32_t kWindow = 128 * 1024;
  static constexpr uint32_t kAckEvery = 32 * 1024;

 private:
  void send_file_offer(std::vector<uint8_t>& out);
  void send_file_data(std::vector<uint8_t>& out, bool new_frame);
  void put_subpacket(const uint8_t* p, size_t n, uint8_t end, std::vector<uint8_t>& out);

  ZmodemFile file_;
  ZmodemSenderState state_ = ZmodemSenderState::Created;
  bool cancelled_ = false;
  bool crc32_ = false;
  uint32_t position_ = 0;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;

  bool full_duplex_ = false;
  uint32_t rx_buflen_ = 0;
  uint32_t acked_ = 0;
  bool frame_open_ = false;  // a ZDATA frame goes on (last subpacket ended ZCRCQ/ZCRCG)
  bool skipped_ = false;
  std::chrono::milliseconds reoffer_after_;
  std::chrono::steady_clock::time_point offered_at_;
  int can_run_ = 0;
  std::vector<uint8_t> leftover_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace korvel::terminal
