// TSioBaseDispatcher: line settings, modem lines, line status and flow control.
#include "serial/SioDispatch.h"

#include <algorithm>
#include <cstring>

namespace sio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// ---- Line and modem ----------------------------------------------------------------------

int TSioBaseDispatcher::SetLine(std::uint32_t baud, std::uint32_t parity, std::uint32_t dataBits,
                                std::int32_t stopBits) {
    // The argument checks run before any lock is taken. KeepDataBits itself passes the upper
    // bound, because it means the data bits stay as they are, and a data size below 5 is rejected.
    if (parity > KeepParity || dataBits < 5 || dataBits > KeepDataBits) return ecBadArgument;
    TLineSettings wanted;
    {
        Lock lock(GeneralLock);
        TLineSettings current;
        // Starts from the port's current state, so every field the caller keeps (baud 0 or a Keep*
        // value) carries over unchanged.
        const int r = GetComState(current);
        if (r < 0) return r;
        wanted = current;
        if (baud != 0) wanted.BaudRate = baud;
        if (parity != KeepParity) wanted.Parity = static_cast<std::uint8_t>(parity);
        if (dataBits != KeepDataBits) wanted.ByteSize = static_cast<std::uint8_t>(dataBits);
        if (wanted.ByteSize == 5) wanted.StopBits = 1;  // five data bits go with one and a half
        else if (stopBits != KeepStopBits) wanted.StopBits = stopBits >= 2 ? 2 : 0;
        // If nothing would change, the call returns 0 without draining output or touching the
        // port.
        if (wanted.BaudRate == current.BaudRate && wanted.Parity == current.Parity &&
            wanted.ByteSize == current.ByteSize && wanted.StopBits == current.StopBits)
            return 0;
    }
    // The lock is released before this wait so that writers and handlers can go on while the
    // queued output drains. The new settings are applied only after the bytes already queued have
    // gone out.
    WaitTxSent();
    Lock lock(GeneralLock);
    TLineSettings settings;
    // The state is read again after the wait because other calls may have changed it while the
    // lock was free. Only the four line fields from wanted are laid over it.
    const int r = GetComState(settings);
    if (r < 0) return r;
    settings.BaudRate = wanted.BaudRate;
    settings.Parity = wanted.Parity;
    settings.ByteSize = wanted.ByteSize;
    settings.StopBits = wanted.StopBits;
    return SetCommStateFix(settings);
}

int TSioBaseDispatcher::ChangeBaud(std::uint32_t baud) {
    // The zero baud and the three Keep values leave every other setting as it is, so only the baud
    // rate can change.
    return SetLine(baud, KeepParity, KeepDataBits, KeepStopBits);
}

int TSioBaseDispatcher::GetLine(std::uint32_t& baud, std::uint32_t& parity, std::uint32_t& dataBits,
                                std::uint32_t& stopBits) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    baud = s.BaudRate;
    parity = s.Parity;
    dataBits = s.ByteSize;
    // A stored StopBits of 0 is reported as 1, and any other value as 2. For example, SetLine with
    // stopBits 1 stores 0 and reads back as 1.
    stopBits = s.StopBits == 0 ? 1 : 2;
    return 0;
}

int TSioBaseDispatcher::SetCommStateFix(const TLineSettings& settings) {
    Lock lock(GeneralLock);
    TLineSettings s = settings;
    // Unless flow control owns DTR or RTS, their control fields are forced to the remembered
    // levels. Re-applying the state therefore keeps each line where SetDtr or SetRts last put it.
    if (!DtrByFlowControl_) s.DtrControl = DtrLevel_ ? 1 : 0;
    if (!RtsByFlowControl_) s.RtsControl = RtsLevel_ ? 1 : 0;
    const int r = SetComState(s);
    // The cached baud and settings are updated only when the device accepted the state. WaitTxSent
    // and the state queries fall back on this cache.
    if (r >= 0) {
        CurrentBaud_ = s.BaudRate;
        LineSettings_ = s;
    }
    // The lines are driven again even if SetComState failed. RTS is left alone in RS-485 mode
    // because there RTS is raised around transmission by PutBlock and SendBreak.
    SetDtr(DtrLevel_);
    if (!Rs485Active_.load()) SetRts(RtsLevel_);
    return r;
}

