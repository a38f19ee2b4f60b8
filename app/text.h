// The text operations of the logic: the command tail, exact comparison, the
// first characters of a text and the clock text.
#pragma once

#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/types.h"

namespace torvanel {

// The normalised tail: leading blanks skipped (blanks only, not tabs), copied
// up to a CR, a NUL or the end, a..z raised to A..Z, nothing trimmed.
Text commandTail(std::string_view rawTail);

// Byte for byte: same length, same bytes.
bool textEquals(const Text& a, const Text& b);

// The first n bytes of source; error 5 for a negative count.
Text leftText(const Text& source, int count);

// hh:mm:ss rounded to the nearest second. The hours are not wrapped: the last
// half second of the day reads 24:00:00.
Text clockText(const LocalTime& reading);

// The help words: either shows the usage screen instead of waiting.
inline constexpr std::string_view helpWord = "H";
inline constexpr std::string_view slashHelpWord = "/H";
bool isHelpWord(const Text& target);

// A target that is no help word and that no clock text can match: the wait
// for it ends only by F10.
bool waitsForever(const Text& target);

// Whether the target can ever equal the first five characters of a clock
// text: two digits, a colon and two digits, from 00:00 to 23:59, or 24:00,
// which the clock reads in the last half second of a day.
bool canMatchClock(const Text& target);

// The line for standard error when no one can see the screen and the target
// can never match: it names the target, quoted so that no byte of it acts on
// a terminal that shows the log, and the form it should have.
std::string targetNeverMatchesLine(const Text& target);

}  // namespace torvanel
