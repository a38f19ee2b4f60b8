/*
 * Checks how a command line becomes a target text, whether that target can ever equal a clock
 * reading, and what is said if it cannot. Arguments are first joined into a raw tail, which
 * commandTail() then trims and puts in upper case. canMatchClock() is held against a table and
 * also against the readings clockText() gives over a day, so the two have to agree on rounding at
 * midnight. The tests share no state and can run in any order.
 */
#include "app/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "console/frame.h"
#include "platform/process.h"

namespace torvanel {
namespace {

using namespace std::string_literals;

// Strings that know their length, so that a row written with the s suffix can carry a NUL byte
// inside.
struct TailCase {
    std::string raw;
    std::string expected;
};

TEST(CommandTail, Normalises) {
    const TailCase cases[] = {
        {"", ""},
        {"      ", ""},
        {" 16:34", "16:34"},
        {"   16:34", "16:34"},    // every leading blank goes
        {" 16:34 ", "16:34 "},    // trailing blanks stay
        {" \t16:34", "\t16:34"},  // only blanks are skipped
        {" 16:34\t", "16:34\t"},
        {" ab:cd", "AB:CD"},
        {" h", "H"},
        {" /h", "/H"},
        {" -h", "-H"},
        {" h more", "H MORE"},        // blanks inside stay
        {" 16:34\r9", "16:34"},       // CR ends the tail
        {" 16\0:34"s, "16"},          // so does NUL
        {" \x82\xe9z", "\x82\xe9Z"},  // bytes above 7Fh unchanged
        {" `{@[", "`{@["},            // neighbours of the letter ranges unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(commandTail(c.raw), c.expected) << "raw: " << c.raw;
}

// Every argument after the program's name goes in behind a blank of its own, so the tail starts
// with one. The 300 letters with their blank make 301 bytes, cut down to maxRawTail.
TEST(CommandTail, RawTailFromArguments) {
    const char* none[] = {"torvanel"};
    EXPECT_EQ(rawCommandTail(1, none), "");
    const char* two[] = {"torvanel", "16:34", "x"};
    EXPECT_EQ(rawCommandTail(3, two), " 16:34 x");
    std::string longArg(300, 'a');
    const char* big[] = {"torvanel", longArg.c_str()};
    EXPECT_EQ(rawCommandTail(2, big).size(), maxRawTail);
}

TEST(CanMatchClock, OnlyTheMinutesOfAClockText) {
    struct Case {
        std::string target;
        bool matches;
    };
    const Case cases[] = {
        {"00:00", true},    {"16:34", true},     {"23:59", true},        {"09:05", true},
        {"24:00", true},  // the last half second of a day reads 24:00:00
        {"24:01", false},   {"25:00", false},    {"16:60", false},       {"99:99", false},
        {"9:05", false},    {"09:5", false},     {"16:34 ", false},      {" 16:34", false},
        {"16.34", false},   {"16:34:00", false}, {"1634", false},        {"", false},
        {"H", false},       {"--HELP", false},   {"16:34 EXTRA", false}, {"1a:34", false},
        {"16:3\0"s, false}, {"/6:34", false},    {"16;34", false},
    };
    for (const auto& c : cases) EXPECT_EQ(canMatchClock(c.target), c.matches) << c.target;
}

// Every HH:MM of digits against what the clock text really reads in a day, a
// leap second included.
TEST(CanMatchClock, AgreesWithEveryClockTextOfADay) {
    // Holds the first five characters of each clock text. Hundredths of 49 and 50 stand on either
    // side of the rounding, so 23:59:59.50 adds 24:00 to the set.
    std::set<Text> minutes;
    for (int h = 0; h < 24; ++h)
        for (int m = 0; m < 60; ++m)
            for (int s = 0; s <= 60; ++s)
                for (int hundredths : {0, 49, 50, 99})
                    minutes.insert(leftText(clockText({h, m, s, hundredths, 0}), 5));
    for (int hh = 0; hh < 100; ++hh)
        for (int mm = 0; mm < 100; ++mm) {
            char text[6];
            std::snprintf(text, sizeof text, "%02d:%02d", hh, mm);
            EXPECT_EQ(canMatchClock(text), minutes.count(text) == 1) << text;
        }
}

TEST(TargetNeverMatchesLine, NamesTheTargetQuotedAndTheForm) {
    const std::string form = " can never match the clock; give the time as HH:MM, 00:00 to 24:00\n";
    // Here expected holds the quoted target alone; the check adds what stands before and behind
    // it.
    const TailCase cases[] = {
        {"9:05", "\"9:05\""},
        {"", "\"\""},
        {"16:34 EXTRA", "\"16:34 EXTRA\""},
        // Nothing a terminal would act on gets through: controls, DEL and every
        // byte above it are written as escapes, and so are the quote and the escape.
        {"\x1b]0;OWNED\x07", "\"\\x1b]0;OWNED\\x07\""},
        {"A\"B\\C", "\"A\\\"B\\\\C\""},
        {"\t\x7f\x9b\xff\0"s, "\"\\x09\\x7f\\x9b\\xff\\x00\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(targetNeverMatchesLine(c.raw), "torvanel: target " + c.expected + form);
}

// Lengths count, and a NUL is a byte like the others: a comparison that stopped at it would find
// a\0b and a\0c equal.
TEST(TextEquals, IsExact) {
    EXPECT_TRUE(textEquals("", ""));
    EXPECT_TRUE(textEquals("16:34", "16:34"));
    EXPECT_FALSE(textEquals("H", "h"));
    EXPECT_FALSE(textEquals("16:34", "16:34 "));
    EXPECT_FALSE(textEquals("16:34", "16:3"));
    EXPECT_TRUE(textEquals("a\0b"s, "a\0b"s));
    EXPECT_FALSE(textEquals("a\0b"s, "a\0c"s));
}

TEST(LeftText, TakesTheFirstBytes) {
    EXPECT_EQ(leftText("16:34:05", 5), "16:34");
    EXPECT_EQ(leftText("ab", 5), "ab");
    EXPECT_EQ(leftText("abc", 0), "");
    EXPECT_EQ(leftText("", 3), "");
    try {
        // FAIL is reached only if nothing was raised; an exception of another type is not caught
        // here and fails the test too.
        leftText("abc", -1);
        FAIL() << "a negative count must raise";
    } catch (const RaisedError& e) {
        EXPECT_EQ(e.number, errors::illegalFunctionCall);
    }
}

struct ClockCase {
    LocalTime reading;
    const char* text;
};

TEST(ClockText, RoundsToTheNearestSecond) {
    const ClockCase cases[] = {
        {{12, 34, 59, 49}, "12:34:59"}, {{12, 34, 59, 50}, "12:35:00"},
        {{16, 33, 59, 50}, "16:34:00"}, {{9, 5, 7, 0}, "09:05:07"},
        {{9, 59, 59, 99}, "10:00:00"},  {{23, 59, 59, 49}, "23:59:59"},
        {{23, 59, 59, 50}, "24:00:00"},  // the hours are not wrapped
        {{0, 0, 0, 0}, "00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clockText(c.reading), c.text) << c.reading.hour << ":" << c.reading.minute << ":"
                                                << c.reading.second << "." << c.reading.hundredths;
}

}  // namespace
}  // namespace torvanel
