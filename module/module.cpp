// Releasing a module and everything it owns.

#include "kestal/module.h"

#include <cstdlib>
#include <cstring>

#include "kestal/core.h"
#include "kestal/loader.h"
#include "kestal/player.h"
#include "module/load.h"
#include "module/text.h"

namespace kestal {

void mod_free_contents(Module& record) {
    Module* const module = &record;
    play_release(module);

    delete module->text;
    module->text = nullptr;
    std::free(module->title);
    std::free(module->comment);
    std::free(module->type_name);
    std::free(module->positions);
    std::free(module->pattern_tracks);
    std::free(module->pattern_rows);

    // The arrays may be absent when a loader failed before allocating them
    // but after setting their counts.
    if (module->tracks != nullptr) {
        for (u32 t = 0; t < module->num_tracks; ++t) std::free(module->tracks[t]);
        std::free(module->tracks);
    }

    if (module->instruments != nullptr) {
        for (u32 i = 0; i < module->num_instruments; ++i) std::free(module->instruments[i].name);
        std::free(module->instruments);
    }

    if (module->samples != nullptr) {
        lib_forget_samples(module->samples, module->num_samples);
        for (u32 s = 0; s < module->num_samples; ++s) {
            Sample& sample = module->samples[s];
            if (sample.handle >= 0) lib_sample_unload(sample.handle);
            std::free(sample.name);
        }
        std::free(module->samples);
    }

    std::memset(module, 0, sizeof(Module));
}

void mod_free(Module* module) {
    if (module == nullptr) return;
    mod_free_contents(*module);
    // The framework's record under construction is static: it is only cleared.
    if (module != &ldr_module) std::free(module);
}

}  // namespace kestal
