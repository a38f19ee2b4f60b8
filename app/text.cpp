// The text operations of the logic.
#include "app/text.h"

#include "console/frame.h"

namespace torvanel {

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
    if (count < 0) raiseError(errors::illegalFunctionCall);
    return source.substr(0, static_cast<std::size_t>(count));
}

Text clockText(const LocalTime& reading) {
    int hours = reading.hour;
    int minutes = reading.minute;
    int seconds = reading.second;
    if (reading.hundredths >= 50) ++seconds;
    if (seconds >= 60) {
        seconds -= 60;
        ++minutes;
    }
    if (minutes >= 60) {
        minutes -= 60;
        ++hours;
    }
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

}  // namespace torvanel
