// The text of a module as its tracker wrote it: the raw bytes of names kept
// beside the cleaned text the loaders store, the character set each format's
// files are written in, and decoding to UTF-8.
//
// Internal header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/module.h"
#include "kestal/types.h"

namespace kestal {

// The character set of a format's text.
enum class TextEncoding : u8 {
    cp437,   // the DOS trackers' code page 437
    latin1,  // ISO 8859-1: the Amiga, Atari, Acorn and Windows trackers
};

// How a format stores the line breaks of its song message.
enum class MessageLines : u8 {
    none,        // the format has no song message
    breaks,      // the message holds its own line breaks (CR, LF or CR LF)
    fixed_width, // lines of a fixed width, padded with spaces
};

struct FormatText {
    std::string_view loader_type;  // Loader.type of the format's loader
    TextEncoding encoding;
    MessageLines message;
    u16 line_width;  // characters a line with MessageLines::fixed_width
};

// One row per built-in loader; README's section on the library shows the
// same table.
inline constexpr FormatText kFormatTexts[] = {
    {"669", TextEncoding::cp437, MessageLines::fixed_width, 36},
    {"AMF", TextEncoding::cp437, MessageLines::none, 0},
    {"DigiBooster Pro", TextEncoding::latin1, MessageLines::none, 0},
    {"DIGI Booster", TextEncoding::latin1, MessageLines::none, 0},
    {"DSM", TextEncoding::cp437, MessageLines::none, 0},
    {"DSYM", TextEncoding::latin1, MessageLines::none, 0},
    {"DTM", TextEncoding::latin1, MessageLines::none, 0},
    {"FAR", TextEncoding::cp437, MessageLines::fixed_width, 66},
    {"GDM", TextEncoding::cp437, MessageLines::none, 0},
    {"IMF", TextEncoding::cp437, MessageLines::none, 0},
    {"IT", TextEncoding::cp437, MessageLines::breaks, 0},
    {"Galaxy Sound System", TextEncoding::latin1, MessageLines::none, 0},
    {"15-instrument module", TextEncoding::latin1, MessageLines::none, 0},
    {"Digitrakker", TextEncoding::cp437, MessageLines::breaks, 0},
    {"MED", TextEncoding::latin1, MessageLines::breaks, 0},
    {"Standard module", TextEncoding::latin1, MessageLines::none, 0},
    {"MTM", TextEncoding::cp437, MessageLines::fixed_width, 40},
    {"OKT", TextEncoding::latin1, MessageLines::none, 0},
    {"PSM", TextEncoding::cp437, MessageLines::none, 0},
    {"PTM", TextEncoding::cp437, MessageLines::none, 0},
    {"S3M", TextEncoding::cp437, MessageLines::none, 0},
    {"STM", TextEncoding::cp437, MessageLines::none, 0},
    {"STX", TextEncoding::cp437, MessageLines::none, 0},
    {"ULT", TextEncoding::cp437, MessageLines::fixed_width, 32},
    {"UNI", TextEncoding::latin1, MessageLines::breaks, 0},
    {"XM", TextEncoding::cp437, MessageLines::none, 0},
};

// The encoding of a loader's files: the table's, or ISO 8859-1 for a
// loader it does not list (a host's).
TextEncoding text_encoding_of(std::string_view loader_type);

// What a load keeps of a module's text beyond the cleaned fields: the
// encoding of its format, and the raw bytes of every text whose cleaned form
// lost something (bytes from 0x80 up, a message's CR LF pairs), keyed by the
// cleaned field's pointer. An entry answers only for the field it was made
// for: its cleaned copy must still equal the field.
struct ModuleText {
    struct Raw {
        const char* field;
        std::string cleaned;
        std::string raw;
    };
    TextEncoding encoding = TextEncoding::latin1;
    std::vector<Raw> raw;

    // Keeps `raw` for the cleaned text `field` (which may be empty: a name
    // of high bytes only cleans to nothing).
    void keep(const char* field, std::string_view raw_bytes);
};

// Decodes text bytes to UTF-8. Names: bytes below 0x20 become '.', as in the
// cleaned text. Messages: CR LF, CR and LF become "\n", tabs stay, other
// control bytes become '.'. Bytes from 0x7F up follow the encoding (ISO
// 8859-1's control range 0x7F..0x9F becomes '.').
std::string text_to_utf8(std::string_view bytes, TextEncoding encoding, bool message);

// A module's text field (title, type_name, comment, or a name of its
// instruments or samples) in UTF-8: the raw bytes kept for it when there
// are, else the field itself, decoded with the module's encoding. An empty
// field gives "".
std::string mod_text_utf8(const Module& module, const char* field, bool message);

}  // namespace kestal
