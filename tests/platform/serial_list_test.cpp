// The serial port lister over a made-up /dev and /sys tree: adapters first, in
// numeric order, and only the ttyS nodes that have a UART behind them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "tests/support/temp_home.h"

namespace {

struct FakeTree {
  explicit FakeTree(const qmtest::TempHome& home) : dev(home.file("dev")), sys(home.file("sys")) {
    ::mkdir(dev.c_str(), 0755);
    ::mkdir(sys.c_str(), 0755);
    ::mkdir((sys + "/class").c_str(), 0755);
    ::mkdir((sys + "/class/tty").c_str(), 0755);
  }
  // A device node stand-in; a port is never opened to be listed, so a mode of
  // 0 (unreadable even for its owner, though root still could) is fine.
  void node(const std::string& name) { qmtest::write_file(dev + "/" + name, ""); }
  // The UART type the kernel reports for a ttyS node.
  void uart_type(const std::string& name, const std::string& type) {
    ::mkdir((sys + "/class/tty/" + name).c_str(), 0755);
    qmtest::write_file(sys + "/class/tty/" + name + "/type", type);
  }
  std::vector<std::string> list() const { return korvel::platform::serial_list_ports(dev, sys); }
  std::string path(const std::string& name) const { return dev + "/" + name; }

  std::string dev, sys;
};

TEST(SerialList, AdaptersFirstEachInNumericOrder) {
  qmtest::TempHome home;
  FakeTree tree(home);
  for (const char* n : {"ttyS10", "ttyS2", "ttyS0", "ttyACM1", "ttyUSB10", "ttyUSB2", "ttyACM0",
                        "ttyUSB0", "tty0", "ttyS", "ttyUSBx", "ttyUSB1a", "console", "ttyAMA0"})
    tree.node(n);
  tree.uart_type("ttyS0", "4\n");  // 16550A
  tree.uart_type("ttyS2", "0\n");  // PORT_UNKNOWN: no UART
  tree.uart_type("ttyS10", "4\n");
  const std::vector<std::string> want = {
      tree.path("ttyUSB0"), tree.path("ttyUSB2"), tree.path("ttyUSB10"), tree.path("ttyACM0"),
      tree.path("ttyACM1"), tree.path("ttyS0"),   tree.path("ttyS10")};
  EXPECT_EQ(tree.list(), want);
}

TEST(SerialList, EmptyOrMissingTrees) {
  qmtest::TempHome home;
  FakeTree tree(home);
  EXPECT_TRUE(tree.list().empty());
  // The 32 ttyS nodes of a machine without UARTs list nothing; one without a
  // readable type is left out too.
  for (int i = 0; i < 32; ++i) {
    const std::string n = "ttyS" + std::to_string(i);
    tree.node(n);
    if (i != 31) tree.uart_type(n, "0\n");
  }
  EXPECT_TRUE(tree.list().empty());
  EXPECT_TRUE(korvel::platform::serial_list_ports(home.file("no-such-dev"), tree.sys).empty());
}

}  // namespace
