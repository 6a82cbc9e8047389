#pragma once
// A network of the test's own: a child process that calls unshare(CLONE_NEWNET)
// has a loopback interface nobody else uses, which it can take down to make
// every connection on it go silent (no FIN, no RST), as a dropped link does.

namespace qmtest {

// Takes this network namespace's loopback interface up or down.
bool set_loopback(bool up);

}  // namespace qmtest
