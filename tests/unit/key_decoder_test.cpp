#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "console/key_trap.h"
#include "console/line_input.h"
#include "platform/cp437.h"
#include "platform/listener.h"
#include "tests/support/hex.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using Time = KeyDecoder::Time;

constexpr std::uint8_t none = 0;
constexpr std::uint8_t shift = mods::shift;
constexpr std::uint8_t alt = mods::alt;
constexpr std::uint8_t ctrl = mods::ctrl;

// The 8-bit forms of CSI, DCS, SOS, OSC, PM and APC.
bool isC1Introducer(int b) {
    return b == 0x9B || b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F;
}

Stroke key(Key k, std::uint8_t m, std::string raw) { return Stroke{k, m, 0, std::move(raw)}; }
Stroke ch(std::uint8_t c, std::uint8_t m, std::string raw) {
    return Stroke{Key::character, m, c, std::move(raw)};
}

// One line per stroke, every field shown, so that a failure reads plainly.
std::string describe(const std::vector<Stroke>& strokes) {
    std::string text;
    for (const Stroke& s : strokes) {
        text += keyName(s.key);
        if (s.modifiers & mods::shift) text += "+shift";
        if (s.modifiers & mods::alt) text += "+alt";
        if (s.modifiers & mods::ctrl) text += "+ctrl";
        if (s.modifiers & ~7) text += "+junk";
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, " %02X", s.character);
        text += buffer;
        text += " [";
        for (unsigned char c : s.raw) {
            std::snprintf(buffer, sizeof buffer, " %02X", c);
            text += buffer;
        }
        text += " ]";
        if (s.codePoint != 0) text += " U+" + std::to_string(s.codePoint);
        text += "\n";
    }
    return text;
}

using torvanel::testing_support::hex;

// Feeds the pieces at one instant, so that no escape delay passes.
std::vector<Stroke> feedPieces(const std::vector<std::string_view>& pieces, bool utf8,
                               bool* pendingAfter = nullptr) {
    KeyDecoder decoder(utf8);
    std::vector<Stroke> out;
    for (std::string_view piece : pieces) decoder.feed(piece, Time{0}, out);
    if (pendingAfter) *pendingAfter = decoder.pending();
    return out;
}

// The bytes decode to the strokes at once, fed whole, split at any one byte
// boundary, or one byte at a time, and nothing is left waiting.
void expectDecodes(std::string_view bytes, const std::vector<Stroke>& want, bool utf8 = false) {
    SCOPED_TRACE("input " + hex(bytes));
    bool pending = true;
    EXPECT_EQ(describe(feedPieces({bytes}, utf8, &pending)), describe(want));
    EXPECT_FALSE(pending);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        EXPECT_EQ(describe(feedPieces({bytes.substr(0, cut), bytes.substr(cut)}, utf8)),
                  describe(want));
    }
    std::vector<std::string_view> single;
    for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
    EXPECT_EQ(describe(feedPieces(single, utf8, &pending)), describe(want));
    EXPECT_FALSE(pending);
}

struct KeyCase {
    std::string bytes;
    Key key;
    std::uint8_t modifiers;
};

void expectKeys(const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) expectDecodes(c.bytes, {key(c.key, c.modifiers, c.bytes)});
}

TEST(KeyDecoderSequences, EditingKeysAsTerminalsSendThem) {
    expectKeys({
        // xterm and VTE, normal and application cursor mode
        {"\033[A", Key::up, none},
        {"\033[B", Key::down, none},
        {"\033[C", Key::right, none},
        {"\033[D", Key::left, none},
        {"\033[H", Key::home, none},
        {"\033[F", Key::end, none},
        {"\033OA", Key::up, none},
        {"\033OD", Key::left, none},
        {"\033OH", Key::home, none},
        {"\033OF", Key::end, none},
        {"\033[2~", Key::insert, none},
        {"\033[3~", Key::del, none},
        {"\033[5~", Key::pageUp, none},
        {"\033[6~", Key::pageDown, none},
        {"\033[Z", Key::backTab, none},
        // xterm modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4
        {"\033[1;2A", Key::up, shift},
        {"\033[1;3C", Key::right, alt},
        {"\033[1;5D", Key::left, ctrl},
        {"\033[1;6H", Key::home, ctrl | shift},
        {"\033[1;8B", Key::down, shift | alt | ctrl},
        {"\033[1;5F", Key::end, ctrl},
        {"\033[3;5~", Key::del, ctrl},
        {"\033[5;3~", Key::pageUp, alt},
        {"\033[6;2~", Key::pageDown, shift},
        {"\033[2;7~", Key::insert, ctrl | alt},
        {"\033O1;5A", Key::up, ctrl},
        {"\033O2B", Key::down, shift},
        // rxvt-unicode
        {"\033[7~", Key::home, none},
        {"\033[8~", Key::end, none},
        {"\033[7$", Key::home, shift},
        {"\033[2$", Key::insert, shift},
        {"\033[3^", Key::del, ctrl},
        {"\033[5@", Key::pageUp, ctrl | shift},
        {"\033[a", Key::up, shift},
        {"\033[b", Key::down, shift},
        {"\033[c", Key::right, shift},
        {"\033[d", Key::left, shift},
        {"\033Oa", Key::up, ctrl},
        {"\033Od", Key::left, ctrl},
        {"\033\033[A", Key::up, alt},
        {"\033\033[3~", Key::del, alt},
        {"\033\033[7^", Key::home, alt | ctrl},
        {"\033\033Oa", Key::up, alt | ctrl},
        // the Linux console, and screen or tmux in between
        {"\033[1~", Key::home, none},
        {"\033[4~", Key::end, none},
        {"\033[1;5C", Key::right, ctrl},
        // st, in the keypad mode a program finds it in
        {"\033[P", Key::del, none},
        {"\033[2K", Key::del, shift},
        {"\033[4h", Key::insert, none},
        {"\033[4l", Key::insert, shift},
        {"\033[L", Key::insert, ctrl},
        {"\033[2J", Key::home, shift},
        {"\033[K", Key::end, shift},
        {"\033[J", Key::end, ctrl},
        {"\033[1;2P", Key::f1, shift},  // xterm's F1 with a modifier stays F1
        // kitty
        {"\033[57361u", Key::printScreen, none},
        {"\033[57361;5u", Key::printScreen, ctrl},
        {"\033[27u", Key::escape, none},
    });
}

TEST(KeyDecoderSequences, CharactersAndAltCharacters) {
    // Bytes that may begin a sequence or an answer wait (see below).
    const std::string_view introducers = "[OPX]^_";
    for (int b = 0; b < 256; ++b) {
        if (b == 0x1B || isC1Introducer(b)) continue;
        const std::string byte(1, static_cast<char>(b));
        expectDecodes(byte, {ch(static_cast<std::uint8_t>(b), none, byte)});
        if (introducers.find(static_cast<char>(b)) == std::string_view::npos && !isC1Introducer(b))
            expectDecodes("\033" + byte, {ch(static_cast<std::uint8_t>(b), alt, "\033" + byte)});
    }
    // xterm's modifyOtherKeys.
    expectDecodes("\033[27;5;9~", {ch('\t', ctrl, "\033[27;5;9~")});
    expectDecodes("\033[27;5;97~", {ch(1, none, "\033[27;5;97~")});
    // The keypad in application mode.
    expectDecodes("\033Op", {ch('0', none, "\033Op")});
    expectDecodes("\033Oy", {ch('9', none, "\033Oy")});
    expectDecodes("\033OM", {ch('\r', none, "\033OM")});
    expectDecodes("\033Ok", {ch('+', none, "\033Ok")});
}

