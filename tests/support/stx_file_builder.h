// Composes STX files (Scream Tracker 2 songs for the music interface kit)
// byte by byte for loader tests. Patterns and instruments use the S3M
// builder's events and instrument descriptions.
#pragma once

#include <string>
#include <vector>

#include "kestal/types.h"
#include "support/s3m_file_builder.h"

using namespace kestal;

namespace kestal_test {

struct StxFile {
    std::string title = "stx song";
    std::string tracker = "!Scream!";
    u8 speed = 0x60;
    // Patterns led by a length word equal to the header's pattern size (the
    // older converter's layout); otherwise the rows start at the paragraph.
    bool length_words = false;
    std::vector<u8> orders = {0};
    std::vector<S3mInstrument> instruments = {S3mInstrument{}};
    std::vector<std::vector<S3mEvent>> patterns = {{}};

    std::vector<u8> build() const;
};

}  // namespace kestal_test
