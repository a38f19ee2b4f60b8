// Keys handed back at the end, translated as the restored settings take input.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <string>

namespace torvanel {
namespace {

// The order is lcAll, lcCtype, lang, and an empty string counts as not set. The first one set
// settles it alone, so C in lcAll hides a lang of C.UTF-8. Its codeset is what stands between the
// dot and an @, compared without regard to case, hyphen or underscore; en_US.@utf8 has an empty
// one and is refused.
TEST(TerminalUtf8Locale, TheFirstNameSetDecidesByItsCodeset) {
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        bool utf8;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "C.UTF-8", true},
        {nullptr, nullptr, "de_DE.utf8@euro", true},
        {nullptr, nullptr, "en_US.Utf_8", true},
        {nullptr, nullptr, "en_US", false},
        {nullptr, nullptr, "POSIX", false},
        {nullptr, nullptr, "ru_RU.KOI8-R", false},
        {nullptr, nullptr, "xx.UTF-16", false},
        {nullptr, nullptr, "en_US.@utf8", false},
        {"C", nullptr, "C.UTF-8", false},
        {nullptr, "C", "C.UTF-8", false},
        {nullptr, "C.UTF-8", "C", true},
        {"", "", "C.UTF-8", true},
        {"C.UTF-8", "C", "C", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8LocaleNamed(c.lcAll, c.lcCtype, c.lang), c.utf8)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

// Bytes typed under the shell's settings before raw mode was taken: an Enter
// that ICRNL made a line end is an Enter again.
TEST(TerminalUntranslateInput, AnEnterTypedBeforeRawModeIsEnterAgain) {
    // The step back has to choose, since an NL queued under ICRNL may have been typed as either
    // key; it is taken as Enter. With IGNCR a typed CR never reached the queue, so the NL in a\n
    // was typed as such and stays.
    struct Case {
        const char* name;
        tcflag_t flags;
        std::string queued;
        std::string typed;
    };
    const Case cases[] = {
        {"no translation", 0, "h\n", "h\n"},
        {"Enter made a line end", ICRNL, "h\n", "h\r"},
        {"both swapped", ICRNL | INLCR, "\n\r", "\r\n"},
        {"CRs were dropped: nothing to undo", IGNCR | ICRNL, "a\n", "a\n"},
        {"INLCR alone leaves an Enter as it is", INLCR, "a\r", "a\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(untranslateInput(c.queued, c.flags), c.typed) << c.name;
}

}  // namespace
}  // namespace torvanel
