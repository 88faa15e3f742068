/*
 * Turns negative error codes into message texts and exceptions, and exceptions back into codes.
 * Texts come from a binary search of a table ordered by absolute code, with the system's error
 * description as fallback, both cut to SioMaxTextLength. CheckException first looks for the code's
 * own class in per-range tables of raisers, indexed by distance from each range's first code.
 * Codes without their own class raise EInOutError or EOutOfMemory for -2 to -162, and a generic
 * ESioException otherwise. XlatException maps a caught exception back to its code; nothing here
 * keeps state.
 */
#include "serial/SioExcept.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "serial/SioStrMap.h"

namespace sio {

namespace {

std::uint32_t AbsCode(std::int32_t code) {
    // Widened first so that the most negative code has an absolute value too.
    const std::int64_t wide = code;
    // For example, INT32_MIN comes out as 2147483648, which fits the unsigned result.
    return static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
}

// The system's own text for an error number, or empty when the system has none.
std::string SystemErrorText(std::uint32_t number) {
    // Numbers above INT32_MAX cannot be passed as an int, so they have no text. Control characters
    // become blanks and runs of blanks collapse, so a text ending in two newlines ends in one
    // blank.
    if (number > 0x7FFFFFFFu) return {};
    const char* text = strerrordesc_np(static_cast<int>(number));  // null for unknown numbers
    if (text == nullptr) return {};
    std::string cleaned;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = static_cast<unsigned char>(*p) < 32 ? ' ' : *p;
        if (c == ' ' && !cleaned.empty() && cleaned.back() == ' ') continue;
        cleaned.push_back(c);
    }
    if (cleaned.size() > SioMaxTextLength) cleaned.resize(SioMaxTextLength);
    return cleaned;
}

using Raiser = void (*)(std::int32_t);

template <class E>
[[noreturn]] void Raise(std::int32_t code) {
    // The flag is always false here; a raiser never returns.
    throw E(code, false);
}

// Each table holds one raiser per code, counting down from the range's first code; a null entry
// leaves that code to the fallback.
constexpr Raiser GeneralRaisers[] = {  // -1002 .. -1009
    Raise<EBadArgument>,    Raise<EGotQuitMsg>,       Raise<EBufferTooBig>,
    Raise<EPortNotAssigned>, Raise<EInternal>,        Raise<EModemNotAssigned>,
    Raise<EPhonebookNotAssigned>, Raise<ECannotUseWithWinSock>};
constexpr Raiser OpenRaisers[] = {  // -2001 .. -2012
    Raise<EBadId>,      Raise<EBaudRate>,    Raise<EByteSize>,       Raise<EDefault>,
    Raise<EHardware>,   Raise<EMemory>,      Raise<ECommNotOpen>,    Raise<EAlreadyOpen>,
    Raise<ENoHandles>,  Raise<ENoTimers>,    Raise<ENoPortSelected>, Raise<ENotOpenedByTapi>};
constexpr Raiser SerialRaisers[] = {  // -3001 .. -3010; -3002 takes the fallback
    Raise<ENullApi>,         nullptr,                     Raise<ERegisterHandlerFailed>,
    Raise<EPutBlockFail>,    Raise<EGetBlockFail>,        Raise<EOutputBufferTooSmall>,
    Raise<EBufferIsEmpty>,   Raise<ETracingNotEnabled>,   Raise<ELoggingNotEnabled>,
    Raise<EBaseAddressNotSet>};
constexpr Raiser ModemRaisers[] = {  // -4001 .. -4008
    Raise<EModemNotStarted>,      Raise<EModemBusy>,           Raise<EModemNotDialing>,
    Raise<EModemNotResponding>,   Raise<EModemRejectedCommand>, Raise<EModemStatusMismatch>,
    Raise<EAlreadyDialing>,       Raise<ENotDialing>};
constexpr Raiser TriggerRaisers[] = {  // -5001 .. -5003
    Raise<ENoMoreTriggers>, Raise<ETriggerTooLong>, Raise<EBadTriggerHandle>};
constexpr Raiser IniRaisers[] = {  // -7001 .. -7014; -7009 takes the fallback
    Raise<EKeyTooLong>,   Raise<EDataTooLarge>,  Raise<EInternal>,      Raise<EIniWrite>,
    Raise<EIniRead>,      Raise<EInternal>,      Raise<ERecordExists>,  Raise<ERecordNotFound>,
    nullptr,              Raise<EDatabaseFull>,  Raise<EDatabaseEmpty>, Raise<EInternal>,
    Raise<EBadFieldList>, Raise<EBadFieldForIndex>};

template <std::size_t N>
Raiser FromRange(const Raiser (&table)[N], std::int32_t first, std::int32_t code) {
    // With first at -2001, code -2003 gives index 2, which is EByteSize. Codes above first give a
    // negative index, and codes past the end fall outside the table; both yield null.
    const std::int64_t index = static_cast<std::int64_t>(first) - code;  // codes count downwards
    return index >= 0 && index < static_cast<std::int64_t>(N) ? table[index] : nullptr;
}

bool IsFaxCodeWithClass(std::int32_t c) {
    return (c <= -8001 && c >= -8005) || c == -8053 || (c <= -8060 && c >= -8070);
}

bool IsTapiCodeWithClass(std::int32_t c) {
    return (c <= -13801 && c >= -13803) || (c <= -13805 && c >= -13848) ||
           (c <= -13850 && c >= -13886) || (c <= -13928 && c >= -13932) || c == -13935 ||
           c == -13936 || c == -13942;
}

// The class of its own that a code raises, or null for the fallback.
Raiser RaiserFor(std::int32_t code) {
    if (Raiser r = FromRange(GeneralRaisers, -1002, code)) return r;
    if (Raiser r = FromRange(OpenRaisers, -2001, code)) return r;
    if (Raiser r = FromRange(SerialRaisers, -3001, code)) return r;
    if (Raiser r = FromRange(ModemRaisers, -4001, code)) return r;
    if (Raiser r = FromRange(TriggerRaisers, -5001, code)) return r;
    // The ranges do not overlap, so at most one lookup can return a raiser.
    if (code == -6006 || code == -6008 || code == -6009) return Raise<EProtocol>;
    if (Raiser r = FromRange(IniRaisers, -7001, code)) return r;
    if (IsFaxCodeWithClass(code)) return Raise<EFax>;
    if (IsTapiCodeWithClass(code)) return Raise<ETapi>;
    if (code == -13980) return Raise<ERasLoadFail>;
    return nullptr;
}

}  // namespace

