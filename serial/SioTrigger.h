#pragma once
// Trigger records, the byte matcher of data triggers and the handle supply. The dispatcher
// owns one TSioTriggerTable and does the locking, the logging and the notifying around it.
#include <array>
#include <cstdint>
#include <vector>

#include "serial/SioMisc.h"

namespace sio {

enum TTriggerType { ttNone, ttAvail, ttTimer, ttData, ttStatus };

// The handle that stands for the avail trigger; 0 is never a valid handle.
inline constexpr std::uint32_t AvailTriggerHandle = 1;
inline constexpr std::uint32_t MaxTriggerLen = 21;
// Handles come from a counter below this; after that only multiples of 8 up to 4096 are reused.
inline constexpr std::uint32_t TriggerHandleLimit = 4096;

// Status trigger kinds, kept in the low three bits of a status trigger's handle.
enum : std::uint32_t {
    stNotActive = 0, stModem = 1, stLine = 2, stOutBuffFree = 3, stOutBuffUsed = 4, stOutSent = 5
};

struct TTimerTrigger {
    std::uint32_t Handle = 0;
    EventTimer Timer;
    std::int32_t Ticks = 0;
    bool Active = false;
};

struct TDataTrigger {
    std::uint32_t Handle = 0;
    std::uint32_t Length = 0;
    std::array<std::uint32_t, MaxTriggerLen + 1> MatchCounters{};
    bool Matched = false;
    bool IgnoreCase = false;
    bool InProgress = false;  // some counter is not 0: a partial match is under way
    std::array<std::uint8_t, MaxTriggerLen> Pattern{};  // upper case when IgnoreCase
};

struct TStatusTrigger {
    std::uint32_t Handle = 0;  // base handle plus kind
    std::uint32_t Kind = 0;
    std::uint16_t Value = 0;
    bool Armed = false;
    bool Hit = false;
};

// Saved triggers, carried over a close and reopen of a port.
struct TTriggerSave {
    std::uint32_t AvailThreshold = 0;
    std::vector<TTimerTrigger> TimerTriggers;
    std::vector<TDataTrigger> DataTriggers;
    std::vector<TStatusTrigger> StatusTriggers;
};

// A copy of one trigger record, as found by handle.
struct TTriggerCopy {
    TTriggerType Type = ttNone;
    TTimerTrigger Timer;
    TDataTrigger Data;
    TStatusTrigger Status;
};

namespace detail {
constexpr std::array<std::uint8_t, 256> MakeUpCaseTable() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    for (unsigned c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::uint8_t>(c - 32);
    for (unsigned c = 0xE0; c <= 0xFE; ++c)
        if (c != 0xF7) t[c] = static_cast<std::uint8_t>(c - 32);  // 0xF7 is the division sign
    t[0x9A] = 0x8A;  // s caron
    t[0x9C] = 0x8C;  // oe
    t[0x9E] = 0x8E;  // z caron
    t[0xFF] = 0x9F;  // y diaeresis
    return t;
}
inline constexpr std::array<std::uint8_t, 256> UpCaseTable = MakeUpCaseTable();
}  // namespace detail

// Upper case by the Windows-1252 single-byte mapping: a-z and the accented letters.
inline std::uint8_t SioUpCase(std::uint8_t b) { return detail::UpCaseTable[b]; }

// Feeds one received byte to a data trigger; true when its pattern is complete with it.
// Every partial match in progress is advanced or dropped and at most one new one starts,
// so overlapping occurrences are found. Allocates nothing.
inline bool MatchDataTriggerByte(TDataTrigger& t, std::uint8_t b) {
    if (t.IgnoreCase) b = SioUpCase(b);
    // With every counter at 0 and a byte that cannot start the pattern, the walk below would
    // change nothing: skip it.
    if (!t.InProgress && b != t.Pattern[0]) return false;
    const std::uint32_t len = t.Length;
    const std::uint8_t* pattern = t.Pattern.data();
    std::uint32_t* m = t.MatchCounters.data();
    bool started = false;
    bool matched = false;
    bool examine = true;
    bool inProgress = false;
    for (std::uint32_t i = 0; i < len; ++i) {
        if (examine) {
            const std::uint32_t k = m[i];
            if (pattern[k] == b) {
                if (k == len - 1) {
                    matched = true;
                    t.MatchCounters.fill(0);
                    inProgress = false;
                } else {
                    m[i] = k + 1;
                }
            } else if (pattern[0] == b) {
                m[i] = 1;
                started = true;
            } else {
                m[i] = 0;
            }
        }
        if (m[i] == 1) started = true;
        inProgress = inProgress || m[i] != 0;
        examine = started ? m[i + 1] != 0 : (m[i + 1] != 0 || pattern[0] == b);
    }
    t.InProgress = inProgress;
    return matched;
}

class TSioTriggerTable {
public:
    std::vector<TTimerTrigger> TimerTriggers;
    std::vector<TDataTrigger> DataTriggers;
    std::vector<TStatusTrigger> StatusTriggers;
    std::uint32_t AvailThreshold = 0;
    std::uint32_t NextHandleIndex = 1;

    // StartBytes[b]: byte b can start some data trigger's pattern. Kept by every operation
    // here that adds, removes or replaces data triggers.
    std::array<bool, 256> StartBytes{};

    // A fresh multiple of 8 that no trigger uses, or 0 when none is left.
    std::uint32_t GetTriggerHandle();

    // Each returns the new handle, or 0 when no handle is left.
    std::uint32_t AddTimer();
    std::uint32_t AddData(const std::uint8_t* bytes, std::uint32_t length, bool ignoreCase);
    std::uint32_t AddStatus(std::uint32_t kind);

    // Index into the list of the handle's kind; ttNone when no trigger has the handle.
    TTriggerType Find(std::uint32_t handle, std::size_t& index) const;
    TTriggerCopy Copy(TTriggerType type, std::size_t index) const;
    void Erase(TTriggerType type, std::size_t index);

    TTimerTrigger* FindTimer(std::uint32_t handle);
    TStatusTrigger* FindStatus(std::uint32_t handle);

    void RemoveAll();  // also switches the avail trigger off and restarts the handle counter
    void Save(TTriggerSave& save) const;
    void Restore(const TTriggerSave& save);
    void ResetDataTriggers();
    void ResetStatusHits();

private:
    bool HandleInUse(std::uint32_t handle) const;
    void RebuildStartBytes();
};

void ClearSaveBuffers(TTriggerSave& save);

}  // namespace sio
