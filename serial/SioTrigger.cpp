/*
 * Keeps the timer, data and status trigger records in three vectors and hands out their handles.
 * Handles are multiples of 8 taken from a counter, and a status trigger's kind is added into the
 * low three bits. For that reason HandleInUse masks those bits, while Find needs the full handle.
 * Every change to the data triggers ends in RebuildStartBytes, so StartBytes stays in step with
 * the patterns.
 */
#include "serial/SioTrigger.h"

#include <algorithm>

namespace sio {

bool TSioTriggerTable::HandleInUse(std::uint32_t handle) const {
    // Clearing the low three bits strips a status kind. A status trigger with handle 24 + stLine
    // (26) therefore blocks the candidate 24.
    auto same = [handle](std::uint32_t h) { return (h & ~7u) == handle; };
    return std::any_of(TimerTriggers.begin(), TimerTriggers.end(),
                       [&](const TTimerTrigger& t) { return same(t.Handle); }) ||
           std::any_of(DataTriggers.begin(), DataTriggers.end(),
                       [&](const TDataTrigger& t) { return same(t.Handle); }) ||
           std::any_of(StatusTriggers.begin(), StatusTriggers.end(),
                       [&](const TStatusTrigger& t) { return same(t.Handle); });
}

void TSioTriggerTable::RebuildStartBytes() {
    StartBytes.fill(false);
    for (const auto& t : DataTriggers) {
        // An empty pattern can start nothing. Without this skip, its zero-filled Pattern[0] would
        // mark byte 0.
        if (t.Length == 0) continue;
        for (unsigned b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            // For a case-blind trigger whose stored Pattern[0] is 'A', the byte is upcased before
            // the compare, so both 'a' and 'A' are marked.
            if ((t.IgnoreCase ? SioUpCase(byte) : byte) == t.Pattern[0]) StartBytes[b] = true;
        }
    }
}

std::uint32_t TSioTriggerTable::GetTriggerHandle() {
    // Triggers restored from a save keep their handles while the counter starts again at 1,
    // so a counted handle is skipped when a restored trigger already has it.
    while (NextHandleIndex < TriggerHandleLimit) {
        // With NextHandleIndex at 1 the counter gives 8, then 16, and so on. The index moves on
        // even when a handle is taken.
        const std::uint32_t handle = NextHandleIndex++ * 8;
        if (!HandleInUse(handle)) return handle;
    }
    // Once the counter is spent, the lowest free multiple of 8 from 8 to 4096 is reused. A result
    // of 0 means all of them are held.
    for (std::uint32_t handle = 8; handle <= TriggerHandleLimit; handle += 8)
        if (!HandleInUse(handle)) return handle;
    return 0;
}

std::uint32_t TSioTriggerTable::AddTimer() {
    const std::uint32_t handle = GetTriggerHandle();
    if (handle == 0) return 0;
    TTimerTrigger t;
    t.Handle = handle;
    TimerTriggers.push_back(t);
    return handle;
}

std::uint32_t TSioTriggerTable::AddData(const std::uint8_t* bytes, std::uint32_t length,
                                        bool ignoreCase) {
    const std::uint32_t handle = GetTriggerHandle();
    if (handle == 0) return 0;
    TDataTrigger t;
    t.Handle = handle;
    // Longer patterns are cut to 21 bytes, so bytes must hold at least min(length, 21).
    t.Length = std::min(length, MaxTriggerLen);
    t.IgnoreCase = ignoreCase;
    for (std::uint32_t i = 0; i < t.Length; ++i)
        t.Pattern[i] = ignoreCase ? SioUpCase(bytes[i]) : bytes[i];
    DataTriggers.push_back(t);
    RebuildStartBytes();
    return handle;
}

std::uint32_t TSioTriggerTable::AddStatus(std::uint32_t kind) {
    const std::uint32_t handle = GetTriggerHandle();
    if (handle == 0) return 0;
    TStatusTrigger t;
    // The returned handle carries the kind: base 40 with stOutSent gives 45.
    t.Handle = handle + kind;
    t.Kind = kind;
    StatusTriggers.push_back(t);
    return t.Handle;
}

TTriggerType TSioTriggerTable::Find(std::uint32_t handle, std::size_t& index) const {
    // The avail trigger lives in AvailThreshold, not in a list, so this search never finds it.
    if (handle == 0 || handle == AvailTriggerHandle) return ttNone;
    for (index = 0; index < TimerTriggers.size(); ++index)
        if (TimerTriggers[index].Handle == handle) return ttTimer;
    for (index = 0; index < StatusTriggers.size(); ++index)
        if (StatusTriggers[index].Handle == handle) return ttStatus;
    for (index = 0; index < DataTriggers.size(); ++index)
        if (DataTriggers[index].Handle == handle) return ttData;
    return ttNone;
}

TTriggerCopy TSioTriggerTable::Copy(TTriggerType type, std::size_t index) const {
    TTriggerCopy copy;
    copy.Type = type;
    if (type == ttTimer) copy.Timer = TimerTriggers[index];
    else if (type == ttData) copy.Data = DataTriggers[index];
    else if (type == ttStatus) copy.Status = StatusTriggers[index];
    return copy;
}

void TSioTriggerTable::Erase(TTriggerType type, std::size_t index) {
    // The index is not checked. It must come from a Find of the same type, with no change to the
    // lists since.
    if (type == ttTimer) TimerTriggers.erase(TimerTriggers.begin() + static_cast<std::ptrdiff_t>(index));
    else if (type == ttData) {
        DataTriggers.erase(DataTriggers.begin() + static_cast<std::ptrdiff_t>(index));
        RebuildStartBytes();
    } else if (type == ttStatus)
        StatusTriggers.erase(StatusTriggers.begin() + static_cast<std::ptrdiff_t>(index));
}

TTimerTrigger* TSioTriggerTable::FindTimer(std::uint32_t handle) {
    std::size_t index = 0;
    // The result points into the vector, so adding or erasing triggers of that kind can invalidate
    // it.
    return Find(handle, index) == ttTimer ? &TimerTriggers[index] : nullptr;
}

TStatusTrigger* TSioTriggerTable::FindStatus(std::uint32_t handle) {
    std::size_t index = 0;
    return Find(handle, index) == ttStatus ? &StatusTriggers[index] : nullptr;
}

void TSioTriggerTable::RemoveAll() {
    AvailThreshold = 0;
    TimerTriggers.clear();
    DataTriggers.clear();
    StatusTriggers.clear();
    NextHandleIndex = 1;
    RebuildStartBytes();
}

void TSioTriggerTable::Save(TTriggerSave& save) const {
    save.AvailThreshold = AvailThreshold;
    save.TimerTriggers = TimerTriggers;
    save.DataTriggers = DataTriggers;
    save.StatusTriggers = StatusTriggers;
}

void TSioTriggerTable::Restore(const TTriggerSave& save) {
    AvailThreshold = save.AvailThreshold;
    TimerTriggers = save.TimerTriggers;
    DataTriggers = save.DataTriggers;
    StatusTriggers = save.StatusTriggers;
    // Counters and flags come back exactly as saved. Only StartBytes is recomputed, because it is
    // not part of the save.
    RebuildStartBytes();
}

void TSioTriggerTable::ResetDataTriggers() {
    for (auto& t : DataTriggers) {
        // Only partial matches are dropped; Matched keeps its value.
        t.MatchCounters.fill(0);
        t.InProgress = false;
    }
}

void TSioTriggerTable::ResetStatusHits() {
    for (auto& t : StatusTriggers) t.Hit = false;
}

void ClearSaveBuffers(TTriggerSave& save) { save = TTriggerSave{}; }

}  // namespace sio
