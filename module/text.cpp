// Decoding module text to UTF-8 (see module/text.h).

#include "module/text.h"

#include <array>
#include <cstring>

namespace kestal {

namespace {

// Code page 437, bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// Code page 437's glyph for 0x7F.
constexpr char16_t kCp437House = 0x2302;

// Handles code points up to 0xFFFF, which covers the callers here: they pass table entries or
// single byte values. U+00E9 takes the two-byte form C3 A9, and U+2592 the three-byte form E2 96
// 92.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

TextEncoding text_encoding_of(std::string_view loader_type) {
    // The match is exact and case-sensitive, so a loader whose type string differs from its row in
    // any character gets the fallback below.
    for (const FormatText& f : kFormatTexts)
        if (f.loader_type == loader_type) return f.encoding;
    return TextEncoding::latin1;
}

void ModuleText::keep(const char* field, std::string_view raw_bytes) {
    if (field == nullptr) return;
    // The copy of the cleaned text lets mod_text_utf8 notice that the memory at this address has
    // since come to hold other text.
    raw.push_back(Raw{field, std::string(field), std::string(raw_bytes)});
}

std::string text_to_utf8(std::string_view bytes, TextEncoding encoding, bool message) {
    std::string out;
    // Only a starting size: a code page 437 byte can grow to three bytes of output.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare as below
        // 0x20 and turn into dots.
        const u8 b = static_cast<u8>(bytes[i]);
        if (message && (b == '\r' || b == '\n')) {
            // Steps over the LF of a CR LF pair so that it gives one line break, not two.
            if (b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            out += '\n';
        } else if (message && b == '\t') {
            out += '\t';
        } else if (b < 0x20) {
            out += '.';
        } else if (b < 0x7F) {
            out += static_cast<char>(b);
        } else if (encoding == TextEncoding::cp437) {
            // 0x7F needs its own constant because the table starts at 0x80, and b - 0x80 would
            // index before it.
            put_utf8(out, b == 0x7F ? kCp437House : kCp437High[b - 0x80]);
        } else {
            // From 0xA0 up, an ISO 8859-1 byte equals its Unicode code point, so no table is
            // needed.
            if (b < 0xA0)
                out += '.';
            else
                put_utf8(out, b);
        }
    }
    return out;
}

std::string mod_text_utf8(const Module& module, const char* field, bool message) {
    if (field == nullptr) return std::string();
    const TextEncoding encoding = module.text != nullptr ? module.text->encoding : TextEncoding::latin1;
    if (module.text != nullptr) {
        // The first comparison is of addresses, the second of contents.
        for (const ModuleText::Raw& r : module.text->raw)
            if (r.field == field && r.cleaned == field) return text_to_utf8(r.raw, encoding, message);
    }
    return text_to_utf8(field, encoding, message);
}

}  // namespace kestal
