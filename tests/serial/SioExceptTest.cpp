/*
 * Checks the error-code layer: how CheckException turns a status code into a thrown exception with
 * its class, message and codes, how XlatException turns an exception back into a code, and how the
 * message table and its string loaders answer lookups. RaiseFor calls CheckException, catches what
 * it throws and records the result so that table-driven tests can compare all four fields at once.
 * CleanSystemText rebuilds the system's error text in the form the code under test is expected to
 * give, so the expected messages for system errors do not depend on the platform's exact wording.
 * The remaining tests cover codes outside the main families, the pass-through cases, family
 * membership through catch-by-base, and the ordering of the table.
 */
#include "serial/SioExcept.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "serial/SioStrMap.h"

namespace sio {
namespace {

// What CheckException raised for a code: the exact class, the message and the two numbers.
struct Raised {
    // Set from typeid of the caught reference. It stays null when CheckException returned without
    // throwing, and the tests check for that before dereferencing it.
    const std::type_info* Type = nullptr;
    std::string Message;
    std::int32_t ErrorCode = 0;   // ESioException::ErrorCode or EInOutError::ErrorCode
    std::int32_t Translated = 0;  // XlatException of the object
};

// The catch clauses are tried in order, so an object matched by an earlier clause never reaches a
// later one. A plain Exception carries no ErrorCode, so 0 is recorded for it.
Raised RaiseFor(std::int32_t code) {
    try {
        CheckException(false, code);
    } catch (const ESioException& e) {
        return {&typeid(e), e.Message(), e.ErrorCode(), XlatException(e)};
    } catch (const EInOutError& e) {
        return {&typeid(e), e.Message(), e.ErrorCode(), XlatException(e)};
    } catch (const Exception& e) {
        return {&typeid(e), e.Message(), 0, XlatException(e)};
    }
    return {};
}

// The system's text for an error number, cleaned the way the engine cleans it.
std::string CleanSystemText(int number) {
    std::string out;
    for (const char* p = strerrordesc_np(number); p && *p; ++p) {
        const char c = static_cast<unsigned char>(*p) < 32 ? ' ' : *p;
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

struct CheckCase {
    std::int32_t Code;
    const std::type_info* Type;
    std::string Message;
    std::int32_t ErrorCode;
    std::int32_t Translated;
};

// Each row holds the code, the expected class, the message, ErrorCode and the translated code. For
// system errors such as -5, ErrorCode is the positive number while XlatException gives back the
// negative code. The out-of-memory case has ErrorCode 0 but still translates to -8. Every row in
// the fallback group gets the plain class, the text "Sio exception" and 0 for both codes.
TEST(CheckException, RaisesTheClassMessageAndCodesOfEachRange) {
    const CheckCase cases[] = {
        {-2001, &typeid(EBadId), "ie_BadId - Specified comport doesn't exist", -2001, -2001},
        {-2008, &typeid(EAlreadyOpen), "ie_Open - device already open", -2008, -2008},
        {-1002, &typeid(EBadArgument), "Bad argument passed to function", -1002, -1002},
        {-3006, &typeid(EOutputBufferTooSmall), "Output buffer too small for block", -3006, -3006},
        {-5003, &typeid(EBadTriggerHandle), "Bad trigger handle", -5003, -5003},
        {-5, &typeid(EInOutError), "File access denied", 5, -5},
        {-162, &typeid(EInOutError), "General failure", 162, -162},
        {-8, &typeid(EOutOfMemory), "Insufficient memory", 0, -8},
        // Codes with a text of their own that still take the fallback.
        {-1001, &typeid(ESioException), "Sio exception", 0, 0},
        {-3002, &typeid(ESioException), "Sio exception", 0, 0},
        {-1, &typeid(ESioException), "Sio exception", 0, 0},
        {-163, &typeid(ESioException), "Sio exception", 0, 0},
        {-20000, &typeid(ESioException), "Sio exception", 0, 0},
        // The protocol family raises itself, not its subclasses.
        {-6006, &typeid(EProtocol), "Fatal time out", -6006, -6006},
        {-87, &typeid(EInOutError), CleanSystemText(87), 87, -87},
    };
    for (const auto& c : cases) {
        // Labels any failure inside the loop with the code of the row being checked.
        SCOPED_TRACE(c.Code);
        const Raised r = RaiseFor(c.Code);
        ASSERT_NE(r.Type, nullptr);
        EXPECT_EQ(*r.Type, *c.Type) << r.Type->name();
        EXPECT_EQ(r.Message, c.Message);
        EXPECT_EQ(r.ErrorCode, c.ErrorCode);
        EXPECT_EQ(r.Translated, c.Translated);
    }
    // Guards the -87 row against passing only because both sides are empty.
    EXPECT_FALSE(CleanSystemText(87).empty());
}

TEST(CheckException, FamiliesOfCodesThisSystemNeverProduces) {
    const std::pair<std::int32_t, const std::type_info*> cases[] = {
        {-4001, &typeid(EModemNotStarted)}, {-4008, &typeid(ENotDialing)},
        {-7003, &typeid(EInternal)},        {-7006, &typeid(EInternal)},
        {-7012, &typeid(EInternal)},        {-7014, &typeid(EBadFieldForIndex)},
        {-8053, &typeid(EFax)},             {-13801, &typeid(ETapi)},
        {-13980, &typeid(ERasLoadFail)},    {-7009, &typeid(ESioException)},
        {-13804, &typeid(ESioException)},   {-4009, &typeid(ESioException)},
    };
    for (const auto& [code, type] : cases) {
        SCOPED_TRACE(code);
        const Raised r = RaiseFor(code);
        ASSERT_NE(r.Type, nullptr);
        EXPECT_EQ(*r.Type, *type) << r.Type->name();
        EXPECT_EQ(r.Translated, *type == typeid(ESioException) ? 0 : code);
    }
}

// A code of 0 or above is returned unchanged. When the first argument is true, every code comes
// back unchanged as well, including the failing ones, and nothing is thrown.
TEST(CheckException, LeavesSuccessAndEveryCodeWhileLoadingAlone) {
    EXPECT_EQ(CheckException(false, 0), 0);
    EXPECT_EQ(CheckException(false, 42), 42);
    for (std::int32_t code : {-2001, -5, -8, -1001, -20000})
        EXPECT_EQ(CheckException(true, code), code);
}

// EXPECT_THROW catches by the named type, so each check passes only if the thrown leaf class
// derives from the family named.
TEST(CheckException, LeafClassesBelongToTheirFamilies) {
    EXPECT_THROW(CheckException(false, -2011), EOpenComm);
    EXPECT_THROW(CheckException(false, -3004), ESerialIO);
    EXPECT_THROW(CheckException(false, -5002), ETrigger);
    EXPECT_THROW(CheckException(false, -1006), EGeneral);
    EXPECT_THROW(CheckException(false, -2007), ESioException);
}

// Exceptions from outside this layer give -9999, and std::bad_alloc gives -8. The exception_ptr
// overload handles a thrown int and a wrapped EBadId in the same way.
TEST(XlatException, OtherExceptionsGiveMinus9999) {
    EXPECT_EQ(XlatException(std::runtime_error("x")), -9999);
    EXPECT_EQ(XlatException(Exception("plain")), -9999);
    EXPECT_EQ(XlatException(std::bad_alloc()), -8);
    EXPECT_EQ(XlatException(std::make_exception_ptr(42)), -9999);
    EXPECT_EQ(XlatException(std::make_exception_ptr(EBadId(-2001, false))), -2001);
}

// Strictly increasing absolute codes rule out duplicates, including a code that appears once with
// each sign.
TEST(MessageTable, IsSortedByAbsoluteCodeWithoutDuplicates) {
    ASSERT_GT(SioMessageNumberLookupSize, 1u);
    for (std::size_t i = 1; i < SioMessageNumberLookupSize; ++i)
        EXPECT_LT(std::abs(SioMessageNumberLookup[i - 1].Code), std::abs(SioMessageNumberLookup[i].Code))
            << "entry " << i;
}

// Lookup ignores the sign, so each entry must be found under both its code and its negation.
TEST(MessageTable, EveryEntryIsFoundByItsCodeAndItsNegation) {
    for (std::size_t i = 0; i < SioMessageNumberLookupSize; ++i) {
        const auto& e = SioMessageNumberLookup[i];
        EXPECT_EQ(MessageNumberToString(e.Code), e.Text) << e.Code;
        EXPECT_EQ(MessageNumberToString(-e.Code), e.Text) << e.Code;
    }
}

// A number missing from the table gives an empty string. 65536 + 2001 giving an empty string shows
// the lookup does not reduce a code to its low 16 bits.
TEST(MessageTable, LookupsByNumber) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {2001, "ie_BadId - Specified comport doesn't exist"},
        {-2001, "ie_BadId - Specified comport doesn't exist"},
        {7, ""},
        {0, "OK"},
        {1, ""},
        {99999, ""},
        {15001, "No event"},
        {15100, ""},
        {15119, "Method"},
        {15502, "--------  --------  ------------  --------  ---------"},
        {15608, "DCD "},
        {65536 + 2001, ""},  // a wide code never aliases a narrow one
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(MessageNumberToString(code), text) << code;
}

// SioLoadStr tries the table first, then the system's text for the number, and otherwise returns
// an empty string. INT32_MIN, whose negation does not fit in 32 bits, also yields an empty string.
TEST(SioLoadStr, FallsBackToTheSystemTextAndThenToNothing) {
    EXPECT_EQ(SioLoadStr(-3007), "Buffer is empty");
    EXPECT_EQ(SioLoadStr(7), CleanSystemText(7));
    EXPECT_EQ(ErrorMsg(-87), CleanSystemText(87));
    EXPECT_EQ(SioLoadStr(4001), "");  // neither a table entry nor a system error number
    EXPECT_EQ(SioLoadStr(INT32_MIN), "");

    // Filling the buffer with 'x' first means EXPECT_STREQ can only pass if SioLoadZ wrote the
    // terminator. SioLoadZ returns the buffer pointer it was given.
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(SioLoadZ(buffer, -5003), buffer);
    EXPECT_STREQ(buffer, "Bad trigger handle");
}

// Built from a code, the object takes its what() text from the table. Built from text, its
// ErrorCode is 0. MapCodeToStringID turns -2001 into 2001 and leaves the positive 15001 as it is.
TEST(ESioException, ConstructorsAndStringId) {
    const ESioException fromCode(-3007, true);
    EXPECT_EQ(fromCode.ErrorCode(), -3007);
    EXPECT_STREQ(fromCode.what(), "Buffer is empty");
    const ESioException fromText(std::string("custom"));
    EXPECT_EQ(fromText.ErrorCode(), 0);
    EXPECT_EQ(fromText.Message(), "custom");
    EXPECT_EQ(ESioException::MapCodeToStringID(-2001), 2001);
    EXPECT_EQ(ESioException::MapCodeToStringID(15001), 15001);
}

}  // namespace
}  // namespace sio
