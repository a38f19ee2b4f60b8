// Key decoder: terminal input bytes in, key strokes out. Pure: it reads no
// terminal and no clock; the caller passes the time, so tests are exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/keys.h"
#include "platform/answer_scanner.h"
#include "platform/legacy_keys.h"

namespace torvanel {

// What the program pushes (CSI > flags u) to a terminal that answers the
// keyboard enhancement protocol's query:
//    1  Esc, and keys with Alt or Ctrl, as sequences that cannot be mistaken;
//    4  the shifted key beside the key: the character of Shift with Ctrl or
//       Alt, which carries no text;
//    8  every key as a sequence: the only way Num Lock, Caps Lock, Scroll Lock
//       and a modifier pressed alone are reported at all;
//   16  the text a key types: what the layout, Shift, Caps Lock, AltGr or a
//       dead key made of it, so that typing is right on every layout.
// Not 2: releases are no strokes, and without it a repeat comes as a press.
inline constexpr unsigned keyboardFlags = 1 | 4 | 8 | 16;

class KeyDecoder {
public:
    using Time = std::chrono::nanoseconds;  // any fixed epoch; only differences count
    // A lone ESC is the Esc key, and an unfinished sequence none, once
    // nothing has followed its last byte for this long.
    static constexpr std::chrono::milliseconds escapeDelay{25};
    // Once an answer has begun, the terminal is talking: its pieces may come
    // further apart (a remote terminal's packets). A string's introducer
    // alone is the Alt key it also is a little later.
    static constexpr std::chrono::milliseconds answerDelay{100};
    // Of an answer of the terminal, the stroke keeps this many bytes (its
    // start and its terminator); the rest is read and dropped.
    static constexpr std::size_t maxReply = maxReplyBytes;

    // utf8Input: the terminal sends UTF-8; a character that has a code page
    // 437 glyph arrives as that one byte.
    explicit KeyDecoder(bool utf8Input = false) : utf8Input_(utf8Input) {}

    // Decodes what can be decoded; an incomplete sequence waits.
    void feed(std::string_view bytes, Time now, std::vector<Stroke>& out);
    // Decodes a waiting sequence as it stands once escapeDelay has passed.
    void expire(Time now, std::vector<Stroke>& out);
    // True while bytes wait for the rest of a sequence or an answer.
    bool pending() const { return !pending_.empty() || answer_.open; }
    // When expire will act, if something is pending: the delay counts from
    // the last byte that came, so an answer may arrive in slow pieces.
    Time deadline() const { return lastByte_ + (answer_.open ? answerDelay : escapeDelay); }
    // Hands back the undecoded bytes of a key and forgets them. An answer
    // that has not ended is forgotten too: it belongs to no reader.
    std::string takePending();
    // Bytes that no stroke carries: key releases, and the middle of an answer
    // longer than maxReply.
    std::size_t dropped() const { return dropped_; }

    // How the bytes stand inside an answer (a control string or CSI).
    using AnswerScan = torvanel::AnswerScan;

private:
    struct Answer {
        bool open = false;
        AnswerScan scan;
        std::string kept;  // the first maxReply bytes
        std::size_t total = 0;
    };
    struct Run;
    Run decodeAll(std::string_view s, bool force, std::vector<Stroke>& out,
                  std::size_t stop = std::string_view::npos);
    void openAnswer(std::string_view start, const AnswerScan& scan);
    std::size_t continueAnswer(std::string_view bytes, std::vector<Stroke>& out);
    void closeAnswer(std::size_t terminator, char last, std::vector<Stroke>& out);
    void forgetLastByte();
    void noteReply(const Stroke& stroke);

    bool utf8Input_;
    std::string pending_;
    Time lastByte_{};
    Answer answer_;
    bool brokenCharacter_ = false;  // inside a malformed UTF-8 sequence, taken byte by byte
    std::size_t dropped_ = 0;
    // The terminal answered the keyboard protocol's query: its CSI P is F1,
    // not the Del of terminals that send their own erase commands.
    bool speaksProtocol_ = false;
};

}  // namespace torvanel
