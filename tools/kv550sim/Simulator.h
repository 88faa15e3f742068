#pragma once
// The simulator's main loop: one thread, one pseudo-terminal at a time, woken by the
// terminal, by the next byte due on the simulated line, or by a signal.
#include <csignal>
#include <cstdio>

#include "tools/kv550sim/SimOptions.h"

namespace crvu::sim {

// Runs until stopRequested() turns true (checked after every wake-up) or, without a
// reconnect pause, until the unit hangs up. waitMask is the signal mask while waiting:
// the caller blocks its stop signals and unblocks them here only, so a signal that comes
// between a check and the wait still ends the wait. Prints the ready line to out and
// notices (and with verbose the exchange) to err. Returns the exit status: 0 after a clean
// end, 1 when the terminal, the link or a file failed.
int RunSimulator(const SimOptions& options, bool (*stopRequested)(), const sigset_t& waitMask, std::FILE* out,
                 std::FILE* err);

}  // namespace crvu::sim