TEST(KeyDecoderSequences, CompleteUnknownSequencesAreSwallowedWhole) {
    for (std::string bytes : {
             "\033[200~",
             "\033[201~",  // bracketed paste
             "\033[99~",
             "\033[1;2;3A",
             "\033[2A",
             "\033[1;5E",
             "\033[57376u",
             "\033[57427u",  // F13, the keypad's centre
             "\033[97;9u",
             "\033[97;;97:98u",  // Super+a; two characters at once
             "\033OE",
             "\033O1;2;3P",
             "\033[[F",
             "\033\033[99~",
         }) {
        expectDecodes(bytes, {key(Key::unknown, none, bytes)});
        // What follows is a key of its own.
        expectDecodes(bytes + "x", {key(Key::unknown, none, bytes), ch('x', none, "x")});
    }
}

// What a terminal reports of itself (mouse, focus, the cursor's position) is
// no key: a reply, which nobody types and nothing hands back.
TEST(KeyDecoderSequences, TerminalReportsAreNoKeys) {
    for (std::string bytes : {
             "\033[I", "\033[O",                 // focus
             "\033[<0;12;5M", "\033[<0;1;1m",    // SGR mouse
             "\033[M !!", "\033[M\xff\x80\033",  // X10 mouse: three raw bytes, any value
             "\033[32;12;5M",                    // urxvt's mouse
             "\033[24;80R", "\033[2;1R",         // cursor position
         }) {
        expectDecodes(bytes, {key(Key::reply, none, bytes)});
        expectDecodes(bytes + "x", {key(Key::reply, none, bytes), ch('x', none, "x")});
    }
    // On row 1 a position report is xterm's F3 with modifiers.
    expectDecodes("\033[1;5R", {key(Key::f3, ctrl, "\033[1;5R")});
}

TEST(KeyDecoderSequences, ByteThatEndsNoSequenceCutsItShort) {
    struct Case {
        std::string bytes;
        std::vector<Stroke> want;
    };
    const std::vector<Case> cases = {
        // A sequence cut off is no key.
        {"\033[1\033[A", {key(Key::reply, none, "\033[1"), key(Key::up, none, "\033[A")}},
        {"\033[1;5\x03", {key(Key::reply, none, "\033[1;5"), ch(3, none, "\x03")}},
        {"\033[\x01", {ch('[', alt, "\033["), ch(1, none, "\x01")}},
        {"\033O\x7f", {ch('O', alt, "\033O"), ch(0x7f, none, "\x7f")}},
        {"\033O \033", {ch('O', alt, "\033O"), ch(' ', none, " "), key(Key::escape, none, "\033")}},
        {"\033[[\r", {key(Key::reply, none, "\033[["), ch('\r', none, "\r")}},
        {"\033\033[2\r", {key(Key::reply, none, "\033\033[2"), ch('\r', none, "\r")}},
        {"\033\033x", {key(Key::escape, alt, "\033\033"), ch('x', none, "x")}},
        {"\033\033\033[A", {key(Key::escape, alt, "\033\033"), key(Key::up, none, "\033[A")}},
        {"\033\033[\x01",
         {key(Key::escape, alt, "\033\033"), ch('[', none, "["), ch(1, none, "\x01")}},
        {"\033[2$\033[2~", {key(Key::insert, shift, "\033[2$"), key(Key::insert, none, "\033[2~")}},
        {"x\033[Ay", {ch('x', none, "x"), key(Key::up, none, "\033[A"), ch('y', none, "y")}},
    };
    for (const Case& c : cases) {
        // A trailing lone ESC is decoded by the expiry; everything else at once.
        if (c.bytes.ends_with('\x1b')) {
            KeyDecoder decoder;
            std::vector<Stroke> out;
            decoder.feed(c.bytes, Time{0}, out);
            decoder.expire(Time{KeyDecoder::escapeDelay}, out);
            EXPECT_EQ(describe(out), describe(c.want)) << hex(c.bytes);
        } else {
            expectDecodes(c.bytes, c.want);
        }
    }
}