void TSioBaseDispatcher::WaitTxSent() {
    // Polls every 2 ms, at most 5000 times (about 10 s), until the device output queue reports
    // empty. It then sleeps about 18 character times for bytes already taken from the queue.
    for (int polls = 0; polls < 5000 && OutBuffUsed() > 0; ++polls) SioClock().SleepMs(2);
    TLineSettings s;
    std::uint64_t baud;
    {
        Lock lock(GeneralLock);
        // If the device state can't be read, the cached LineSettings_ supplies the character
        // format.
        if (GetComState(s) < 0) s = LineSettings_;
        baud = CurrentBaud_;
    }
    // A zero baud would divide by zero below, so in that case there is no extra wait.
    if (baud == 0) return;
    // Bits per character are the data bits plus 2, plus 1 for parity, plus 1 more when StopBits is
    // nonzero. For 8N1 (StopBits 0) that gives 10.
    const std::uint64_t bits = s.ByteSize + 2u + (s.Parity != 0 ? 1u : 0u) + (s.StopBits != 0 ? 1u : 0u);
    // The time of 18 characters, in units of 100 ns.
    std::uint64_t t = (10000000 / baud) * bits * 18;
    // A wait under 1 ms (10000 units) is doubled. For example, 115200 baud at 8N1 gives 86 × 10 ×
    // 18 = 15480, which is not doubled and rounds up to 2 ms. At 9600 baud it gives 1041 × 180 =
    // 187380, which becomes 19 ms.
    if (t < 10000) t *= 2;
    SioClock().SleepMs(static_cast<std::uint32_t>((t + 9999) / 10000));
}

int TSioBaseDispatcher::SetDtr(bool on) {
    Lock lock(GeneralLock);
    // When flow control drives DTR, this returns 1 without touching the line or the remembered
    // level.
    if (DtrByFlowControl_) return 1;
    const int r = EscapeComFunction(on ? efSetDtr : efClrDtr);
    // The level is remembered even if the escape failed, so SetCommStateFix re-applies it later. A
    // negative escape result is returned as ecBadArgument.
    DtrLevel_ = on;
    return r < 0 ? ecBadArgument : r;
}

int TSioBaseDispatcher::SetRts(bool on) {
    Lock lock(GeneralLock);
    if (RtsByFlowControl_) return 1;
    const int r = EscapeComFunction(on ? efSetRts : efClrRts);
    RtsLevel_ = on;
    return r < 0 ? ecBadArgument : r;
}

int TSioBaseDispatcher::SetModem(bool dtr, bool rts) {
    const int r = SetDtr(dtr);
    // RTS is set only when SetDtr returned exactly 0. A 1 from a flow-controlled DTR is returned
    // as it is, and RTS is left unchanged.
    return r == 0 ? SetRts(rts) : r;
}

int TSioBaseDispatcher::SendBreak(std::int32_t ticks, bool yield) {
    ReleaseHeldOutput();  // what was written before the break goes before it
    const bool rs485 = Rs485Active_.load();
    int r;
    {
        Lock lock(GeneralLock);
        // In RS-485 mode RTS is raised for the break. Afterwards it is dropped only if no output
        // is still queued, in the same way output handles RTS.
        if (rs485) EscapeComFunction(efSetRts);
        r = SetComBreak(true);
    }
    if (r >= 0) DelayTicks(ticks, yield);  // no lock held: handlers may run meanwhile
    Lock lock(GeneralLock);
    // The break is always cleared, even when setting it failed. The result of clearing is ignored,
    // and only a failure to set the break is returned.
    SetComBreak(false);
    if (rs485 && OutBuffUsed() == 0) EscapeComFunction(efClrRts);
    return r < 0 ? r : 0;
}

