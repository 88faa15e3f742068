#pragma once
// Error codes of the serial engine, their message texts and the exceptions they raise.
// Every failure is a negative code; CheckException turns one into the exception class
// that belongs to it. The lookups keep no state and may run on any thread.
#include <cstdint>
#include <exception>
#include <string>

namespace sio {

// ---- Error codes ---------------------------------------------------------------------
inline constexpr std::int32_t ecOK = 0;

// Operating-system and runtime input/output errors (the device layer passes system errors up negated).
inline constexpr std::int32_t ecFileNotFound = -2;
inline constexpr std::int32_t ecPathNotFound = -3;
inline constexpr std::int32_t ecTooManyFiles = -4;
inline constexpr std::int32_t ecAccessDenied = -5;
inline constexpr std::int32_t ecInvalidHandle = -6;
inline constexpr std::int32_t ecOutOfMemory = -8;
inline constexpr std::int32_t ecInvalidDrive = -15;
inline constexpr std::int32_t ecNoMoreFiles = -18;
inline constexpr std::int32_t ecDiskRead = -100;
inline constexpr std::int32_t ecDiskFull = -101;
inline constexpr std::int32_t ecNotAssigned = -102;
inline constexpr std::int32_t ecNotOpen = -103;
inline constexpr std::int32_t ecNotOpenInput = -104;
inline constexpr std::int32_t ecNotOpenOutput = -105;
inline constexpr std::int32_t ecWriteProtected = -150;
inline constexpr std::int32_t ecUnknownUnit = -151;
inline constexpr std::int32_t ecDriveNotReady = -152;
inline constexpr std::int32_t ecUnknownCommand = -153;
inline constexpr std::int32_t ecCrcError = -154;
inline constexpr std::int32_t ecBadStructLen = -155;
inline constexpr std::int32_t ecSeekError = -156;
inline constexpr std::int32_t ecUnknownMedia = -157;
inline constexpr std::int32_t ecSectorNotFound = -158;
inline constexpr std::int32_t ecOutOfPaper = -159;
inline constexpr std::int32_t ecDeviceWrite = -160;
inline constexpr std::int32_t ecDeviceRead = -161;
inline constexpr std::int32_t ecHardwareFailure = -162;

// General.
inline constexpr std::int32_t ecBadHandle = -1001;
inline constexpr std::int32_t ecBadArgument = -1002;
inline constexpr std::int32_t ecGotQuitMsg = -1003;
inline constexpr std::int32_t ecBufferTooBig = -1004;
inline constexpr std::int32_t ecPortNotAssigned = -1005;
inline constexpr std::int32_t ecInternal = -1006;
inline constexpr std::int32_t ecModemNotAssigned = -1007;
inline constexpr std::int32_t ecPhonebookNotAssigned = -1008;
inline constexpr std::int32_t ecCannotUseWithWinSock = -1009;

// Opening the port.
inline constexpr std::int32_t ecBadId = -2001;
inline constexpr std::int32_t ecBaudRate = -2002;
inline constexpr std::int32_t ecByteSize = -2003;
inline constexpr std::int32_t ecDefault = -2004;
inline constexpr std::int32_t ecHardware = -2005;
inline constexpr std::int32_t ecMemory = -2006;
inline constexpr std::int32_t ecCommNotOpen = -2007;
inline constexpr std::int32_t ecAlreadyOpen = -2008;
inline constexpr std::int32_t ecNoHandles = -2009;
inline constexpr std::int32_t ecNoTimers = -2010;
inline constexpr std::int32_t ecNoPortSelected = -2011;
inline constexpr std::int32_t ecNotOpenedByTapi = -2012;

// Device layer and buffers.
inline constexpr std::int32_t ecNullApi = -3001;
inline constexpr std::int32_t ecNotSupported = -3002;
inline constexpr std::int32_t ecRegisterHandlerFailed = -3003;
inline constexpr std::int32_t ecPutBlockFail = -3004;
inline constexpr std::int32_t ecGetBlockFail = -3005;
inline constexpr std::int32_t ecOutputBufferTooSmall = -3006;
inline constexpr std::int32_t ecBufferIsEmpty = -3007;
inline constexpr std::int32_t ecTracingNotEnabled = -3008;
inline constexpr std::int32_t ecLoggingNotEnabled = -3009;
inline constexpr std::int32_t ecBaseAddressNotSet = -3010;

// Triggers.
inline constexpr std::int32_t ecNoMoreTriggers = -5001;
inline constexpr std::int32_t ecTriggerTooLong = -5002;
inline constexpr std::int32_t ecBadTriggerHandle = -5003;

// The one protocol code whose text this system knows.
inline constexpr std::int32_t ecFatalTimeout = -6006;

// ---- Exceptions ----------------------------------------------------------------------

// The base of every exception here: it holds the message text.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message_(std::move(message)) {}
    const char* what() const noexcept override { return Message_.c_str(); }
    const std::string& Message() const noexcept { return Message_; }

private:
    std::string Message_;
};