// Function keys, with modifiers, as each kind of terminal sends them.
std::vector<KeyCase> functionKeyCases() {
    std::vector<KeyCase> cases;
    auto f = [](int n) { return static_cast<Key>(static_cast<int>(Key::f1) + n - 1); };
    const std::array<int, 13> numbers = {0, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    auto tilde = [&](int n, const std::string& tail) {
        return "\033[" + std::to_string(numbers[n]) + tail;
    };

    // xterm, VTE, kitty, tmux: SS3 P..S for F1..F4, "CSI n ~" above; modifiers
    // as "1;m" or ";m".
    const std::array<std::pair<std::uint8_t, int>, 5> xtermMods = {
        {{shift, 2}, {alt, 3}, {ctrl, 5}, {ctrl | shift, 6}, {ctrl | alt, 7}}};
    for (int n = 1; n <= 12; ++n) {
        const std::string plain = n <= 4 ? std::string("\033O") + "PQRS"[n - 1] : tilde(n, "~");
        cases.push_back({plain, f(n), none});
        cases.push_back({"\033" + plain, f(n), alt});
        for (auto [m, parameter] : xtermMods) {
            const std::string p = std::to_string(parameter);
            cases.push_back(
                {n <= 4 ? "\033[1;" + p + "PQRS"[n - 1] : tilde(n, ";" + p + "~"), f(n), m});
        }
    }
    // Older xterm and others: the modifier between SS3 and the final.
    cases.push_back({"\033O2P", Key::f1, shift});
    cases.push_back({"\033O5S", Key::f4, ctrl});
    cases.push_back({"\033O1;3Q", Key::f2, alt});

    // rxvt-unicode: "CSI n ~" from F1 = 11; Shift+F3..F10 as 25..34; the
    // endings $ ^ @ for Shift, Ctrl, Ctrl+Shift.
    const std::array<int, 13> shifted = {0, 0, 0, 25, 26, 28, 29, 31, 32, 33, 34, 0, 0};
    for (int n = 1; n <= 12; ++n) {
        if (n <= 4) cases.push_back({tilde(n, "~"), f(n), none});
        cases.push_back({"\033" + tilde(n, "~"), f(n), alt});
        cases.push_back({tilde(n, "^"), f(n), ctrl});
        cases.push_back({tilde(n, "$"), f(n), shift});
        cases.push_back({tilde(n, "@"), f(n), ctrl | shift});
        cases.push_back({"\033" + tilde(n, "^"), f(n), ctrl | alt});
        if (shifted[n]) {
            const std::string s = "\033[" + std::to_string(shifted[n]);
            cases.push_back({s + "~", f(n), shift});
            cases.push_back({s + "^", f(n), ctrl | shift});
            cases.push_back({"\033" + s + "~", f(n), shift | alt});
        }
    }

    // The Linux console: ESC [ [ A..E for F1..F5, then as xterm; Shift+F3..F10
    // as rxvt.
    for (int n = 1; n <= 5; ++n)
        cases.push_back({std::string("\033[[") + "ABCDE"[n - 1], f(n), none});
    cases.push_back({"\033[34~", Key::f10, shift});
    return cases;
}

TEST(KeyDecoderFunctionKeys, AllTwelveWithModifiers) { expectKeys(functionKeyCases()); }

TEST(KeyDecoderFunctionKeys, F10InEveryForm) {
    // The key that ends the program: every way a terminal may send it.
    expectKeys({
        {"\033[21~", Key::f10, none},
        {"\033[21;2~", Key::f10, shift},
        {"\033[21;5~", Key::f10, ctrl},
        {"\033[21;3~", Key::f10, alt},
        {"\033[21^", Key::f10, ctrl},
        {"\033[21$", Key::f10, shift},
        {"\033[21@", Key::f10, ctrl | shift},
        {"\033[34~", Key::f10, shift},
        {"\033\033[21~", Key::f10, alt},
    });
}

TEST(KeyDecoderEscape, LoneEscapeIsEscapeOnceTheDelayHasPassed) {
    KeyDecoder decoder;
    std::vector<Stroke> out;
    decoder.feed("\033", Time{100ms}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.deadline(), Time{125ms});
    decoder.expire(Time{124ms}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    decoder.expire(Time{125ms}, out);
    EXPECT_EQ(describe(out), describe({key(Key::escape, none, "\033")}));
    EXPECT_FALSE(decoder.pending());
}

// The terminal's answers to requests are no keys; Alt+P before anything that
// cannot begin one is Alt+P at once.
TEST(KeyDecoderSequences, TerminalRepliesAreNoKeys) {
    for (std::string bytes : {
             "\033P1$r2 q\033\\",
             "\033P0$r\033\\",
             "\033P>|xterm(390)\033\\",
             "\033[?64;1;2;6;22c",
             "\033[?6c",
             "\033[>41;390;0c",
             "\033[?29u",  // the keyboard protocol's flags
             "\033[?1;2$y",
             "\033[2;1$y",
             "\033[6n",
             "\033[8;25;80t",
             "\033[0n",
             "\033]11;rgb:0000/0000/0000\007",
             "\033]11;rgb:0000/0000/0000\033\\",
             "\033_Gi=1;OK\033\\",
             "\033^x\033\\",
             "\033Xx\033\\",
             // 8-bit forms, with either ST
             "\x90"
             "1$r2 q\x9c",
             "\x90"
             "1$r2 q\033\\",
             "\x9b?64;1c",
             "\x9d"
             "0;t\007",
             "\x9f"
             "a\x9c",
             "\x9e"
             "a\x9c",
             "\x98"
             "a\x9c",
         }) {
        expectDecodes(bytes, {key(Key::reply, none, bytes)});
        expectDecodes(bytes, {key(Key::reply, none, bytes)}, true);
        expectDecodes(bytes + "a", {key(Key::reply, none, bytes), ch('a', none, "a")});
    }
    // The flags, for the caller to note that the terminal speaks the protocol.
    EXPECT_EQ(keyboardFlagsReply("\033[?29u"), 29u);
    EXPECT_EQ(keyboardFlagsReply("\x9b?0u"), 0u);
    EXPECT_EQ(keyboardFlagsReply("\033[?64;1c"), std::nullopt);
    EXPECT_EQ(keyboardFlagsReply("\033[?u"), std::nullopt);
    EXPECT_EQ(keyboardFlagsReply("\033P1$r2 q\033\\"), std::nullopt);
}

// What each answer tells: the shape the terminal had, that it cannot tell, or
// that every answer has come.
TEST(KeyDecoderSequences, RepliesAreNotedInTheRecords) {
    struct Case {
        std::string raw;
        int shape;
        bool attributes;
    };
    const Case cases[] = {
        {"\033P1$r2 q\033\\", 2, false},
        {"\033P1$r q\033\\", 0, false},
        {"\033P1$r14 q\033\\", 14, false},
        {"\033P0$r\033\\", TerminalAnswers::noCursorShape, false},
        {"\033P1$r0;1m\033\\", TerminalAnswers::cursorShapeUnknown, false},  // another setting
        {"\033P1$rx q\033\\", TerminalAnswers::cursorShapeUnknown, false},
        {"\033[?64;1;2c", TerminalAnswers::cursorShapeUnknown, true},
        // The 8-bit forms, with either ST.
        {"\x90"
         "1$r2 q\x9c",
         2, false},
        {"\x90"
         "1$r6 q\033\\",
         6, false},
        {"\x90"
         "0$r\x9c",
         TerminalAnswers::noCursorShape, false},
        {"\033]1$r2 q\033\\", TerminalAnswers::cursorShapeUnknown, false},  // no status string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.raw));
        TerminalAnswers records;
        noteTerminalReply(c.raw, records);
        EXPECT_EQ(records.cursorShapeReply.load(), c.shape);
        EXPECT_EQ(records.attributesReplies.load() == 1, c.attributes);
    }
}

TEST(KeyDecoderEscape, UnfinishedStartsExpireAsTheyStand) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::vector<Stroke> want;
    };
    const std::vector<Case> cases = {
        {"\033", false, {key(Key::escape, none, "\033")}},
        {"\033\033", false, {key(Key::escape, alt, "\033\033")}},
        {"\033[", false, {ch('[', alt, "\033[")}},
        {"\033O", false, {ch('O', alt, "\033O")}},
        // A sequence that never ended is no key.
        {"\033[1;5", false, {key(Key::reply, none, "\033[1;5")}},
        {"\033[21", false, {key(Key::reply, none, "\033[21")}},
        {"\033O5", false, {key(Key::reply, none, "\033O5")}},
        {"\033[[", false, {key(Key::reply, none, "\033[[")}},
        {"\033[M a", false, {key(Key::reply, none, "\033[M a")}},
        // Not a mouse report, whose bytes come with it: st's Ctrl+Del.
        {"\033[M", false, {key(Key::del, ctrl, "\033[M")}},
        {"\033\033[", false, {key(Key::escape, alt, "\033\033"), ch('[', none, "[")}},
        {"\033\033[1", false, {key(Key::reply, none, "\033\033[1")}},
        {"\xE2\x96", true, {ch(0xE2, none, "\xE2"), ch(0x96, none, "\x96")}},
        {"\xF0\x9F\x98",
         true,
         {ch(0xF0, none, "\xF0"), ch(0x9F, none, "\x9F"), ch(0x98, none, "\x98")}},
        {"\033\xC3", true, {ch(0xC3, alt, "\033\xC3")}},
        // A string's introducer alone is Alt with P, X, ], ^ or _; a string
        // with more is an answer that never ended, no key.
        {"\033P", false, {ch('P', alt, "\033P")}},
        {"\033Px", false, {key(Key::reply, none, "\033Px")}},
        {"\033X\r", false, {key(Key::reply, none, "\033X\r")}},
        {"\033]", false, {ch(']', alt, "\033]")}},
        // An ESC last in one began no ST: the Esc key.
        {"\033P\033", false, {ch('P', alt, "\033P"), key(Key::escape, none, "\033")}},
        {"\033]0;x\033", true, {key(Key::reply, none, "\033]0;x"), key(Key::escape, none, "\033")}},
        {"\033_", false, {ch('_', alt, "\033_")}},
        {"\033^", false, {ch('^', alt, "\033^")}},
        {"\x9b", false, {ch(0x9B, none, "\x9b")}},
        {"\x90", false, {ch(0x90, none, "\x90")}},
        {"\x90"
         "1",
         false,
         {key(Key::reply, none,
              "\x90"
              "1")}},
        {"\x9b"
         "1;5",
         false,
         {key(Key::reply, none,
              "\x9b"
              "1;5")}},
        // An answer's CSI that never ended is still no key.
        {"\033[?1;2", false, {key(Key::reply, none, "\033[?1;2")}},
        {"\033P1$r", false, {key(Key::reply, none, "\033P1$r")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input " + hex(c.bytes));
        KeyDecoder decoder(c.utf8);
        std::vector<Stroke> out;
        decoder.feed(c.bytes, Time{0}, out);
        EXPECT_TRUE(out.empty());
        // A string or a CSI that no key begins waits as an answer does.
        const bool answer = c.bytes.starts_with("\033[?") ||
                            (c.bytes.size() > 1 && std::string_view("PX]^_").find(c.bytes[1]) !=
                                                       std::string_view::npos) ||
                            c.bytes.starts_with("\x90");
        const Time due{answer ? KeyDecoder::answerDelay : KeyDecoder::escapeDelay};
        EXPECT_EQ(decoder.deadline(), due);
        decoder.expire(due - 1ns, out);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(decoder.pending());
        decoder.expire(due, out);
        EXPECT_EQ(describe(out), describe(c.want));
        EXPECT_FALSE(decoder.pending());
    }
}

TEST(KeyDecoderEscape, DelayCountsFromTheLastByte) {
    KeyDecoder decoder;
    std::vector<Stroke> out;
    decoder.feed("\033", Time{0ms}, out);
    decoder.feed("[", Time{20ms}, out);
    EXPECT_EQ(decoder.deadline(), Time{45ms});
    decoder.expire(Time{44ms}, out);
    EXPECT_TRUE(out.empty());
    decoder.expire(Time{45ms}, out);
    EXPECT_EQ(describe(out), describe({ch('[', alt, "\033[")}));

    // The next wait starts afresh.
    out.clear();
    decoder.feed("a\033", Time{100ms}, out);
    EXPECT_EQ(decoder.deadline(), Time{125ms});
}

// An answer that trickles in, its pieces further apart than the escape delay
// once it has begun, is still one answer, and so is one that never ends once
// it has run past what a key can be.
TEST(KeyDecoderAnswers, SlowPiecesMakeOneAnswer) {
    const std::string answer = "\033P1$r" + std::string(300, '2') + " q\033\\";
    for (std::size_t piece : {1, 3, 7, 40}) {
        SCOPED_TRACE(piece);
        KeyDecoder decoder;
        std::vector<Stroke> out;
        Time now{0};
        for (std::size_t at = 0; at < answer.size(); at += piece) {
            decoder.expire(now, out);
            decoder.feed(std::string_view(answer).substr(at, piece), now, out);
            now += at == 0 ? 20ms : 60ms;
        }
        ASSERT_EQ(out.size(), 1u) << describe(out);
        EXPECT_EQ(out[0].key, Key::reply);
        EXPECT_FALSE(decoder.pending());
    }
    // Cut off for good: the part kept is one reply, never keys.
    KeyDecoder decoder;
    std::vector<Stroke> out;
    decoder.feed(answer.substr(0, 200) + "\r", Time{0}, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_EQ(decoder.takePending(), "");  // never handed back
    EXPECT_FALSE(decoder.pending());
    decoder.feed(answer.substr(0, 200), Time{0}, out);
    decoder.expire(Time{KeyDecoder::answerDelay}, out);
    EXPECT_EQ(describe(out),
              describe({key(Key::reply, none, answer.substr(0, KeyDecoder::maxReply))}));
}

TEST(KeyDecoderEscape, RestOfASequenceInTimeCompletesIt) {
    for (auto gap : {0ms, 10ms, 24ms}) {
        KeyDecoder decoder;
        std::vector<Stroke> out;
        decoder.feed("\033", Time{0}, out);
        decoder.feed("[A", Time{gap}, out);
        EXPECT_EQ(describe(out), describe({key(Key::up, none, "\033[A")})) << gap.count();

        out.clear();
        decoder.feed("\033", Time{1s}, out);
        decoder.feed("x", Time{1s} + gap, out);
        EXPECT_EQ(describe(out), describe({ch('x', alt, "\033x")})) << gap.count();
    }
}

TEST(KeyDecoderEscape, LateBytesDoNotJoinAnExpiredStart) {
    // The caller did not expire in time: the ESC still stands alone.
    KeyDecoder decoder;
    std::vector<Stroke> out;
    decoder.feed("\033", Time{0}, out);
    decoder.feed("[A", Time{25ms}, out);
    EXPECT_EQ(describe(out),
              describe({key(Key::escape, none, "\033"), ch('[', none, "["), ch('A', none, "A")}));
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoderEscape, TakePendingHandsBackTheWaitingBytes) {
    KeyDecoder decoder;
    std::vector<Stroke> out;
    decoder.feed("a\033[1", Time{0}, out);
    EXPECT_EQ(describe(out), describe({ch('a', none, "a")}));
    EXPECT_EQ(decoder.takePending(), "\033[1");
    EXPECT_FALSE(decoder.pending());
    decoder.expire(Time{1s}, out);
    decoder.feed("A", Time{1s}, out);
    EXPECT_EQ(describe(out), describe({ch('a', none, "a"), ch('A', none, "A")}));
    EXPECT_EQ(decoder.takePending(), "");
}

TEST(KeyDecoderUtf8, CharactersWithACodePage437GlyphArriveAsOneByte) {
    struct Case {
        std::string bytes;
        std::uint8_t byte;
    };
    for (const Case& c : std::vector<Case>{
             {"\xC3\x87", 0x80},      // C cedilla
             {"\xC3\xA9", 0x82},      // e acute
             {"\xC3\xBF", 0x98},      // y diaeresis
             {"\xE2\x82\xA7", 0x9E},  // peseta
             {"\xC6\x92", 0x9F},      // f hook
             {"\xE2\x96\x91", 0xB0},  // light shade
             {"\xE2\x94\x82", 0xB3},  // box vertical
             {"\xE2\x95\xAC", 0xCE},  // box double cross
             {"\xE2\x96\x88", 0xDB},  // full block
             {"\xCE\xB1", 0xE0},      // alpha
             {"\xC3\x9F", 0xE1},      // sharp s
             {"\xCE\xB2", 0xE1},      // beta, drawn with the same glyph
             {"\xC2\xB5", 0xE6},      // micro sign
             {"\xCE\xBC", 0xE6},      // Greek mu
             {"\xE2\x84\xA6", 0xEA},  // ohm sign
             {"\xE2\x88\x9A", 0xFB},  // square root
             {"\xE2\x96\xA0", 0xFE},  // black square
             {"\xC2\xA0", 0xFF},      // no-break space
         }) {
        expectDecodes(c.bytes, {ch(c.byte, none, c.bytes)}, true);
        expectDecodes("\033" + c.bytes, {ch(c.byte, alt, "\033" + c.bytes)}, true);
    }
    // Without utf8Input the same bytes are bytes.
    expectDecodes("\xC3\xA9", {ch(0xC3, none, "\xC3"), ch(0xA9, none, "\xA9")});
}

// A character that code page 437 lacks is one stroke that types nothing.
// The glyphs of the control bytes count among them: a typed smiley is no
// Ctrl-A, a note no Enter, the house no Backspace.
TEST(KeyDecoderUtf8, CharactersWithoutAGlyphAreOneKeyThatTypesNothing) {
    struct Case {
        std::string bytes;
        std::uint32_t codePoint;
    };
    for (const Case& c : std::vector<Case>{
             {"\xE2\x82\xAC", 0x20AC},       // euro sign
             {"\xE4\xB8\xAD", 0x4E2D},       // a CJK ideograph
             {"\xF0\x9F\x98\x80", 0x1F600},  // an emoji
             {"\xE2\x98\xBA", 0x263A},       // the smiley of byte 01h
             {"\xE2\x99\xAA", 0x266A},       // the note of byte 0Dh
             {"\xE2\x8C\x82", 0x2302},       // the house of byte 7Fh
             {"\xC3\x9B", 0x00DB},           // U circumflex: its second byte is 9Bh, no CSI
             {"\xC2\x9B", 0x009B},           // CSI written as a character
         }) {
        Stroke want{Key::otherCharacter, none, 0, c.bytes, c.codePoint};
        expectDecodes(c.bytes, {want}, true);
        want.modifiers = alt;
        want.raw = "\033" + c.bytes;
        expectDecodes("\033" + c.bytes, {want}, true);
    }
    // From the protocol, too: by code or by the text the key typed.
    expectDecodes("\033[8364u", {Stroke{Key::otherCharacter, none, 0, "\033[8364u", 0x20AC}});
    expectDecodes("\033[101;;8364u",
                  {Stroke{Key::otherCharacter, none, 0, "\033[101;;8364u", 0x20AC}});
}

TEST(KeyDecoderUtf8, MalformedSequencesArriveByteByByte) {
    for (std::string bytes : {
             "\xC0\x80",          // overlong
             "\xC1\xBF",          // overlong
             "\xE0\x80\x80",      // overlong
             "\xED\xA0\x80",      // surrogate
             "\xF4\x90\x80\x80",  // beyond 10FFFFh
             "\xF5\x80",          // no such lead byte
             "\x80",              // a continuation alone
             "\xC3"
             "A",  // a lead cut short by ASCII
             // Bytes that continue a broken character are bytes, even those
             // that would be 8-bit controls on their own.
             "\xE2\x9B"
             "A",
             "\xF0\x9F\x9D"
             "x",
         }) {
        std::vector<Stroke> want;
        for (char c : bytes)
            want.push_back(ch(static_cast<std::uint8_t>(c), none, std::string(1, c)));
        expectDecodes(bytes, want, true);
    }
    expectDecodes("\xE2\x96\033[A",
                  {ch(0xE2, none, "\xE2"), ch(0x96, none, "\x96"), key(Key::up, none, "\033[A")},
                  true);
    // A stray 9Bh is the 8-bit CSI, in either mode.
    expectDecodes(
        "\x9b"
        "A",
        {key(Key::up, none,
             "\x9b"
             "A")},
        true);
    expectDecodes(
        "\x9b"
        "21;5~",
        {key(Key::f10, ctrl,
             "\x9b"
             "21;5~")});
}

// Whatever the terminal sends as an answer is read whole, however long: the
// reply keeps its start and its end, and nothing in it becomes a key.
TEST(KeyDecoderAnswers, LongAnswersAreOneReply) {
    const std::string filler = "\r\x03\x7f[A" + std::string(300, 'a');
    const std::string parameters = std::string(300, '1') + ";2";  // a CSI's; ESC would end it
    struct Case {
        std::string start, body, end;
        bool utf8;
    };
    const std::vector<Case> cases = {
        {"\033P1$r", filler, "\033\\", false},       // DCS
        {"\033]11;", filler, "\007", false},         // OSC ended by BEL
        {"\033]11;", filler, "\033\\", true},        // OSC ended by ST
        {"\033_G", filler, "\033\\", false},         // APC
        {"\033^", filler, "\033\\", false},          // PM
        {"\033X", filler, "\033\\", false},          // SOS
        {"\033_G", filler + "\033", "\x9c", false},  // an ESC, then the 8-bit ST
        {"\x90"
         "1$r",
         filler, "\x9c", false},  // 8-bit DCS and ST
        {"\x9d"
         "0;",
         filler, "\007", true},              // 8-bit OSC, UTF-8 input
        {"\033[?", parameters, "c", false},  // device attributes
        {"\x9b>", parameters, "c", false},   // 8-bit CSI
        {"\033[", parameters, "~", false},   // a CSI no key sends: too long
    };
    for (const Case& c : cases) {
        const std::string answer = c.start + c.body + c.end;
        const std::string kept = answer.substr(0, KeyDecoder::maxReply - c.end.size()) + c.end;
        SCOPED_TRACE(hex(c.start));
        expectDecodes(answer + "x", {key(Key::reply, none, kept), ch('x', none, "x")}, c.utf8);
        KeyDecoder decoder(c.utf8);
        std::vector<Stroke> out;
        decoder.feed(answer, Time{0}, out);
        EXPECT_EQ(decoder.dropped(), answer.size() - kept.size());
    }
}

TEST(KeyDecoderAnswers, WhereAnAnswerEnds) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::vector<Stroke> want;
    };
    const std::vector<Case> cases = {
        // An ESC that begins no ST cuts a string off, as in a terminal's
        // parser; what follows it is keys.
        {"\033P1\033[A", false, {key(Key::reply, none, "\033P1"), key(Key::up, none, "\033[A")}},
        {"\033]0;\033\033x",
         false,
         {key(Key::reply, none, "\033]0;"), key(Key::escape, alt, "\033\033"), ch('x', none, "x")}},
        // So does an 8-bit control, but for one that continues a UTF-8 character.
        {"\033Px\x9b"
         "A",
         false,
         {key(Key::reply, none, "\033Px"), key(Key::up, none,
                                               "\x9b"
                                               "A")}},
        {"\033Px\xC3\x85\x85",
         true,
         {key(Key::reply, none, "\033Px\xC3\x85"), ch(0x85, none, "\x85")}},
        // An ESC before an 8-bit ST is content, and the ST alone ends it.
        {"\033_G\033\x9c"
         "x",
         false,
         {key(Key::reply, none, "\033_G\033\x9c"), ch('x', none, "x")}},
        // BEL ends only an OSC.
        {"\033P1\007\033\\", false, {key(Key::reply, none, "\033P1\007\033\\")}},
        // With UTF-8 input, a 9Ch that continues a character is no ST ...
        {"\033]l\xC5\x9C"
         "x\033\\",
         true,
         {key(Key::reply, none,
              "\033]l\xC5\x9C"
              "x\033\\")}},
        // ... but a stray one is; without UTF-8 every 9Ch is.
        {"\033]l\x9c"
         "x",
         true,
         {key(Key::reply, none, "\033]l\x9c"), ch('x', none, "x")}},
        {"\033]l\xC5\x9C"
         "x",
         false,
         {key(Key::reply, none, "\033]l\xC5\x9C"), ch('x', none, "x")}},
        // ESC cuts a CSI answer off and begins the next sequence.
        {"\033[?1\033[A", false, {key(Key::reply, none, "\033[?1"), key(Key::up, none, "\033[A")}},
        // An Esc typed just before an answer is the Esc key.
        {"\033\033P1$r\033\\",
         false,
         {key(Key::escape, none, "\033"), key(Key::reply, none, "\033P1$r\033\\")}},
        {"\033\033[?6c",
         false,
         {key(Key::escape, none, "\033"), key(Key::reply, none, "\033[?6c")}},
        {"\033\x9b?6c", false, {key(Key::escape, none, "\033"), key(Key::reply, none, "\x9b?6c")}},
        {"\033\033]0;\007",
         true,
         {key(Key::escape, none, "\033"), key(Key::reply, none, "\033]0;\007")}},
    };
    for (const Case& c : cases) expectDecodes(c.bytes, c.want, c.utf8);
}

// --- The keyboard enhancement protocol ---------------------------------------

// The one stroke that bytes give once nothing more comes.
Stroke decodedAlone(std::string_view bytes) {
    KeyDecoder decoder(true);
    std::vector<Stroke> out;
    decoder.feed(bytes, Time{0}, out);
    decoder.expire(Time{1h}, out);
    EXPECT_EQ(out.size(), 1u) << hex(bytes);
    return out.empty() ? Stroke{} : out[0];
}

// Each key in the protocol's form gives the stroke its legacy bytes give, so
// that the line input and the key trap cannot tell the two apart. Lock states
// change nothing but the case of a letter.
TEST(KeyDecoderProtocol, KeysGiveTheStrokesOfTheirLegacyBytes) {
    const std::string nul(1, '\0');
    const std::vector<std::pair<std::string, std::string>> pairs = {
        // text keys, with and without the text they typed
        {"\033[97u", "a"},
        {"\033[97;;97u", "a"},
        {"\033[97;2u", "A"},
        {"\033[97:65;2u", "A"},
        {"\033[97:65;2;65u", "A"},
        {"\033[97;65u", "A"},     // Caps Lock
        {"\033[97:65;66u", "a"},  // Shift with Caps Lock
        {"\033[97;129u", "a"},    // Num Lock
        {"\033[49:33;2u", "!"},   // the shifted key
        {"\033[49;2;33u", "!"},   // the text
        {"\033[113;;64u", "@"},   // AltGr+q on a German layout: only the text says
        {"\033[32u", " "},
        {"\033[233u", "\xC3\xA9"},  // e acute, by code point
        {"\033[101;;233u", "\xC3\xA9"},
        // Without text: a dead key composed the code, Shift and Caps Lock in it;
        // its shifted key is only the letter without the accent (kitty).
        {"\033[201:69:101;130u", "\xC3\x89"},  // acute, Shift+E: E acute
        {"\033[220:85:117;130u", "\xC3\x9C"},  // diaeresis, Shift+U: U umlaut
        {"\033[233:69:101;129u", "\xC3\xA9"},  // acute, e
        // Caps Lock and Shift on letters beyond ASCII, with and without the
        // shifted key; a key's base-layout key is not what it types.
        {"\033[228;65u", "\xC3\x84"},        // Caps Lock+a umlaut
        {"\033[228;193u", "\xC3\x84"},       // with Num Lock too
        {"\033[228:196;66u", "\xC3\xA4"},    // Shift with Caps Lock
        {"\033[252:220;2u", "\xC3\x9C"},     // Shift+u umlaut
        {"\033[252;2u", "\xC3\x9C"},         // the same, no shifted key given
        {"\033[223;65u", "\xC3\x9F"},        // sharp s has no capital
        {"\033[1099::115;65u", "\xD0\xAB"},  // Caps Lock+Cyrillic yery
        {"\033[1099:1067:115;2u", "\xD0\xAB"},
        {"\033[945;65u", "\xCE\x91"},  // Caps Lock+alpha
        {"\033[1099::115u", "\xD1\x8B"},
        // Ctrl with a key of another alphabet: the base-layout key, so that
        // Ctrl-S and Ctrl-C act on every layout.
        {"\033[1099::115;5u", "\x13"},
        {"\033[1089::99;5u", "\x03"},
        {"\033[1099:1067:115;6u", "\x13"},
        {"\033[1089::99;7u", "\033\x03"},
        // Ctrl and Alt
        {"\033[97;5u", "\x01"},
        {"\033[97:65;6u", "\x01"},
        {"\033[97;69u", "\x01"},  // with Caps Lock
        {"\033[99;5u", "\x03"},   // Ctrl-C
        {"\033[115;5u", "\x13"},  // Ctrl-S
        {"\033[104;5u", "\x08"},  // Ctrl-H
        {"\033[93;5u", "\x1d"},
        {"\033[50:64;6u", nul},  // Ctrl-@
        {"\033[32;5u", nul},     // Ctrl-Space
        {"\033[91;5u", "\033"},  // Ctrl-[ is Esc
        {"\033[97;3u", "\033a"},
        {"\033[97:65;4u", "\033A"},
        {"\033[97;7u", "\033\x01"},
        // Enter, Tab, Backspace, Esc
        {"\033[13u", "\r"},
        {"\033[13;3u", "\033\r"},
        {"\033[9u", "\t"},
        {"\033[9;2u", "\033[Z"},
        {"\033[127u", "\x7f"},
        {"\033[27u", "\033"},
        {"\033[27;3u", "\033\033"},
        // the keypad, by its own codes
        {"\033[57399;129;48u", "0"},
        {"\033[57408u", "9"},
        {"\033[57409;;46u", "."},
        {"\033[57413u", "+"},
        {"\033[57414u", "\r"},
        {"\033[57419u", "\033[A"},
        {"\033[57420;5u", "\033[1;5B"},
        {"\033[57423u", "\033[H"},
        {"\033[57425;5u", "\033[2;5~"},
        {"\033[57426u", "\033[3~"},
        // the legacy forms the protocol keeps, with lock states and event types
        {"\033[21;129~", "\033[21~"},
        {"\033[21;65~", "\033[21~"},
        {"\033[21;133~", "\033[21;5~"},
        {"\033[21;1:2~", "\033[21~"},  // a repeat is a stroke
        {"\033[21;6:1~", "\033[21;6~"},
        {"\033[1;129P", "\033OP"},
        {"\033[1;130:2Q", "\033[1;2Q"},
        {"\033[13;129~", "\033OR"},  // F3
        {"\033[1;129A", "\033[A"},
        {"\033[1;133:2D", "\033[1;5D"},
        {"\033[3;129~", "\033[3~"},
        {"\033[24;194~", "\033[24;2~"},  // Shift+F12 with both locks
    };
    for (const auto& [protocol, legacy] : pairs) {
        SCOPED_TRACE(hex(protocol));
        Stroke want = decodedAlone(legacy);
        want.raw = protocol;
        expectDecodes(protocol, {want}, true);
    }
}

// A text or shifted-key field that names no character, or a control code,
// types nothing; so does a code that no key has. Without the base-layout key
// Ctrl with a key of another alphabet gives no control code.
TEST(KeyDecoderProtocol, FieldsThatNameNoCharacterTypeNothing) {
    for (std::string bytes : {
             "\033[97;;55296u",    // a surrogate
             "\033[97;;1114112u",  // beyond 10FFFFh
             "\033[97;;3u",        // control codes: Ctrl-C, Enter, Esc, DEL, CSI
             "\033[97;;13u", "\033[97;;27u", "\033[97;;127u", "\033[97;;155u",
             "\033[97:57343;2u",  // in the shifted key: a surrogate, a control
             "\033[97:3;2u", "\033[97:1114112;6u",
             "\033[133u",  // NEL
         }) {
        expectDecodes(bytes, {key(Key::unknown, none, bytes)}, true);
    }
    expectDecodes("\033[97:55296;2u", {key(Key::unknown, none, "\033[97:55296;2u")});
    expectDecodes("\033[1099;5u", {Stroke{Key::otherCharacter, ctrl, 0, "\033[1099;5u", 1099}},
                  true);
}

// Keys that only the protocol reports, and its releases, which are none.
TEST(KeyDecoderProtocol, LockAndModifierKeysAndReleases) {
    expectKeys({
        {"\033[57358u", Key::capsLock, none},
        {"\033[57358;65u", Key::capsLock, none},  // its own lock state is no modifier
        {"\033[57359u", Key::scrollLock, none},
        {"\033[57359;7u", Key::scrollLock, ctrl | alt},
        {"\033[57360u", Key::numLock, none},
        {"\033[57360;5u", Key::numLock, ctrl},
        {"\033[57360;133u", Key::numLock, ctrl},
        {"\033[57360;7u", Key::numLock, ctrl | alt},
        {"\033[57361;5u", Key::printScreen, ctrl},
        {"\033[57362u", Key::pause, none},
        {"\033[57441;2u", Key::shift, shift},
        {"\033[57447u", Key::shift, none},
        {"\033[57442;5u", Key::ctrl, ctrl},
        {"\033[57448u", Key::ctrl, none},
        {"\033[57443u", Key::alt, none},
        {"\033[57449u", Key::alt, none},
        {"\033[57453u", Key::alt, none},  // AltGr
        {"\033[57444u", Key::super, none},
        {"\033[57450u", Key::super, none},
        {"\033[57445u", Key::hyper, none},
        {"\033[57446u", Key::meta, none},
        {"\033[57452u", Key::meta, none},
    });
    for (std::string release : {"\033[97;1:3u", "\033[57360;5:3u", "\033[21;1:3~", "\033[1;1:3A",
                                "\033[1;5:3P", "\033\033[21;1:3~"}) {
        SCOPED_TRACE(hex(release));
        expectDecodes(release + "x", {ch('x', none, "x")});
        KeyDecoder decoder;
        std::vector<Stroke> out;
        decoder.feed(release, Time{0}, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(decoder.dropped(), release.size());
    }
}

TEST(KeyDecoderProtocol, CsiPIsF1OnceTheTerminalAnsweredTheQuery) {
    std::vector<Stroke> out;
    KeyDecoder decoder;
    decoder.feed("\033[P", Time{0}, out);  // st's Del
    decoder.feed("\033[?0u\033[P", Time{0}, out);
    EXPECT_EQ(describe(out),
              describe({key(Key::del, none, "\033[P"), key(Key::reply, none, "\033[?0u"),
                        key(Key::f1, none, "\033[P")}));
}

// F10 ends the wait in every form it comes in.
TEST(KeyDecoderProtocol, F10InEveryFormIsKeyTen) {
    for (std::string bytes : {"\033[21~", "\033[21;2~", "\033[21;3~", "\033[21;5~", "\033[21;8~",
                              "\033[21^", "\033[21$", "\033[21@", "\033[34~", "\033\033[21~",
                              "\x9b"
                              "21~",
                              "\033[21;129~", "\033[21;65~", "\033[21;9~", "\033[21;17~",
                              "\033[21;33~", "\033[21;255~", "\033[21;1:2~", "\033[21;133:1~"}) {
        SCOPED_TRACE(hex(bytes));
        EXPECT_EQ(fixedKeyNumber(decodedAlone(bytes)), 10);
    }
}

// A control code's glyph, typed as the screen draws it, reaches the line as
// that code where the code types its character, and does nothing where the
// code edits: a note is no Enter, an arrow no cursor key.
TEST(KeyDecoderUtf8, GlyphsOfControlCodesTypeOnlyTheCodesThatTypeACharacter) {
    const std::string_view typing = "\x01\x04\x0f\x10\x11\x13\x16\x17\x18\x19\x1a\x7f";
    for (int b = 1; b <= 0x7F; b = b == 0x1F ? 0x7F : b + 1) {
        const auto code = static_cast<std::uint8_t>(b);
        SCOPED_TRACE(b);
        const EditCommand command = editCommandFor(decodedAlone(cp437Utf8(code)));
        if (typing.find(static_cast<char>(code)) != std::string_view::npos) {
            EXPECT_EQ(command.key, EditKey::character);
            EXPECT_EQ(command.character, code);
        } else {
            EXPECT_EQ(command.key, EditKey::ignored);
        }
    }
}

// --- Handing keys back in legacy bytes -----------------------------------------

TEST(KeyDecoderLegacyBytes, EachStrokeInWhatAnXtermSends) {
    auto c = [](std::uint8_t byte, std::uint8_t m = 0) {
        return Stroke{Key::character, m, byte, {}};
    };
    auto k = [](Key keyOf, std::uint8_t m = 0) { return Stroke{keyOf, m, 0, {}}; };
    struct Case {
        Stroke stroke;
        std::string utf8, bytes;  // on a UTF-8 terminal, on an 8-bit one
    };
    const Stroke euro{Key::otherCharacter, 0, 0, {}, 0x20AC};
    const Stroke altCjk{Key::otherCharacter, alt, 0, {}, 0x4E2D};
    const std::vector<Case> cases = {
        {c('a'), "a", "a"},
        {c(1), "\x01", "\x01"},
        {c('\r'), "\r", "\r"},
        {c('\r', shift), "\r", "\r"},
        {c('\r', ctrl), "\r", "\r"},
        {c(0x7F), "\x7f", "\x7f"},
        {c(0x82), "\xC3\xA9", "\x82"},
        {c(0xB3), "\xE2\x94\x82", "\xB3"},
        {c('x', alt), "\033x", "\033x"},
        {c('1', ctrl), "1", "1"},
        {euro, "\xE2\x82\xAC", ""},
        {altCjk, "\033\xE4\xB8\xAD", ""},
        {k(Key::escape), "\033", "\033"},
        {k(Key::escape, alt), "\033\033", "\033\033"},
        {k(Key::backTab), "\033[Z", "\033[Z"},
        {k(Key::up), "\033[A", "\033[A"},
        {k(Key::left, ctrl), "\033[1;5D", "\033[1;5D"},
        {k(Key::home), "\033[H", "\033[H"},
        {k(Key::end, shift), "\033[1;2F", "\033[1;2F"},
        {k(Key::insert), "\033[2~", "\033[2~"},
        {k(Key::del, ctrl | alt), "\033[3;7~", "\033[3;7~"},
        {k(Key::pageUp), "\033[5~", "\033[5~"},
        {k(Key::pageDown, shift), "\033[6;2~", "\033[6;2~"},
        {k(Key::f1), "\033OP", "\033OP"},
        {k(Key::f4, ctrl), "\033[1;5S", "\033[1;5S"},
        {k(Key::f5), "\033[15~", "\033[15~"},
        {k(Key::f10, shift | alt), "\033[21;4~", "\033[21;4~"},
        {k(Key::f12), "\033[24~", "\033[24~"},
    };
    for (const Case& x : cases) {
        SCOPED_TRACE(describe({x.stroke}));
        EXPECT_EQ(hex(legacyBytes(x.stroke, true)), hex(x.utf8));
        EXPECT_EQ(hex(legacyBytes(x.stroke, false)), hex(x.bytes));
    }
    // Nor does a character that is none, or a control code.
    for (std::uint32_t codePoint : {0xD800u, 0x110000u, 0x85u, 0x9Bu}) {
        const Stroke bad{Key::otherCharacter, 0, 0, {}, codePoint};
        EXPECT_EQ(legacyBytes(bad, true), "") << codePoint;
    }
    // Keys that have no legacy form go nowhere.
    for (Key nothing :
         {Key::printScreen, Key::capsLock, Key::numLock, Key::scrollLock, Key::pause, Key::shift,
          Key::ctrl, Key::alt, Key::super, Key::hyper, Key::meta, Key::unknown, Key::reply}) {
        EXPECT_EQ(legacyBytes(k(nothing, ctrl), true), "") << keyName(nothing);
    }
}

// A key takes the room in the terminal's input queue that its legacy bytes
// take, when it came in the protocol's form; any other as it came.
TEST(KeyDecoderLegacyBytes, HandBackSizeIsWhatGoesBack) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"\033[97u", 1},      {"\033[97:65;2;65u", 1}, {"\033[233u", 2},    {"\033[97;3u", 2},
        {"\033[57441;2u", 0}, {"\033[57358u", 0},      {"\033[1099;5u", 2}, {"a", 1},
        {"\033[21~", 5},      {"\033[21;129~", 9},     {"\033[1;5D", 6},    {"\033[99~", 5},
    };
    for (const auto& [bytes, size] : cases) {
        EXPECT_EQ(handBackSize(decodedAlone(bytes)), size) << hex(bytes);
    }
}

