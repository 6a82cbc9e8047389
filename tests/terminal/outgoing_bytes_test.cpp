// The pending bytes of a terminal transport waited out by its reader (a
// transfer's bytes): a program stopped while they waited for room is no
// stalled peer.

#include "terminal/outgoing_bytes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/stopped_process.h"
#include "tests/support/wait_until.h"

namespace {

using korvel::terminal::OutgoingBytes;

// The whole program stopped (a laptop's lid closed) for longer than the stall
// limit while the reader waited for its bytes to go out: a peer that reads
// once the program runs again takes them all. A peer that never reads still
// stalls the wait, after the limit's time left of running time.
TEST(OutgoingBytes, TimeTheProgramWasStoppedIsNoStall) {
  using namespace std::chrono_literals;
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the peer reads" : "the peer never reads");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    OutgoingBytes out(OutgoingBytes::Mode::Send);
    out.attach(sv[0]);
    // More than the socket takes at once: the rest waits.
    const std::string bytes(1 << 20, 'b');
    std::uint64_t end = 0;
    ASSERT_TRUE(out.push(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &end));
    ASSERT_TRUE(out.has_pending());
    std::atomic<bool> started{false};
    bool sent = !reads;
    std::thread reader([&] {
      started = true;
      sent = out.wait_sent(end, 2000ms, [] { return true; });
    });
    ASSERT_TRUE(qmtest::wait_until([&] { return started.load(); }, 20s));
    std::this_thread::sleep_for(100ms);  // into its wait for room
    std::chrono::steady_clock::time_point woke;
    {
      const int peer = sv[1];
      qmtest::StoppedForAWhile stop(3000ms, [&] {
        if (reads) qmtest::read_late(peer, bytes.size(), 300);
      });
      ASSERT_GT(stop.waker, 0);
      woke = std::chrono::steady_clock::now();
    }
    reader.join();
    EXPECT_EQ(sent, reads);
    if (reads) { EXPECT_EQ(out.sent(), end); }
    // About 1.9 s of the limit were left when the program stopped.
    if (!reads) { EXPECT_GE(std::chrono::steady_clock::now() - woke, 1500ms); }
    out.detach();
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