int TSioBaseDispatcher::SetBreak(bool on) {
    Lock lock(GeneralLock);
    const bool rs485 = Rs485Active_.load();
    // Works like SendBreak but leaves the timing to the caller. RTS goes up with the break and
    // comes down when it ends, if output is empty.
    if (rs485 && on) EscapeComFunction(efSetRts);
    const int r = SetComBreak(on);
    if (rs485 && !on && OutBuffUsed() == 0) EscapeComFunction(efClrRts);
    return r < 0 ? r : 0;
}

std::uint8_t TSioBaseDispatcher::GetModemStatusPrim(std::uint8_t keepMask) {
    Lock lock(GeneralLock);
    // The upper nibble (line levels) is read live from the device. The lower nibble (delta bits)
    // keeps what has built up in ModemStatusBits_. The RingSeen flag is taken and cleared in one
    // atomic step, and it adds the trailing-edge RI bit.
    const std::uint8_t lines = GetComModemLines() & 0xF0;
    ModemStatusBits_ = static_cast<std::uint8_t>(lines | (ModemStatusBits_ & 0x0F));
    if (RingSeen.exchange(false)) ModemStatusBits_ |= msTrailingRi;
    const std::uint8_t result = ModemStatusBits_;
    // The value returned is the one before clearing, and keepMask decides which bits survive.
    // GetModemStatus (0xF0) clears every delta bit. Each Check* call clears only its own bit; for
    // example, 0xFE clears bit 0.
    ModemStatusBits_ &= keepMask;
    return result;
}

std::uint8_t TSioBaseDispatcher::GetModemStatus() { return GetModemStatusPrim(0xF0); }

// The level checks also clear the matching delta bit. A CheckCTS call therefore resets what
// CheckDeltaCTS would report next.
bool TSioBaseDispatcher::CheckCTS() { return (GetModemStatusPrim(0xFE) & msCts) != 0; }
bool TSioBaseDispatcher::CheckDSR() { return (GetModemStatusPrim(0xFD) & msDsr) != 0; }
bool TSioBaseDispatcher::CheckRI() { return (GetModemStatusPrim(0xFB) & msRi) != 0; }
bool TSioBaseDispatcher::CheckDCD() { return (GetModemStatusPrim(0xF7) & msDcd) != 0; }
bool TSioBaseDispatcher::CheckDeltaCTS() { return (GetModemStatusPrim(0xFE) & msDeltaCts) != 0; }
bool TSioBaseDispatcher::CheckDeltaDSR() { return (GetModemStatusPrim(0xFD) & msDeltaDsr) != 0; }
bool TSioBaseDispatcher::CheckDeltaRI() { return (GetModemStatusPrim(0xFB) & msTrailingRi) != 0; }
bool TSioBaseDispatcher::CheckDeltaDCD() { return (GetModemStatusPrim(0xF7) & msDeltaDcd) != 0; }

void TSioBaseDispatcher::MapEventsToMS() {
    Lock lock(GeneralLock);
    const std::uint8_t before = ModemStatusBits_;
    GetModemStatusPrim(0xFF);
    // Each line whose level changed across the live read sets its delta bit four places lower. For
    // example, a before value of 0x10 and an after value of 0x30 give XOR 0x20, which sets 0x02.
    // Nesting GetModemStatusPrim under the same lock works because the mutex is recursive.
    ModemStatusBits_ |= static_cast<std::uint8_t>(((before ^ ModemStatusBits_) & 0xF0) >> 4);
}

int TSioBaseDispatcher::GetLineError() {
    const std::uint32_t flags = LineErrorFlags_.load();
    int error = 0;
    // One code is reported, chosen by priority: overflow 1, overrun 2, parity 3, framing 4, break
    // 9.
    if (flags & leRxOverflow) error = 1;
    else if (flags & leOverrun) error = 2;
    else if (flags & leParity) error = 3;
    else if (flags & leFraming) error = 4;
    else if (flags & leBreak) error = 9;
    // The bits in 0x0F are cleared together, not only the one that was reported.
    if (error != 0) LineErrorFlags_.fetch_and(~0x0Fu);
    return error;
}

