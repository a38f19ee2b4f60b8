// Answer scanner: where a control string or an answer's CSI ends.
#include "platform/answer_scanner.h"

namespace torvanel {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t st8 = 0x9C;
constexpr std::uint8_t bel = 0x07;

using Kind = AnswerScan::Kind;

}  // namespace

// A string ends at ST (ESC \\ or 9Ch), an OSC also at BEL; with UTF-8 input, a
// 9Ch that continues a character is part of it. Any other ESC or 8-bit
// control cuts a string off and begins what follows, as it does in a
// terminal's own parser: a string that never ended ends there, and whatever
// keys come after it are keys. A CSI ends at its final byte; an ESC cuts it
// off as well.
Scanned scanAnswer(AnswerScan& scan, std::uint8_t b, bool utf8) {
    if (scan.kind == Kind::csi) {
        if (b >= 0x40 && b <= 0x7E) return Scanned::ended;
        return b == esc ? Scanned::endedBefore : Scanned::more;
    }
    if (scan.afterEsc) {
        scan.afterEsc = false;
        // An ESC before the 8-bit ST is taken as content.
        if (b == '\\' || b == st8) return Scanned::ended;
        return Scanned::endedBeforeEsc;
    }
    if (utf8 && scan.owed > 0 && b >= 0x80 && b <= 0xBF) {
        --scan.owed;
        return Scanned::more;
    }
    scan.owed = 0;
    if (b == esc) {
        scan.afterEsc = true;
    } else if (b == st8 || (b == bel && scan.kind == Kind::osc)) {
        return Scanned::ended;
    } else if (b >= 0x80 && b <= 0x9F) {
        return Scanned::endedBefore;
    } else if (utf8 && b >= 0xC2 && b <= 0xF4) {
        scan.owed = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    }
    return Scanned::more;
}

std::size_t terminatorLength(Kind kind, bool afterEsc, char last) {
    return kind != Kind::csi && afterEsc && last == '\\' ? 2 : 1;
}

std::string replyText(std::string_view kept, std::size_t total, std::string_view terminator) {
    if (total <= maxReplyBytes) return std::string(kept.substr(0, total));
    std::string raw(kept.substr(0, maxReplyBytes - terminator.size()));
    raw += terminator;
    return raw;
}

std::optional<unsigned> keyboardFlagsReply(std::string_view raw) {
    if (raw.starts_with("\x1b[?")) {
        raw.remove_prefix(3);
    } else if (raw.starts_with("\x9b?")) {
        raw.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    if (!raw.ends_with('u')) return std::nullopt;
    raw.remove_suffix(1);
    if (raw.empty() || raw.size() > 3) return std::nullopt;
    unsigned flags = 0;
    for (char c : raw) {
        if (c < '0' || c > '9') return std::nullopt;
        flags = flags * 10 + static_cast<unsigned>(c - '0');
    }
    return flags;
}

}  // namespace torvanel