// The message uses the absolute code while ErrorCode keeps its sign, so -5002 and 5002 share a
// text.
ESioException::ESioException(std::int32_t code, bool /*flag*/)
    : Exception(SioLoadStr(static_cast<std::int32_t>(AbsCode(code)))), ErrorCode_(code) {}

ESioException::ESioException(std::string message) : Exception(std::move(message)), ErrorCode_(0) {}

std::int32_t ESioException::MapCodeToStringID(std::int32_t code) {
    return static_cast<std::int32_t>(AbsCode(code));
}

std::string MessageNumberToString(std::int32_t code) {
    // Assumes the table is sorted ascending by absolute code.
    const std::uint32_t wanted = AbsCode(code);
    std::int64_t low = 0;
    std::int64_t high = static_cast<std::int64_t>(SioMessageNumberLookupSize) - 1;
    while (low <= high) {
        // The middle, with a half rounded to the even neighbour.
        std::int64_t mid = (low + high) / 2;
        // When low + high is odd and the lower middle is odd, the upper middle is taken: low 0 and
        // high 3 give 2. The result never passes high, since an odd sum means high lies above the
        // lower middle.
        if (((low + high) & 1) != 0 && (mid & 1) != 0) ++mid;
        const std::uint32_t entry = AbsCode(SioMessageNumberLookup[mid].Code);
        if (entry == wanted) return SioMessageNumberLookup[mid].Text;
        if (wanted < entry) high = mid - 1;
        else low = mid + 1;
    }
    return {};
}

std::string SioLoadStr(std::int32_t code) {
    std::string text = MessageNumberToString(code);
    // The table text takes precedence; the system text is looked up only when the table has none.
    if (text.empty()) text = SystemErrorText(AbsCode(code));
    if (text.size() > SioMaxTextLength) text.resize(SioMaxTextLength);
    return text;
}

std::string ErrorMsg(std::int32_t code) { return SioLoadStr(code); }

char* SioLoadZ(char* buffer, std::int32_t code) {
    const std::string text = SioLoadStr(code);
    // Copies the terminating zero too, so the buffer needs SioMaxTextLength + 1 bytes.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

std::int32_t CheckException(bool componentLoading, std::int32_t code) {
    // While the component is loading, negative codes come back unchanged too.
    if (code >= 0 || componentLoading) return code;
    if (Raiser raise = RaiserFor(code)) raise(code);
    // A code from -2 to -162 without its own class becomes an input/output error carrying the
    // positive number, except -8, which becomes EOutOfMemory. Any other code gets a generic
    // exception with ErrorCode 0.
    if (code <= -2 && code >= -162) {
        if (code == ecOutOfMemory) throw EOutOfMemory(SioLoadStr(-code));
        throw EInOutError(SioLoadStr(-code), -code);
    }
    throw ESioException(std::string("Sio exception"));
}

std::int32_t XlatException(const std::exception& e) {
    // ESioException and its subclasses give their stored code; an EInOutError's positive number is
    // negated back, so 5 becomes -5.
    if (auto* sio = dynamic_cast<const ESioException*>(&e)) return sio->ErrorCode();
    if (auto* io = dynamic_cast<const EInOutError*>(&e)) return -io->ErrorCode();
    if (dynamic_cast<const EOutOfMemory*>(&e) != nullptr ||
        dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return ecOutOfMemory;
    return -9999;
}

std::int32_t XlatException(std::exception_ptr e) {
    try {
        // A null pointer and exceptions not derived from std::exception both give -9999.
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return XlatException(ex);
    } catch (...) {
    }
    return -9999;
}

}  // namespace sio