// fetch_and returns the previous value, so the break flag is tested and cleared in one atomic
// step.
bool TSioBaseDispatcher::CheckLineBreak() { return (LineErrorFlags_.fetch_and(~leBreak) & leBreak) != 0; }

void TSioBaseDispatcher::RefreshStatus() {
    Lock lock(OutputLock);
    // OutputLock guards DeviceStatus_, which ExtractData also reads under this lock. Error bits
    // are ORed in and build up until GetLineError or CheckLineBreak clears them.
    const int bits = GetComError(DeviceStatus_);
    if (bits > 0) LineErrorFlags_.fetch_or(static_cast<std::uint32_t>(bits) & 0x1F);
}

int TSioBaseDispatcher::SetRS485Mode(bool on) {
    Lock lock(GeneralLock);
    // Enabling fails without device support. Disabling always succeeds.
    if (on && !Rs485Supported()) return ecNotSupported;
    Rs485Active_.store(on);
    // Without automatic RTS toggling the base address is queried. PutBlock refuses to write in
    // this mode while the address is 0.
    if (on && !AutoRtsToggle()) BaseAddress_.store(QueryBaseAddress());
    SetThreadBoost(ThreadBoost.load());  // the writing thread's priority depends on the mode
    return 0;
}

void TSioBaseDispatcher::SetBaseAddress(std::uint16_t address) { BaseAddress_.store(address); }

std::uint16_t TSioBaseDispatcher::GetBaseAddress() const { return BaseAddress_.load(); }

// ---- Flow control ------------------------------------------------------------------------

