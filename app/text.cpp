// The text operations of the logic.
#include "app/text.h"

#include "console/errors.h"

namespace torvanel {

// Session::run and Program both derive the target through this, so the early check judges the same
// text the wait loop compares. A trailing blank stays: "16:34 " has six characters and matches no
// minute.
Text commandTail(std::string_view rawTail) {
    std::size_t i = 0;
    while (i < rawTail.size() && rawTail[i] == ' ') ++i;
    Text tail;
    for (; i < rawTail.size(); ++i) {
        char c = rawTail[i];
        if (c == '\r' || c == '\0') break;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        tail += c;
    }
    return tail;
}

bool textEquals(const Text& a, const Text& b) {
    // std::string's comparison is already exact: length first, then every byte.
    return a == b;
}

Text leftText(const Text& source, int count) {
    // Tested before the cast: as an unsigned size, -1 would become huge and select the whole text.
    if (count < 0) raiseError(errors::illegalFunctionCall);
    return source.substr(0, static_cast<std::size_t>(count));
}

Text clockText(const LocalTime& reading) {
    int hours = reading.hour;
    int minutes = reading.minute;
    int seconds = reading.second;
    // The carry runs upward from here: 23:59:59.50 makes 60 seconds, then 60 minutes, then hour
    // 24.
    if (reading.hundredths >= 50) ++seconds;
    if (seconds >= 60) {
        seconds -= 60;
        ++minutes;
    }
    if (minutes >= 60) {
        minutes -= 60;
        ++hours;
    }
    // Prefilled with colons, so the digits written at 0, 3 and 6 leave positions 2 and 5 as
    // separators.
    Text text(8, ':');
    auto put = [&text](std::size_t at, int value) {
        text[at] = static_cast<char>('0' + value / 10 % 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    put(0, hours);
    put(3, minutes);
    put(6, seconds);
    return text;
}

bool canMatchClock(const Text& target) {
    auto digit = [&](std::size_t at) { return target[at] >= '0' && target[at] <= '9'; };
    // The length comes first, since the indexes after it need all five characters.
    if (target.size() != 5 || !digit(0) || !digit(1) || target[2] != ':' || !digit(3) || !digit(4))
        return false;
    int hours = (target[0] - '0') * 10 + (target[1] - '0');
    int minutes = (target[3] - '0') * 10 + (target[4] - '0');
    // 24:00 passes because clockText leaves hour 24 unwrapped; 24:01 does not.
    return minutes < 60 && (hours < 24 || (hours == 24 && minutes == 0));
}

bool isHelpWord(const Text& target) {
    return textEquals(target, Text(helpWord)) || textEquals(target, Text(slashHelpWord));
}

// An empty target counts too, as it fails the length test.
bool waitsForever(const Text& target) { return !isHelpWord(target) && !canMatchClock(target); }

std::string targetNeverMatchesLine(const Text& target) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (char c : target) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside the hex
        // digits.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // An ESC byte, 0x1b, comes out as the four characters \x1b.
            quoted += "\\x";
            quoted += hex[byte >> 4];
            quoted += hex[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "torvanel: target " + quoted +
           " can never match the clock; give the time as HH:MM, 00:00 to 24:00\n";
}

}  // namespace torvanel
