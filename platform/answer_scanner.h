// Answer scanner: reads the terminal's answers to the program's requests
// (control strings, and CSI sequences that no key sends) one byte at a time,
// however long and however split, and says where each ends and what of it a
// reply keeps. It knows nothing of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvanel {

// Of an answer, a reply keeps this many bytes (its start and its terminator);
// the rest is read and dropped.
inline constexpr std::size_t maxReplyBytes = 128;

// How the bytes stand inside an answer.
struct AnswerScan {
    enum class Kind : std::uint8_t { string, osc, csi };
    Kind kind = Kind::string;
    bool afterEsc = false;  // a string's ESC that may begin its ST
    std::uint8_t owed = 0;  // continuation bytes of a UTF-8 character
};

// Where a byte of an answer's body leaves it: more to come, ended with this
// byte, ended just before it, or ended before the ESC just before it, which
// with this byte begins what follows.
enum class Scanned { more, ended, endedBefore, endedBeforeEsc };

// Takes one byte of an answer's body.
Scanned scanAnswer(AnswerScan& scan, std::uint8_t b, bool utf8);

// The bytes of the terminator that `last` completed: ESC '\\' is two.
std::size_t terminatorLength(AnswerScan::Kind kind, bool afterEsc, char last);

// The reply's text: all of a short answer; of a long one its first bytes and
// its terminator, so that it still reads as the answer it is.
std::string replyText(std::string_view kept, std::size_t total, std::string_view terminator);

// The 8-bit forms of DCS, SOS, OSC, PM and APC.
constexpr bool isC1StringStart(std::uint8_t b) {
    return b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F;
}
// What follows ESC to begin the same strings: P X ] ^ _.
constexpr bool isStringIntroducer(char c) {
    return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_';
}

// The flags in the protocol's answer to its query (CSI ? flags u), or nothing
// when raw is some other answer.
std::optional<unsigned> keyboardFlagsReply(std::string_view raw);

}  // namespace torvanel