// What the protocol reported comes back from its legacy bytes as it was.
TEST(KeyDecoderLegacyBytes, EditingAndFunctionKeysRoundTrip) {
    for (const KeyCase& c : functionKeyCases()) {
        Stroke stroke = decodedAlone(c.bytes);
        const std::string legacy = legacyBytes(stroke, true);
        SCOPED_TRACE(hex(c.bytes) + "-> " + hex(legacy));
        stroke.raw = legacy;
        EXPECT_EQ(describe({decodedAlone(legacy)}), describe({stroke}));
    }
    for (Key k : {Key::up, Key::down, Key::left, Key::right, Key::home, Key::end, Key::insert,
                  Key::del, Key::pageUp, Key::pageDown}) {
        for (std::uint8_t m = 0; m < 8; ++m) {
            const Stroke stroke{k, m, 0, legacyBytes(Stroke{k, m, 0, {}}, true)};
            EXPECT_EQ(describe({decodedAlone(stroke.raw)}), describe({stroke}));
        }
    }
}

// Random streams rich in sequence bytes: every byte comes out exactly once,
// in order, in the raw of some stroke, and chunking changes nothing.
TEST(KeyDecoderRaw, EveryByteComesBackInOrder) {
    std::mt19937 random(20240611);
    const std::string alphabet =
        "\033\033\033\033[[[OOO0123456789;;;~~$^@:<?AaBFHPZuMIE \x01\x7f\r"
        "\xC2\xC3\xA9\xE2\x96\x91\xF0\x9F\x98\x80\xFF\x9b\x9c\x90]\\\x07";
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const std::size_t length = 1 + pick(60);
        for (std::size_t i = 0; i < length; ++i)
            bytes += pick(8) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
        const bool utf8 = round % 2 == 0;
        SCOPED_TRACE("input " + hex(bytes) + (utf8 ? " utf8" : ""));

        KeyDecoder whole(utf8), chunked(utf8), timed(utf8);
        std::vector<Stroke> wholeOut, chunkedOut, timedOut;
        whole.feed(bytes, Time{0}, wholeOut);
        whole.expire(Time{1h}, wholeOut);
        Time now{0};
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min(bytes.size() - at, 1 + pick(6));
            chunked.feed(std::string_view(bytes).substr(at, n), Time{0}, chunkedOut);
            now += std::chrono::milliseconds(pick(40));
            if (pick(3) == 0) timed.expire(now, timedOut);
            timed.feed(std::string_view(bytes).substr(at, n), now, timedOut);
            at += n;
        }
        chunked.expire(Time{1h}, chunkedOut);
        timed.expire(now + 1h, timedOut);

        EXPECT_EQ(describe(chunkedOut), describe(wholeOut));
        // Releases are dropped whole; no answer here is long enough to lose its middle.
        for (const auto& [out, decoder] :
             {std::pair{&wholeOut, &whole}, std::pair{&timedOut, &timed}}) {
            std::string raw;
            for (const Stroke& s : *out) {
                EXPECT_FALSE(s.raw.empty());
                raw += s.raw;
            }
            EXPECT_EQ(raw.size() + decoder->dropped(), bytes.size());
            if (decoder->dropped() == 0) {
                EXPECT_EQ(hex(raw), hex(bytes));
            }
        }
        EXPECT_FALSE(whole.pending());
        EXPECT_FALSE(chunked.pending());
        EXPECT_FALSE(timed.pending());
    }
}

}  // namespace
}  // namespace torvanel