// Stand-in for the runtime's input/output exception; ErrorCode is the positive error number.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, std::int32_t errorCode)
        : Exception(std::move(message)), ErrorCode_(errorCode) {}
    std::int32_t ErrorCode() const noexcept { return ErrorCode_; }

private:
    std::int32_t ErrorCode_;
};

// Stand-in for the runtime's out-of-memory exception.
class EOutOfMemory : public Exception {
public:
    using Exception::Exception;
};

class ESioException : public Exception {
public:
    // ErrorCode is the code as given (sign kept); the message is the text of |code|.
    // The flag exists for callers that pass one; it changes nothing.
    ESioException(std::int32_t code, bool flag);
    // ErrorCode 0; the message as given.
    explicit ESioException(std::string message);

    std::int32_t ErrorCode() const noexcept { return ErrorCode_; }
    static std::int32_t MapCodeToStringID(std::int32_t code);

private:
    std::int32_t ErrorCode_;
};

#define SIO_DECLARE_EXCEPTION(Name, Base) \
    class Name : public Base {            \
    public:                               \
        using Base::Base;                 \
    };

// Families.
SIO_DECLARE_EXCEPTION(EGeneral, ESioException)
SIO_DECLARE_EXCEPTION(EOpenComm, ESioException)
SIO_DECLARE_EXCEPTION(ESerialIO, ESioException)
SIO_DECLARE_EXCEPTION(EModem, ESioException)
SIO_DECLARE_EXCEPTION(ETrigger, ESioException)
SIO_DECLARE_EXCEPTION(EPacket, ESioException)
SIO_DECLARE_EXCEPTION(EProtocol, ESioException)
SIO_DECLARE_EXCEPTION(EINI, ESioException)
SIO_DECLARE_EXCEPTION(EFax, ESioException)
SIO_DECLARE_EXCEPTION(ETapi, ESioException)
SIO_DECLARE_EXCEPTION(ERas, ESioException)
SIO_DECLARE_EXCEPTION(ESioTerminal, ESioException)
SIO_DECLARE_EXCEPTION(EXML, ESioException)
SIO_DECLARE_EXCEPTION(EStateMachine, ESioException)

// General.
SIO_DECLARE_EXCEPTION(EBadArgument, EGeneral)
SIO_DECLARE_EXCEPTION(EGotQuitMsg, EGeneral)
SIO_DECLARE_EXCEPTION(EBufferTooBig, EGeneral)
SIO_DECLARE_EXCEPTION(EPortNotAssigned, EGeneral)
SIO_DECLARE_EXCEPTION(EInternal, EGeneral)
SIO_DECLARE_EXCEPTION(EModemNotAssigned, EGeneral)
SIO_DECLARE_EXCEPTION(EPhonebookNotAssigned, EGeneral)
SIO_DECLARE_EXCEPTION(ECannotUseWithWinSock, EGeneral)

// Opening the port.
SIO_DECLARE_EXCEPTION(EBadId, EOpenComm)
SIO_DECLARE_EXCEPTION(EBaudRate, EOpenComm)
SIO_DECLARE_EXCEPTION(EByteSize, EOpenComm)
SIO_DECLARE_EXCEPTION(EDefault, EOpenComm)
SIO_DECLARE_EXCEPTION(EHardware, EOpenComm)
SIO_DECLARE_EXCEPTION(EMemory, EOpenComm)
SIO_DECLARE_EXCEPTION(ECommNotOpen, EOpenComm)
SIO_DECLARE_EXCEPTION(EAlreadyOpen, EOpenComm)
SIO_DECLARE_EXCEPTION(ENoHandles, EOpenComm)
SIO_DECLARE_EXCEPTION(ENoTimers, EOpenComm)
SIO_DECLARE_EXCEPTION(ENoPortSelected, EOpenComm)
SIO_DECLARE_EXCEPTION(ENotOpenedByTapi, EOpenComm)

// Device layer and buffers.
SIO_DECLARE_EXCEPTION(ENullApi, ESerialIO)
SIO_DECLARE_EXCEPTION(ERegisterHandlerFailed, ESerialIO)
SIO_DECLARE_EXCEPTION(EPutBlockFail, ESerialIO)
SIO_DECLARE_EXCEPTION(EGetBlockFail, ESerialIO)
SIO_DECLARE_EXCEPTION(EOutputBufferTooSmall, ESerialIO)
SIO_DECLARE_EXCEPTION(EBufferIsEmpty, ESerialIO)
SIO_DECLARE_EXCEPTION(ETracingNotEnabled, ESerialIO)
SIO_DECLARE_EXCEPTION(ELoggingNotEnabled, ESerialIO)
SIO_DECLARE_EXCEPTION(EBaseAddressNotSet, ESerialIO)

// Triggers.
SIO_DECLARE_EXCEPTION(ENoMoreTriggers, ETrigger)
SIO_DECLARE_EXCEPTION(ETriggerTooLong, ETrigger)
SIO_DECLARE_EXCEPTION(EBadTriggerHandle, ETrigger)