int TSioBaseDispatcher::HWFlowOptions(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                      std::uint32_t options) {
    // bufferFull must lie between bufferResume and InQueueSize_.
    if (bufferFull < bufferResume || bufferFull > InQueueSize_) return ecBadArgument;
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    // All hardware flow settings are cleared first, so any option the caller leaves out is
    // switched off rather than kept.
    s.OutxCtsFlow = false;
    s.OutxDsrFlow = false;
    s.DtrControl = 0;
    s.RtsControl = 0;
    DtrByFlowControl_ = false;
    RtsByFlowControl_ = false;
    if (options & hfUseDtr) {
        // Control value 2 is the handshake mode, the value HWFlowState and GetFlowOptions test
        // for. Value 1 is steady on and value 0 is off.
        s.DtrControl = 2;
        DtrByFlowControl_ = true;
    } else if (DtrLevel_) {
        s.DtrControl = 1;
    }
    if (options & hfUseRts) {
        s.RtsControl = 2;
        RtsByFlowControl_ = true;
    } else if (RtsLevel_) {
        s.RtsControl = 1;
    }
    // In RS-485 mode with auto toggling, RTS is set to control value 3 whatever hfUseRts says, and
    // it is marked as owned by flow control.
    if (Rs485Active_.load() && AutoRtsToggle()) {
        s.RtsControl = 3;
        RtsByFlowControl_ = true;
    }
    // XoffLim counts the free space left in the input queue. For example, a size of 4096 and
    // bufferFull of 3072 give 1024. XonLim is a fill level.
    s.XoffLim = static_cast<std::uint16_t>(InQueueSize_ - bufferFull);
    s.XonLim = static_cast<std::uint16_t>(bufferResume);
    if (options & hfRequireDsr) s.OutxDsrFlow = true;
    if (options & hfRequireCts) s.OutxCtsFlow = true;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::HWFlowState() {
    Lock lock(GeneralLock);
    TLineSettings s;
    if (GetComState(s) < 0) s = LineSettings_;
    const bool handshake = s.DtrControl == 2 || s.RtsControl == 2;
    // Returns 1 for no flow control and 2 for flow control that is on but not holding. Hold flags
    // are checked only when DTR or RTS handshaking is on.
    if (!s.OutxCtsFlow && !s.OutxDsrFlow && !handshake) return 1;
    if (!handshake) return 2;
    RefreshStatus();
    const std::uint32_t hold = DeviceStatus().HoldFlags;
    // CTS is tested before DSR, so when both hold the result is 4.
    if (s.OutxCtsFlow && (hold & hfCtsHold)) return 4;
    if (s.OutxDsrFlow && (hold & hfDsrHold)) return 3;
    return 2;
}

int TSioBaseDispatcher::SWFlowEnable(std::uint32_t bufferFull, std::uint32_t bufferResume,
                                     std::uint32_t options) {
    if (bufferFull < bufferResume || bufferFull > InQueueSize_) return ecBadArgument;
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    // Only switches things on; options not given stay as they were. SWFlowDisable turns both
    // directions off.
    if (options & sfReceiveFlow) {
        s.InX = true;
        s.XoffLim = static_cast<std::uint16_t>(InQueueSize_ - bufferFull);
        s.XonLim = static_cast<std::uint16_t>(bufferResume);
    }
    if (options & sfTransmitFlow) s.OutX = true;
    if (options & (sfReceiveFlow | sfTransmitFlow)) {
        // These are the standard XON and XOFF characters (DC1 and DC3). They overwrite any custom
        // pair, so SWFlowChars must come after this call.
        s.XonChar = 17;
        s.XoffChar = 19;
    }
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::SWFlowDisable() {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    s.OutX = false;
    s.InX = false;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::SWFlowState() {
    Lock lock(GeneralLock);
    TLineSettings s;
    if (GetComState(s) < 0) s = LineSettings_;
    // Returns 1 for off, 2 for on with no hold, 6 for XOFF received, 7 for XOFF sent, and 8 for
    // both.
    if (!s.OutX && !s.InX) return 1;
    RefreshStatus();
    const std::uint32_t hold = DeviceStatus().HoldFlags;
    const bool received = (hold & hfXoffHold) != 0;
    const bool sent = (hold & hfXoffSent) != 0;
    if (received && sent) return 8;
    if (received) return 6;
    if (sent) return 7;
    return 2;
}

int TSioBaseDispatcher::SWFlowChars(std::uint8_t xon, std::uint8_t xoff) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    s.XonChar = xon;
    s.XoffChar = xoff;
    return SetCommStateFix(s);
}

int TSioBaseDispatcher::GetFlowOptions(std::uint32_t& hwOptions, std::uint32_t& swOptions,
                                       std::uint8_t& xon, std::uint8_t& xoff) {
    Lock lock(GeneralLock);
    TLineSettings s;
    const int r = GetComState(s);
    if (r < 0) return r;
    // Only control value 2 counts as a handshake here. The RS-485 auto-toggle value 3 is not
    // reported as hfUseRts.
    hwOptions = (s.DtrControl == 2 ? hfUseDtr : 0) | (s.RtsControl == 2 ? hfUseRts : 0) |
                (s.OutxDsrFlow ? hfRequireDsr : 0) | (s.OutxCtsFlow ? hfRequireCts : 0);
    swOptions = (s.OutX ? sfTransmitFlow : 0) | (s.InX ? sfReceiveFlow : 0);
    xon = s.XonChar;
    xoff = s.XoffChar;
    return 0;
}

void TSioBaseDispatcher::OptionsOn(std::uint32_t bits) { OptionWord_.fetch_or(bits); }

void TSioBaseDispatcher::OptionsOff(std::uint32_t bits) { OptionWord_.fetch_and(~bits); }

bool TSioBaseDispatcher::OptionsAreOn(std::uint32_t bits) const {
    // True only when every requested bit is set. A bits value of 0 always gives true.
    return (OptionWord_.load() & bits) == bits;
}

int TSioBaseDispatcher::SetDataPointer(void* pointer, std::uint32_t index) {
    // Indices 1 to 3 map to slots 0 to 2. The pointer is only stored, never dereferenced.
    if (index < 1 || index > 3) return ecBadArgument;
    Lock lock(GeneralLock);
    DataPointers_[index - 1] = pointer;
    return 0;
}

int TSioBaseDispatcher::GetDataPointer(void*& pointer, std::uint32_t index) const {
    if (index < 1 || index > 3) return ecBadArgument;
    Lock lock(GeneralLock);
    pointer = DataPointers_[index - 1];
    return 0;
}

}  // namespace sio
