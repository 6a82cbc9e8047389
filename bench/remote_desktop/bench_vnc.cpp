// Frames per second of the VNC client against libvncclient on the same
// full-screen updates, in one run. Xvnc (1920 x 1080) is recorded once per
// encoding (Raw, RRE, Hextile) while it shows a desktop-like picture; a local
// server then answers every update request of either client with the
// recorded update, so both decode the same bytes over loopback.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/ratio_reporter.h"
#include "remote_desktop/vnc_client.h"
#include "ssh/tcp_connect.h"
#include "tests/support/vnc_fixture.h"

using namespace korvel::remote_desktop;

namespace {

// The painted picture, the Xvnc screen and the size announced by ReplayServer all use these, so
// the recorded rectangles fit the replayed screen.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One recorded FramebufferUpdate message (type byte included) per encoding.
std::string g_raw;
// main fills the recordings before the benchmarks run; an empty one makes its benchmark skip with
// an error.
std::string g_rre;
std::string g_hextile;

// Most significant byte first, as RFB requires: 1920 is 0x0780 and becomes the bytes 07 80.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // send may take only part of a large update, hence the loop. MSG_NOSIGNAL turns a departed
    // client into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    // Zero means the peer closed the connection, which counts as a failure because the n bytes can
    // no longer arrive.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A desktop-like root window: a smooth gradient, flat "windows" with dark
// text-like marks, and a noisy photo-like area. Kept as the root's background
// after the painter disconnects.
bool paint_desktop(const std::string& display_name) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) return false;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  std::vector<std::uint32_t> px(static_cast<std::size_t>(kWidth) * kHeight);
  // The fixed seed paints the same marks and noise on every run, so the recordings stay
  // comparable.
  std::mt19937 rng(7);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      px[static_cast<std::size_t>(y) * kWidth + x] =
          (static_cast<std::uint32_t>(40 + y * 80 / kHeight) << 16) |
          (static_cast<std::uint32_t>(70 + x * 60 / kWidth) << 8) | 150;
  // Fills a rectangle without clipping, so callers must keep it on the screen. With text set, rows
  // repeat every 18 pixels with 12 inked, and columns every 9 with 7 inked; about a third of the
  // pixels in those cells turn dark. Row y0 + 13, for example, stays plain.
  auto box = [&](int x0, int y0, int w, int h, std::uint32_t colour, bool text) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        std::uint32_t c = colour;
        if (text && (y - y0) % 18 < 12 && (x - x0) % 9 < 7 && rng() % 3 == 0) c = 0x202020;
        px[static_cast<std::size_t>(y) * kWidth + x] = c;
      }
  };
  box(80, 60, 900, 620, 0xF4F4F4, true);
  // Painted after the first box so that it covers the top 28 rows like a title bar.
  box(80, 60, 900, 28, 0x3050A0, false);
  box(1040, 120, 780, 420, 0xFFFFFF, true);
  box(300, 760, 1400, 260, 0xE0E8F0, false);
  // This noise lies inside the white box drawn above, which spans x 1040 to 1819 and y 120 to 539.
  for (int y = 160; y < 500; ++y)
    for (int x = 1100; x < 1760; ++x)
      px[static_cast<std::size_t>(y) * kWidth + x] = rng() & 0xFFFFFF;
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), kWidth, kHeight, 32, 0);
  const Pixmap pixmap = XCreatePixmap(d, root, kWidth, kHeight, 24);
  const GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
  // Setting the background alone does not redraw the window; XClearWindow then paints the pixmap
  // onto the visible root.
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  // Under the default mode, closing the last connection would free the pixmap and reset the
  // server, losing the picture before it is recorded.
  XSetCloseDownMode(d, RetainPermanent);
  // XDestroyImage would otherwise call free on the vector's memory.
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Connects to the Xvnc under test, asks for `encoding` only and keeps the
// first full update message.
bool record(const qmtest::VncServerFixture& f, std::int32_t encoding, std::string& out) {
  std::string error;
  const int fd = korvel::ssh::tcp_connect(f.host, f.port, 10000, error);
  if (fd < 0) return false;
  // Collects each byte that passes through read, so the parser's own reads produce the recording.
  std::string tee;
  const RfbReader read = [&](std::uint8_t* d, std::size_t n) {
    if (!read_exact(fd, d, n)) return false;
    tee.append(reinterpret_cast<char*>(d), n);
    return true;
  };
  const RfbWriter write = [&](const std::uint8_t* b, std::size_t n) {
    return send_all(fd, std::string(reinterpret_cast<const char*>(b), n));
  };
  RfbServerInit init;
  bool ok = rfb_handshake(read, write, "", RfbPixelFormat{}, init, error);
  // SetEncodings: type 2, a padding byte, a count of one and the encoding number as 32 bits.
  ok = ok && send_all(fd, std::string{2, 0} + be16(1) + be32(static_cast<std::uint32_t>(encoding)));
  const auto request = rfb_update_request(false, init.width, init.height);
  ok = ok && send_all(fd, std::string(request.begin(), request.end()));
  korvel::RfbFramebuffer fb;
  fb.resize(init.width, init.height);
  // An update carries no total length, so its end is found by decoding it. tee is cleared before
  // each message; other messages that arrive first are parsed and dropped, and the first of type 0
  // is kept whole.
  while (ok) {
    tee.clear();
    std::uint8_t type;
    RfbServerMessage message;
    std::string reason;
    ok = read(&type, 1) &&
         rfb_read_server_message(type, read, fb, RfbPixelFormat{}, message, reason);
    if (ok && type == 0) {
      out = tee;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// A listening loopback socket on a free port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address has port 0, so the kernel picks a free one and getsockname reads it back. If a
    // step fails, port stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::listen(fd, 4) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Serves one client: a 3.8 handshake with None, then the recorded update for
// every update request, until the client goes or `stop` is set.
class ReplayServer {
 public:
  // The listener is already listening when the thread starts, so a client may connect before
  // serve() reaches accept.
  explicit ReplayServer(const std::string& update) : update_(update) {
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ is not enough, since the thread may be blocked in accept or recv; shutting down
  // the sockets wakes it. The join must finish before the members it uses are destroyed.
  ~ReplayServer() {
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    const int fd = client_fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  void serve() {
    const int fd = ::accept(listener_.fd, nullptr, nullptr);
    if (fd < 0) return;
    client_fd_ = fd;
    // The 16-byte pixel format: 32 bits per pixel, depth 24, little-endian, true colour, maximum
    // 255 per channel, shifts 16, 8 and 0, then three padding bytes.
    const std::string pixel_format = std::string{32, 24, 0, 1} + be16(255) + be16(255) + be16(255) +
                                     std::string{16, 8, 0, 0, 0, 0};
    char buf[64];
    // In order: version exchange, one security type offered (1, None) and the client's choice,
    // result 0 for success, the client's shared flag, then ServerInit with size, pixel format and
    // a 5-byte name.
    bool ok = send_all(fd, "RFB 003.008\n") && read_exact(fd, buf, 12) &&
              send_all(fd, std::string{1, 1}) && read_exact(fd, buf, 1) && send_all(fd, be32(0)) &&
              read_exact(fd, buf, 1) &&
              send_all(fd, be16(kWidth) + be16(kHeight) + pixel_format + be32(5) + "bench");
    while (ok && !stop_) {
      std::uint8_t type;
      if (!read_exact(fd, &type, 1)) break;
      // The type byte is already consumed, so each case reads exactly the rest of its message; a
      // wrong length would make the next type byte garbage. The contents are mostly ignored,
      // including a requested pixel format.
      switch (type) {
        case 0: ok = read_exact(fd, buf, 19); break;
        case 2: {
          ok = read_exact(fd, buf, 3);
          // The count follows one padding byte: 00 00 04 means four encodings, so 16 more bytes
          // are read.
          const unsigned count =
              static_cast<unsigned char>(buf[1]) << 8 | static_cast<unsigned char>(buf[2]);
          for (unsigned i = 0; ok && i < count; ++i) ok = read_exact(fd, buf, 4);
          break;
        }
        // The whole recording is sent whatever area the request names and whether or not it is
        // incremental.
        case 3: ok = read_exact(fd, buf, 9) && send_all(fd, update_); break;
        case 4: ok = read_exact(fd, buf, 7); break;
        case 5: ok = read_exact(fd, buf, 5); break;
        // The length of any other message is not known here, so the session ends.
        default: ok = false;
      }
    }
    // Cleared before the close, so a destructor that loads it afterwards does not touch a closed
    // descriptor.
    client_fd_ = -1;
    ::close(fd);
  }

  std::string update_;
  Listener listener_;
  std::atomic<int> client_fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ours(benchmark::State& state, const std::string* update) {
  if (update->empty()) {
    state.SkipWithError("no recording");
    return;
  }
  ReplayServer server(*update);
  VncClient client;
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t frames = 0;
  // Counts frames under the mutex and wakes the benchmark loop, which waits on the same condition
  // variable.
  client.on_frame = [&](const korvel::RfbFramebuffer&,
                        const std::vector<korvel::remote_desktop::FrameRect>&) {
    std::lock_guard<std::mutex> lock(m);
    ++frames;
    cv.notify_one();
  };
  std::string error;
  if (!client.connect(VncClientConfig{"127.0.0.1", server.port(), "", 10000}, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::uint64_t seen = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return frames > seen; });
    // Takes the latest count: if frames went from 5 to 7 during the wait, this iteration covers
    // both and the next one waits for 8.
    seen = frames;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The callback refers to m, cv and frames, which are declared after client and so destroyed
  // before it; disconnect while they still exist.
  client.disconnect();
}

// The library's callback receives only its client pointer, so the count is global. It is not reset
// between runs; the loop compares it with a starting value.
std::atomic<std::uint64_t> g_lib_frames{0};

void lib_frame_done(rfbClient*) { ++g_lib_frames; }
void lib_quiet(const char*, ...) {}

void libvncclient(benchmark::State& state, const std::string* update) {
  if (update->empty()) {
    state.SkipWithError("no recording");
    return;
  }
  ReplayServer server(*update);
  rfbClientLog = rfbClientErr = lib_quiet;
  // 8 bits per sample, 3 samples and 4 bytes per pixel, matching the format the replay server
  // announces.
  rfbClient* client = rfbGetClient(8, 3, 4);
  // The client pixel format of ours (red at 16, blue at 0), so the recorded
  // pixels need no conversion in either client.
  client->format.redShift = 16;
  client->format.greenShift = 8;
  client->format.blueShift = 0;
  // The replay server ignores this list; the recorded bytes decide which decoder runs.
  client->appData.encodingsString = "hextile rre copyrect raw";
  client->FinishedFrameBufferUpdate = lib_frame_done;
  // Must be heap memory, because rfbClientCleanup frees it.
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = server.port();
  if (!rfbInitClient(client, nullptr, nullptr)) {
    state.SkipWithError("rfbInitClient failed");
    return;  // rfbInitClient frees the client on failure
  }
  bool ok = true;
  for (auto _ : state) {
    const std::uint64_t start = g_lib_frames.load();
    while (ok && g_lib_frames.load() == start) {
      // Waits up to one second (in microseconds). Zero is only a timeout and the loop tries again;
      // a negative result or a failed message ends the run.
      const int ready = WaitForMessage(client, 1000000);
      ok = ready >= 0 && (ready == 0 || HandleRFBServerMessage(client));
    }
    if (!ok) {
      state.SkipWithError("libvncclient lost the connection");
      break;
    }
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // rfbClientCleanup does not free the frame buffer, so it is released here first.
  if (client->frameBuffer) free(client->frameBuffer);
  client->frameBuffer = nullptr;
  rfbClientCleanup(client);
}

}  // namespace

// Registration runs before main, when the recordings are still empty, so the benchmarks capture a
// pointer and read the string later. Real time is used because a frame's cost includes waiting and
// work on other threads.
BENCHMARK_CAPTURE(ours, raw, &g_raw)->Name("vnc_raw_ours")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(libvncclient, raw, &g_raw)
    ->Name("vnc_raw_libvncclient")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(ours, rre, &g_rre)->Name("vnc_rre_ours")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(libvncclient, rre, &g_rre)
    ->Name("vnc_rre_libvncclient")
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(ours, hextile, &g_hextile)->Name("vnc_hextile_ours")->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(libvncclient, hextile, &g_hextile)
    ->Name("vnc_hextile_libvncclient")
    ->UseRealTime()
    ->MinTime(2);

int main(int argc, char** argv) {
  {
    // The block ends Xvnc's lifetime before the benchmarks start, so it does not compete with them
    // for the processor.
    qmtest::VncServerFixture xvnc(qmtest::VncServerKind::Xvnc, "", kWidth, kHeight);
    if (!xvnc.ok) {
      std::fprintf(stderr, "Xvnc: %s\n", xvnc.error.c_str());
      return 1;
    }
    if (!paint_desktop(xvnc.display)) {
      std::fprintf(stderr, "cannot draw on %s\n", xvnc.display.c_str());
      return 1;
    }
    const bool recorded = record(xvnc, kRfbEncodingRaw, g_raw) &&
                          record(xvnc, kRfbEncodingRre, g_rre) &&
                          record(xvnc, kRfbEncodingHextile, g_hextile);
    if (!recorded) {
      std::fprintf(stderr, "recording the updates failed\n");
      return 1;
    }
    std::printf("recorded updates: raw %zu, rre %zu, hextile %zu bytes\n", g_raw.size(),
                g_rre.size(), g_hextile.size());
  }
  return qmbench::run_with_ratios(
      argc, argv,
      {{"vnc_raw", "vnc_raw_ours", "vnc_raw_libvncclient"},
       {"vnc_rre", "vnc_rre_ours", "vnc_rre_libvncclient"},
       {"vnc_hextile", "vnc_hextile_ours", "vnc_hextile_libvncclient"}});
}