// Families that this system never produces; named here so that their codes raise the right family.
SIO_DECLARE_EXCEPTION(EModemNotStarted, EModem)
SIO_DECLARE_EXCEPTION(EModemBusy, EModem)
SIO_DECLARE_EXCEPTION(EModemNotDialing, EModem)
SIO_DECLARE_EXCEPTION(EModemNotResponding, EModem)
SIO_DECLARE_EXCEPTION(EModemRejectedCommand, EModem)
SIO_DECLARE_EXCEPTION(EModemStatusMismatch, EModem)
SIO_DECLARE_EXCEPTION(EAlreadyDialing, EModem)
SIO_DECLARE_EXCEPTION(ENotDialing, EModem)
SIO_DECLARE_EXCEPTION(EDeviceNotSelected, EModem)
SIO_DECLARE_EXCEPTION(EModemDetectedBusy, EModem)
SIO_DECLARE_EXCEPTION(ENoDialtone, EModem)
SIO_DECLARE_EXCEPTION(ENoCarrier, EModem)
SIO_DECLARE_EXCEPTION(ENoAnswer, EModem)
SIO_DECLARE_EXCEPTION(EInvalidProperty, EPacket)
SIO_DECLARE_EXCEPTION(EStringSizeError, EPacket)
SIO_DECLARE_EXCEPTION(ETimeout, EProtocol)
SIO_DECLARE_EXCEPTION(ETooManyErrors, EProtocol)
SIO_DECLARE_EXCEPTION(ESequenceError, EProtocol)
SIO_DECLARE_EXCEPTION(EKeyTooLong, EINI)
SIO_DECLARE_EXCEPTION(EDataTooLarge, EINI)
SIO_DECLARE_EXCEPTION(EIniWrite, EINI)
SIO_DECLARE_EXCEPTION(EIniRead, EINI)
SIO_DECLARE_EXCEPTION(ERecordExists, EINI)
SIO_DECLARE_EXCEPTION(ERecordNotFound, EINI)
SIO_DECLARE_EXCEPTION(EDatabaseFull, EINI)
SIO_DECLARE_EXCEPTION(EDatabaseEmpty, EINI)
SIO_DECLARE_EXCEPTION(EBadFieldList, EINI)
SIO_DECLARE_EXCEPTION(EBadFieldForIndex, EINI)
SIO_DECLARE_EXCEPTION(ERasLoadFail, ERas)
SIO_DECLARE_EXCEPTION(ESioTermRangeError, ESioTerminal)
SIO_DECLARE_EXCEPTION(ESioTermInvalidParameter, ESioTerminal)
SIO_DECLARE_EXCEPTION(ESioTermTooLarge, ESioTerminal)

#undef SIO_DECLARE_EXCEPTION

class ESioStreamError : public EXML {
public:
    ESioStreamError(std::int32_t code, bool flag, std::int64_t filePosition = 0)
        : EXML(code, flag), FilePosition(filePosition) {}
    ESioStreamError(std::string message, std::int64_t filePosition = 0)
        : EXML(std::move(message)), FilePosition(filePosition) {}
    std::int64_t FilePosition;
};

class ESioFilterError : public ESioStreamError {
public:
    ESioFilterError(std::string message, std::string reason, std::int64_t filePosition,
                    std::int32_t line, std::int32_t linePosition)
        : ESioStreamError(std::move(message), filePosition), Reason(std::move(reason)),
          Line(line), LinePosition(linePosition) {}
    std::string Reason;
    std::int32_t Line;
    std::int32_t LinePosition;
};

class ESioParserError : public ESioFilterError {
public:
    using ESioFilterError::ESioFilterError;
};

// Beside the tree: errors of the pager and phone layers, each with its own code and message.
class ESioPagerException : public Exception {
public:
    ESioPagerException(std::int32_t code, std::string message)
        : Exception(std::move(message)), ErrorCode(code) {}
    std::int32_t ErrorCode;
};

class ESioGSMPhoneException : public Exception {
public:
    ESioGSMPhoneException(std::int32_t code, std::string message)
        : Exception(std::move(message)), ErrorCode(code) {}
    std::int32_t ErrorCode;
};

// ---- Lookups and mapping ---------------------------------------------------------------

// Longest text SioLoadStr returns; SioLoadZ writes at most this plus a terminating zero.
inline constexpr std::size_t SioMaxTextLength = 255;

// The table text of |code|, or empty. Codes are taken as 32-bit so that no large value
// aliases a smaller one.
std::string MessageNumberToString(std::int32_t code);
// The table text, else the system's text for error number |code| (control characters turned
// to blanks, runs of blanks merged), else empty; at most 255 characters.
std::string SioLoadStr(std::int32_t code);
std::string ErrorMsg(std::int32_t code);
// SioLoadStr into a caller's buffer of at least 256 bytes; returns the buffer.
char* SioLoadZ(char* buffer, std::int32_t code);

// Raises the exception that belongs to a negative code, unless the owning component is
// being loaded; returns 0 and positive codes (and every code while loading) unchanged.
std::int32_t CheckException(bool componentLoading, std::int32_t code);

// The error code an exception stands for; -9999 for anything outside these classes.
std::int32_t XlatException(const std::exception& e);
std::int32_t XlatException(std::exception_ptr e);

}  // namespace sio
