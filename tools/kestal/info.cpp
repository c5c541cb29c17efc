// The info sub-command: what a module holds, as text or as JSON.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "kestal/core.h"
#include "kestal/module.h"
#include "tools/kestal/commands.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace kestal_tool {

namespace {

// Names and messages hold whatever bytes the file held: the JSON text gets
// them as UTF-8 (to_utf8).
std::string text_or_empty(const char* s) { return s != nullptr ? to_utf8(s) : ""; }

int sample_bits(const Sample& s) {
    const u16 stored = s.in_flags != 0 ? s.in_flags : s.flags;
    return (stored & SMP_16BIT) != 0 ? 16 : 8;
}

nlohmann::json describe(const std::string& file, const Module* m, double seconds) {
    nlohmann::json j;
    j["file"] = to_utf8(file);
    j["format"] = format_name(file);
    j["tracker"] = text_or_empty(m->type_name);
    j["title"] = text_or_empty(m->title);
    j["channels"] = m->num_channels;
    j["positions"] = m->num_positions;
    j["patterns"] = m->num_patterns;
    j["instruments"] = nlohmann::json::array();
    if (m->instruments != nullptr)
        for (int i = 0; i < m->num_instruments; ++i)
            j["instruments"].push_back({{"name", text_or_empty(m->instruments[i].name)}});
    j["samples"] = nlohmann::json::array();
    if (m->samples != nullptr) {
        for (int i = 0; i < m->num_samples; ++i) {
            const Sample& s = m->samples[i];
            j["samples"].push_back({{"name", text_or_empty(s.name)},
                                    {"length", s.length},
                                    {"loop_start", s.loop_start},
                                    {"loop_end", s.loop_end},
                                    {"loop", (s.flags & SMP_LOOP) != 0},
                                    {"bits", sample_bits(s)}});
        }
    }
    j["message"] = text_or_empty(m->comment);
    j["duration_seconds"] = seconds;
    return j;
}

// The plain text shows the same UTF-8 texts as the JSON.
void print_text(const nlohmann::json& j) {
    auto str = [](const nlohmann::json& v) { return v.get<std::string>(); };
    print_out("File:        %s\n", str(j["file"]).c_str());
    print_out("Format:      %s (%s)\n", str(j["format"]).c_str(), str(j["tracker"]).c_str());
    print_out("Title:       %s\n", str(j["title"]).c_str());
    print_out("Channels:    %d\n", j["channels"].get<int>());
    print_out("Positions:   %d\n", j["positions"].get<int>());
    print_out("Patterns:    %d\n", j["patterns"].get<int>());
    print_out("Duration:    %s\n", format_time(j["duration_seconds"].get<double>(), true).c_str());
    const auto& instruments = j["instruments"];
    if (!instruments.empty()) {
        print_out("Instruments: %zu\n", instruments.size());
        int n = 1;
        for (const auto& ins : instruments) print_out("  %3d  %s\n", n++, str(ins["name"]).c_str());
    }
    const auto& samples = j["samples"];
    print_out("Samples:     %zu\n", samples.size());
    int n = 1;
    for (const auto& s : samples) {
        // Empty slots are left out of the text; JSON lists every sample.
        if (s["length"].get<unsigned>() == 0 && str(s["name"]).empty()) {
            ++n;
            continue;
        }
        char loop[64] = "";
        if (s["loop"].get<bool>())
            std::snprintf(loop, sizeof loop, "loop %u-%u", s["loop_start"].get<unsigned>(), s["loop_end"].get<unsigned>());
        print_out("  %3d  %-28s %8u frames  %2d-bit  %s\n", n++, str(s["name"]).c_str(), s["length"].get<unsigned>(),
                    s["bits"].get<int>(), loop);
    }
    const std::string message = str(j["message"]);
    if (!message.empty()) {
        print_out("Message:\n");
        std::string line;
        for (char c : message + "\n") {
            if (c == '\n' || c == '\r') {
                print_out("  %s\n", line.c_str());
                line.clear();
            } else {
                line += c;
            }
        }
    }
}

}  // namespace

int info_command(const InfoOptions& options) {
    int failures = 0;
    const std::vector<InputFile> inputs = collect_inputs(options.inputs, options.recursive, failures);
    std::string error;
    if (!open_output("nosound", error)) {
        report("kestal", error);
        return EXIT_SOME_FAILED;
    }
    nlohmann::json all = nlohmann::json::array();
    bool first = true;
    for (const InputFile& in : inputs) {
        if (interrupted()) break;
        Module* module = load_module(in.path, error);
        if (module == nullptr) {
            report(in.path, error);
            ++failures;
            continue;
        }
        const double seconds = song_length_once(module);
        nlohmann::json j = describe(in.path, module, seconds);
        mod_free(module);
        if (options.json) {
            all.push_back(std::move(j));
        } else {
            if (!first) print_out("\n");
            print_text(j);
            first = false;
        }
    }
    lib_exit();
    if (options.json) {
        // One object for one file given as a file, an array otherwise.
        const bool single = options.inputs.size() == 1 && inputs.size() == 1 && all.size() == 1 &&
                            inputs.front().path == options.inputs.front();
        // Every text is UTF-8 by now; replacing what is not stays the last
        // resort that keeps one string from ending the run.
        const std::string text =
            (single ? all.front() : all).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        print_out("%s\n", text.c_str());
    }
    if (!finish_standard_output()) return EXIT_SOME_FAILED;
    if (interrupted()) return interrupted_status();
    return failures == 0 ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
}

}  // namespace kestal_tool
