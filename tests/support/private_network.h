#pragma once
// A network of the test's own: a child process that calls unshare(CLONE_NEWNET)
// has a loopback interface nobody else uses, which it can take down to make
// every connection on it go silent (no FIN, no RST), as a dropped link does.

namespace qmtest {

// Takes this network namespace's loopback interface up or down.
bool set_loopback(bool up);

// Moves this process into a network namespace of its own, with its loopback
// up. Only for a child process: the test runner's network stays as it is.
bool enter_private_network();

// Runs `body` in a forked child and returns the child's exit code; -1 when
// the fork failed or the child ended otherwise (a signal).
int exit_code_in_child(int (*body)());

}  // namespace qmtest
