// kv550sim: a simulated KV550/M test unit on a pseudo-terminal. See --help.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/kv550sim/SimOptions.h"
#include "tools/kv550sim/Simulator.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int signal) { stopSignal = signal; }

bool StopRequested() { return stopSignal != 0; }

}  // namespace

int main(int argc, char** argv) {
    using crvu::sim::ParsedCommandLine;
    auto parsed = crvu::sim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
        std::fputs(crvu::sim::HelpText().c_str(), stdout);
        return 0;
    case ParsedCommandLine::Outcome::UsageError:
        std::fprintf(stderr, "kv550sim: %s\nTry 'kv550sim --help'.\n", parsed.error.c_str());
        return 2;
    case ParsedCommandLine::Outcome::Run:
        break;
    }

    // The stop signals stay blocked but while the loop waits (ppoll), so none is lost
    // between its check and the wait.
    sigset_t stops, waitMask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Paced bytes leave on timed waits; the default 50 us of timer slack would add to each.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    return crvu::sim::RunSimulator(parsed.options, StopRequested, waitMask, stdout, stderr);
}
