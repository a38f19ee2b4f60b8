#include "app/text.h"

#include <gtest/gtest.h>

#include "console/frame.h"
#include "platform/process.h"

namespace torvanel {
namespace {

using namespace std::string_literals;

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

TEST(CommandTail, RawTailFromArguments) {
    const char* none[] = {"torvanel"};
    EXPECT_EQ(rawCommandTail(1, none), "");
    const char* two[] = {"torvanel", "16:34", "x"};
    EXPECT_EQ(rawCommandTail(3, two), " 16:34 x");
    std::string longArg(300, 'a');
    const char* big[] = {"torvanel", longArg.c_str()};
    EXPECT_EQ(rawCommandTail(2, big).size(), maxRawTail);
}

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
