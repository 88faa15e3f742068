// Received-byte throughput of the dispatching pass: 10 MB go through extraction, three data
// triggers of the exchange (OK, ERR and ~, letter case ignored) and the avail trigger, whose
// handler reads every announced byte. Prints bytes per second (the mark is 100 MB/s) and the
// ratio to a plain scan for the same patterns over the same bytes, measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "serial/SioDispatch.h"

namespace {

using namespace sio;

// A device whose input is a prepared buffer; output is discarded.
class BufferDevice : public TSioBaseDispatcher {
public:
    explicit BufferDevice(const std::string& input) : Input_(input) {}
    ~BufferDevice() override { CloseBeforeDestruction(); }
    bool Drained() const { return Next_ == Input_.size(); }

    int EscapeComFunction(int) override { return 0; }
    int FlushCom(int) override { return 0; }
    int GetComError(TDeviceStatus& status) override {
        status.InQueued = static_cast<std::uint32_t>(Input_.size() - Next_);
        status.OutQueued = 0;
        return 0;
    }
    int GetComEventMask(int) override { return 0; }
    int GetComState(TLineSettings& settings) override {
        settings = Line_;
        return 0;
    }
    int ReadCom(std::uint8_t* buffer, int count) override {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), Input_.size() - Next_);
        std::memcpy(buffer, Input_.data() + Next_, n);
        Next_ += n;
        return static_cast<int>(n);
    }
    int SetComState(const TLineSettings& settings) override {
        Line_ = settings;
        return 0;
    }
    int WriteCom(const std::uint8_t*, int count) override { return count; }
    bool WaitComEvent(std::uint32_t&, void*) override { return false; }
    bool SetupCom(std::uint32_t, std::uint32_t) override { return true; }
    void StartDispatcher() override {}
    void StopDispatcher() override {}
    int OpenCom(const std::string&, std::uint32_t, std::uint32_t) override { return 3; }
    int CloseCom() override { return 0; }
    int ProcessCommunications() override { return 0; }
    std::uint8_t GetComModemLines() override { return 0; }
    int SetComBreak(bool) override { return 0; }

private:
    const std::string& Input_;
    std::size_t Next_ = 0;
    TLineSettings Line_{115200};
};

struct Counts {
    std::uint64_t Matches = 0;
    std::uint64_t BytesRead = 0;
};

// Lines of the kind the unit exchanges, with the three patterns between them. The filler
// letters never form or overlap a pattern, so every counter below counts the same things.
std::string MakeInput(std::size_t size) {
    std::mt19937 random(550);
    const char filler[] = "abcdfghijlmnpqstuvwxyz0123456789:ABCDFGHIJLMNPQSTUVWXYZ";
    const char* tokens[] = {"OK\r", "ERR\r", "~\r", "ok\r"};
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
        const int lineLength = 20 + static_cast<int>(random() % 60);
        for (int i = 0; i < lineLength; ++i) s.push_back(filler[random() % (sizeof filler - 1)]);
        s += tokens[random() % 4];
    }
    s.resize(size);
    return s;
}

Counts* CurrentCounts = nullptr;
TSioBaseDispatcher* CurrentDispatcher = nullptr;

void OnTrigger(std::uint32_t msg, std::uint32_t first, std::uint32_t) {
    static std::uint8_t scratch[InputRingSize];
    if (msg == MsgTriggerData) {
        ++CurrentCounts->Matches;
    } else if (msg == MsgTriggerAvail) {
        const int n = CurrentDispatcher->GetBlock(scratch, first);
        if (n > 0) CurrentCounts->BytesRead += static_cast<std::uint64_t>(n);
    }
}

Counts RunDispatcher(const std::string& input) {
    Counts counts;
    BufferDevice device(input);
    if (device.InitPort("COM1", 115200, 0, 8, 1, 4096, 4096, 0) != 0) return counts;
    CurrentCounts = &counts;
    CurrentDispatcher = &device;
    device.RegisterProcTriggerHandler(OnTrigger);
    device.ChangeLengthTrigger(1);
    device.AddDataTrigger("OK", true);
    device.AddDataTrigger("ERR", true);
    device.AddDataTrigger("~", true);
    while (!device.Drained() || device.InBuffUsed() != 0) device.DispatchPass(evRxChar);
    device.DonePort();
    return counts;
}

// The least work that finds the same matches: one pass, a comparison per pattern per byte.
Counts RunPlainScan(const std::string& input) {
    Counts counts;
    const auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = upper(input[i]);
        if (c == '~') ++counts.Matches;
        if (c == 'K' && i >= 1 && upper(input[i - 1]) == 'O') ++counts.Matches;
        if (c == 'R' && i >= 2 && upper(input[i - 1]) == 'R' && upper(input[i - 2]) == 'E') ++counts.Matches;
    }
    counts.BytesRead = input.size();
    return counts;
}

template <class F>
double BestSeconds(F run, Counts& counts) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        counts = run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string input = MakeInput(10 * 1000 * 1000);
    Counts engine;
    Counts plain;
    const double engineSeconds = BestSeconds([&] { return RunDispatcher(input); }, engine);
    const double plainSeconds = BestSeconds([&] { return RunPlainScan(input); }, plain);
    const double rate = static_cast<double>(input.size()) / engineSeconds;
    std::printf("dispatcher: %.1f MB in %.3f s = %.1f MB/s (%llu matches, %llu bytes read)\n",
                input.size() / 1e6, engineSeconds, rate / 1e6,
                static_cast<unsigned long long>(engine.Matches),
                static_cast<unsigned long long>(engine.BytesRead));
    std::printf("plain scan: %.3f s = %.1f MB/s (%llu matches)\n", plainSeconds,
                input.size() / plainSeconds / 1e6, static_cast<unsigned long long>(plain.Matches));
    std::printf("ratio dispatcher/plain scan time: %.2f\n", engineSeconds / plainSeconds);
    const bool same = engine.Matches == plain.Matches && engine.BytesRead == input.size();
    const bool fast = rate >= 100e6;
    std::printf("%s: %s\n", fast && same ? "PASS" : "FAIL",
                !same ? "the dispatcher missed bytes or matches" : fast ? "at least 100 MB/s" : "below 100 MB/s");
    return fast && same ? 0 : 1;
}
