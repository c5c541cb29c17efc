/* Load a module from memory and render 10 s of float stereo at 48 kHz
 * through the C interface; prints the frames rendered and the peak level.
 *
 *   kestal-play-c <module>
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <kestal/kestal.h>

/* The host's own part: the file's bytes in memory (null on failure). */
static void* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    void* bytes = NULL;
    long length;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (bytes = malloc((size_t)length)) != NULL && fread(bytes, 1, (size_t)length, f) != (size_t)length) {
        free(bytes);
        bytes = NULL;
    }
    *size = bytes != NULL ? (size_t)length : 0;
    fclose(f);
    return bytes;
}

static float peak(const float* samples, size_t count) {
    float p = 0.0f;
    for (size_t i = 0; i < count; ++i) p = fabsf(samples[i]) > p ? fabsf(samples[i]) : p;
    return p;
}

int main(int argc, char** argv) {
    size_t size = 0;
    void* bytes = argc > 1 ? read_file(argv[1], &size) : NULL;
    static float out[2 * 48000 * 10];

    /* The library's part. */
    kestal_settings settings;
    kestal_settings_default(&settings);
    settings.rate = 48000;
    int error = 0;
    kestal_song* song = kestal_load_memory(bytes, size, &settings, &error);
    size_t frames = song != NULL ? kestal_render_float(song, out, 48000 * 10, 2) : 0;
    kestal_free(song);

    free(bytes);
    if (song == NULL) {
        fprintf(stderr, "%s: %s\n", argc > 1 ? argv[1] : "(no module)", kestal_error_text(error));
        return 1;
    }
    printf("frames: %zu\npeak: %.3f\n", frames, peak(out, 2 * frames));
    return frames > 0 ? 0 : 1;
}
