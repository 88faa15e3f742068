// The data-trigger matcher, as the dispatcher runs it (with its shortcuts), against a plain
// transcription of the matching rule, over random patterns and inputs.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "serial/ScriptedDispatcher.h"
#include "serial/SioDispatch.h"

namespace sio {
namespace {

// The rule, step by step, with no shortcut.
struct ReferenceTrigger {
    std::string Pattern;  // upper case when IgnoreCase
    bool IgnoreCase = false;
    // M[i] counts how many pattern characters slot i has matched so far. The loop reads M[i + 1]
    // even at the last slot, so the array needs at least one entry more than the longest pattern,
    // which is 5 here.
    std::array<std::uint32_t, 22> M{};

    // Steps the slots for one byte and returns true when any slot completes the pattern; all slots
    // are then cleared, so matches never overlap. Example with "AB": the byte 'A' sets M[0] to 1,
    // and M[1] is 0, so slot 1 is not examined. The next byte 'B' finds P(1) equal to 'B' with k
    // equal to L-1, so the call returns true.
    bool Match(std::uint8_t b) {
        // Only ASCII lower case is folded; the pattern itself was already upper-cased when the
        // trigger was built.
        if (IgnoreCase && b >= 'a' && b <= 'z') b = static_cast<std::uint8_t>(b - 32);
        const auto P = [&](std::uint32_t k) { return static_cast<std::uint8_t>(Pattern[k]); };
        const std::uint32_t L = static_cast<std::uint32_t>(Pattern.size());
        bool started = false, matched = false, examine = true;
        for (std::uint32_t i = 0; i < L; ++i) {
            if (examine) {
                const std::uint32_t k = M[i];
                if (P(k) == b) {
                    if (k == L - 1) {
                        matched = true;
                        M.fill(0);
                    } else {
                        M[i] = k + 1;
                    }
                } else if (P(0) == b) {
                    M[i] = 1;
                    started = true;
                } else {
                    M[i] = 0;
                }
            }
            if (M[i] == 1) started = true;
            // Decides whether the next slot is stepped. Once a fresh match has started in this
            // call, only slots that already hold progress are stepped. Before that, a slot is also
            // stepped when the byte equals the pattern's first character, which opens a new match
            // there.
            examine = started ? M[i + 1] != 0 : (M[i + 1] != 0 || P(0) == b);
        }
        return matched;
    }
};

// Keeps the first parameter of each data-trigger message, which is the trigger's handle, in the
// order delivered.
struct Recorded {
    std::vector<std::uint32_t> Handles;
    void On(std::uint32_t msg, std::uint32_t first, std::uint32_t) {
        if (msg == MsgTriggerData) Handles.push_back(first);
    }
};

TEST(Matcher, AgreesWithTheRuleOnRandomPatternsAndInputs) {
    TSioManualClock clock;
    TSioClockOverride override(clock);
    // The fixed seed makes every round reproducible from its SCOPED_TRACE number.
    std::mt19937 random(4321);
    const std::string alphabet = "abAB";
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int triggerCount = 1 + static_cast<int>(random() % 3);
        std::vector<ReferenceTrigger> reference;
        std::string input;
        for (int i = 0, n = 1 + static_cast<int>(random() % 120); i < n; ++i)
            input.push_back(alphabet[random() % alphabet.size()]);

        // Two dispatchers: one gets the input byte by byte, the other in one read.
        for (bool oneRead : {false, true}) {
            test::TScriptedDispatcher d;
            ASSERT_EQ(d.Open(), 0);
            Recorded got;
            d.RegisterEventTriggerHandler(MakeTriggerMethod<&Recorded::On>(&got));
            // Reseeded from the round inside the oneRead loop, so both dispatchers of a round get
            // the same patterns, flags and handles, while the input stays shared.
            std::mt19937 patterns(static_cast<unsigned>(round));
            std::vector<std::uint32_t> handles;
            reference.clear();
            for (int t = 0; t < triggerCount; ++t) {
                ReferenceTrigger r;
                for (int i = 0, n = 1 + static_cast<int>(patterns() % 5); i < n; ++i)
                    r.Pattern.push_back(alphabet[patterns() % alphabet.size()]);
                r.IgnoreCase = patterns() % 2 == 0;
                // The dispatcher receives the pattern as written, and only the reference copy is
                // upper-cased afterwards.
                handles.push_back(static_cast<std::uint32_t>(d.AddDataTrigger(r.Pattern.c_str(), r.IgnoreCase)));
                if (r.IgnoreCase)
                    for (auto& c : r.Pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                reference.push_back(r);
            }
            std::vector<std::uint32_t> expected;
            for (char c : input) {
                std::vector<bool> hit(reference.size());
                for (std::size_t t = 0; t < reference.size(); ++t)
                    hit[t] = reference[t].Match(static_cast<std::uint8_t>(c));
                // For each byte, the triggers that hit are expected from the last added to the
                // first.
                for (std::size_t t = reference.size(); t-- > 0;)
                    if (hit[t]) expected.push_back(handles[t]);
            }
            // Both deliveries must give the same handle sequence, so the dispatcher's shortcuts
            // for a multi-byte read may not change any result.
            if (oneRead) {
                d.Arrive(input);
                d.DispatchPass(evRxChar);
            } else {
                for (char c : input) {
                    d.Arrive(std::string(1, c));
                    d.DispatchPass(evRxChar);
                }
            }
            EXPECT_EQ(got.Handles, expected) << "input " << input << (oneRead ? " in one read" : " byte by byte");
        }
    }
}

}  // namespace
}  // namespace sio
