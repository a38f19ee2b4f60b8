// Keys handed back at the end, translated as the restored settings take input.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <string>

namespace torvanel {
namespace {

TEST(TerminalTranslateInput, AsTheReaderWouldHaveGotThemTypedAfterTheEnd) {
    struct Case {
        const char* name;
        tcflag_t flags;
        std::string typed;
        std::string read;
    };
    const std::string mixed("echo hi\r\n\x1b[21~\0\xff\r", 15);
    const Case cases[] = {
        {"no translation", 0, mixed, mixed},
        {"Enter becomes a line end", ICRNL, "echo hi\r", "echo hi\n"},
        {"only CR and NL change", ICRNL | INLCR, mixed,
         std::string("echo hi\n\r\x1b[21~\0\xff\n", 15)},
        {"NL becomes CR", INLCR, "a\nb\r", "a\rb\r"},
        // A CR made NL is not made CR again.
        {"both swap them", ICRNL | INLCR, "\r\n\r", "\n\r\n"},
        {"an ignored CR goes", IGNCR, "a\r\nb\r", "a\nb"},
        {"ignoring wins over mapping", IGNCR | ICRNL | INLCR, "\r\n", "\r"},
        {"other flags change nothing", IXON | IXOFF | BRKINT | IMAXBEL | IUTF8, mixed, mixed},
        {"nothing typed", ICRNL | IGNCR, "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(translateInput(c.typed, c.flags), c.read) << c.name;
}

}  // namespace
}  // namespace torvanel
