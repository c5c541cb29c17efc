// The info sub-command: what a module holds, as text or as JSON.

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kestal/core.h"
#include "kestal/module.h"
#include "tools/kestal/commands.h"
#include "tools/kestal/tool.h"

using namespace kestal;

namespace kestal_tool {

namespace {

// The texts come from the song as the library decodes them (UTF-8);
// to_utf8 keeps valid UTF-8 as it is and stands guard for the JSON text.
std::string text_of(const std::string& s) { return to_utf8(s); }

int sample_bits(const Sample& s) {
    const u16 stored = s.in_flags != 0 ? s.in_flags : s.flags;
    return (stored & SMP_16BIT) != 0 ? 16 : 8;
}

// The song gives the texts, the subsongs and the durations; the module
// (loaded beside it) the pattern count and the sample data's shape.
nlohmann::json describe(const std::string& file, const Song& song, const Module* m) {
    nlohmann::json j;
    j["file"] = to_utf8(file);
    j["format"] = format_name(file);
    j["tracker"] = text_of(song.format());
    j["title"] = text_of(song.title());
    j["channels"] = song.channels();
    j["positions"] = song.order_count();
    j["patterns"] = m->num_patterns;
    j["instruments"] = nlohmann::json::array();
    for (const std::string& name : song.instrument_names()) j["instruments"].push_back({{"name", text_of(name)}});
    j["samples"] = nlohmann::json::array();
    const std::vector<std::string> names = song.sample_names();
    if (m->samples != nullptr) {
        for (int i = 0; i < m->num_samples; ++i) {
            const Sample& s = m->samples[i];
            const auto index = static_cast<std::size_t>(i);
            j["samples"].push_back({{"name", index < names.size() ? text_of(names[index]) : std::string()},
                                    {"length", s.length},
                                    {"loop_start", s.loop_start},
                                    {"loop_end", s.loop_end},
                                    {"loop", (s.flags & SMP_LOOP) != 0},
                                    {"bits", sample_bits(s)}});
        }
    }
    j["message"] = text_of(song.message());
    j["duration_seconds"] = song.duration();
    j["subsongs"] = nlohmann::json::array();
    int index = 0;
    for (const SubsongInfo& sub : song.subsongs())
        j["subsongs"].push_back(
            {{"index", index++}, {"first_position", sub.first_order}, {"duration_seconds", sub.duration}});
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
    const auto& subsongs = j["subsongs"];
    print_out("Subsongs:    %zu\n", subsongs.size());
    if (subsongs.size() > 1)
        for (const auto& sub : subsongs)
            print_out("  %3d  from position %3d  %s\n", sub["index"].get<int>(), sub["first_position"].get<int>(),
                      format_time(sub["duration_seconds"].get<double>(), true).c_str());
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
        std::unique_ptr<Song> song = load_song(in.path, SongSettings{}, error);
        Module* module = song != nullptr ? load_module(in.path, error) : nullptr;
        if (module == nullptr) {
            report(in.path, error);
            ++failures;
            continue;
        }
        nlohmann::json j = describe(in.path, *song, module);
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
