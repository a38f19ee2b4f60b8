// Key decoder: terminal input bytes in, key strokes out. Pure: it reads no
// terminal and no clock; the caller passes the time, so tests are exact.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "console/keys.h"

namespace torvanel {

class KeyDecoder {
public:
    using Time = std::chrono::nanoseconds;  // any fixed epoch; only differences count
    // A lone ESC, or an unfinished sequence, is taken as typed once nothing
    // has followed it for this long.
    static constexpr std::chrono::milliseconds escapeDelay{25};

    // utf8Input: the terminal sends UTF-8; a character that has a code page
    // 437 glyph arrives as that one byte.
    explicit KeyDecoder(bool utf8Input = false) : utf8Input_(utf8Input) {}

    // Decodes what can be decoded; an incomplete sequence waits.
    void feed(std::string_view bytes, Time now, std::vector<Stroke>& out);
    // Decodes a waiting sequence as it stands once escapeDelay has passed.
    void expire(Time now, std::vector<Stroke>& out);
    // True while bytes wait for the rest of a sequence.
    bool pending() const { return !pending_.empty(); }
    // When expire will act, if something is pending.
    Time deadline() const { return pendingSince_ + escapeDelay; }
    // Hands back the undecoded bytes and forgets them.
    std::string takePending();

private:
    bool utf8Input_;
    std::string pending_;
    Time pendingSince_{};
};

}  // namespace torvanel
