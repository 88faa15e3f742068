#pragma once
// The KV550/M line protocol, its numbers and its wire texts, in one place.
//
// Programming: "D" + the image length + CR, then every image line + CR; the unit answers
// each text with "OK" (accepted) or "ERR" (refused). Report: "U" + CR; the unit answers
// with one report line + CR per acknowledgement "OK" + CR, and "~" ends the report; the
// line that carries the "~" gets one last "OK" + CR. Every text the tool sends ends in a
// single CR, never LF.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/SioMisc.h"

namespace crvu {

// A sent text waits this long for its answer: 54 ticks of 55 ms, 2970 ms.
inline constexpr std::int32_t kAnswerTimeoutTicks = 54;
inline constexpr std::int32_t kAnswerTimeoutMs = kAnswerTimeoutTicks * sio::TickMs;
// A text is sent at most this often: once, and again after each of two time-outs or refusals.
inline constexpr int kSendsPerText = 3;

// The dispatch log of an exchange: recorded in memory from the start, written to this file
// in the working directory when the exchange succeeds or fails.
inline constexpr const char* kDispatchLogName = "SIO.LOG";
inline constexpr std::int32_t kDispatchLogSize = 50000;

inline constexpr char kLineEnd = '\r';
inline constexpr std::string_view kReportRequest = "U\r";
inline constexpr std::string_view kAcknowledgement = "OK\r";

// The answers the port watches for: case ignored, anywhere in the received bytes. The port
// registers them in this order and tells the exchange which one matched.
enum class UnitAnswer { Ok, Err, End };
struct AnswerPattern {
    UnitAnswer answer;
    std::string_view text;
};
inline constexpr std::array<AnswerPattern, 3> kAnswerPatterns{{
    {UnitAnswer::Ok, "OK"},
    {UnitAnswer::Err, "ERR"},
    {UnitAnswer::End, "~"},
}};

// The first text of a programming exchange: "D", the image's length in characters as
// upper-case hexadecimal of at least six digits (more when it needs them), CR.
// 1234 gives "D0004D2\r".
std::string LengthCommand(std::uint64_t imageLength);

}  // namespace crvu
