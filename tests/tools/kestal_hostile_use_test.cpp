// The kestal tool used the way a careless host or a hostile user would:
// outputs that are devices, FIFOs or links, trees with links, inputs that map
// to one output, signals to a running batch, names that are not UTF-8,
// standard output on a full device, inputs that cannot seek, stale temporary
// files, the mono level and the tags of encoded outputs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/med_file_builder.h"
#include "support/mod_file_builder.h"
#include "tools/kestal_tool_support.h"

namespace {

using namespace kestal_tool_test;
using Clock = std::chrono::steady_clock;

// The names of everything in `folder` (not below it), sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_fifo_node(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool is_char_device(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Everything a FIFO's writer sends, read without ever blocking for good:
// empty when nothing came within `limit`.
std::string read_fifo(const fs::path& fifo, std::chrono::seconds limit) {
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {};
    std::string data;
    bool writer_seen = false;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            writer_seen = true;
        } else if (n == 0 && writer_seen) {
            break;  // the writer closed its end
        }
    }
    close(fd);
    return data;
}

// Writes `bytes` into a FIFO once a reader has opened it; gives up (false)
// when none does within `limit`.
bool write_fifo(const fs::path& fifo, const std::vector<u8>& bytes, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int fd = -1;
    while (fd < 0 && Clock::now() < deadline) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return done == bytes.size();
}

// A module of `positions` times 64 rows at speed 6, tempo 125: 7.68 s each.
std::vector<u8> long_module(int positions) {
    ModFileBuilder b;
    b.title("long fixture")
        .sample(1, ModSampleDesc{"square", 16, 0, 20, 0, 16, std::vector<u8>(32, 40)})
        .order(std::vector<u8>(static_cast<std::size_t>(positions), 0));
    for (int row = 0; row < 64; row += 4) b.cell(0, row, 0, 428, 1);
    return b.bytes();
}

// The fixture with one sample only: a different sound under the same name.
std::vector<u8> other_module() {
    ModFileBuilder b;
    b.title("other fixture").sample(1, ModSampleDesc{"square", 16, 0, 40, 0, 16, std::vector<u8>(32, 90)}).order({0});
    for (int row = 0; row < 32; row += 2) b.cell(0, row, 1, 320, 1);
    b.cell(0, 31, 1, 0, 0, 0xD, 0x00);
    return b.bytes();
}

// A MED song whose annotation holds a copyright sign as the Amiga stores it
// (Latin-1 byte 0xA9), not as UTF-8.
std::vector<u8> med_with_latin1_annotation() {
    kestal_test::MedFile med;
    med.song_name = "annotated";
    med.annotation = "\xA9 1993 the composer";
    return med.build();
}

// The host name as the tool puts it into temporary names.
std::string tool_host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string host = name[0] != '\0' ? name : "localhost";
    for (char& c : host)
        if (c == '/' || c == '.') c = '_';
    return host;
}

// Outputs that are not regular files are written in place: a FIFO's reader
// gets the whole WAV, and a link is written through to its target (existing
// or not), its temporary file beside the target, never beside the link.
TEST_F(KestalTool, OutputsThatAreFifosOrLinksAreWrittenThrough) {
    ASSERT_EQ(kestal({"render", "-q", "fixture.mod", "-o", "ref.wav"}).status, 0);
    const std::string ref = slurp(root_ / "ref.wav");
    ASSERT_GT(ref.size(), 100000u);

    ASSERT_EQ(mkfifo((root_ / "out.fifo").c_str(), 0600), 0);
    auto received = std::async(std::launch::async, [&] { return read_fifo(root_ / "out.fifo", std::chrono::seconds(20)); });
    // (A run that waits for ever is ended by timeout and fails.)
    const ToolResult to_fifo = kestal({"render", "-q", "fixture.mod", "-f", "wav", "-o", "out.fifo"}, "timeout 60");
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    EXPECT_TRUE(received.get() == ref) << "the FIFO's reader did not get the render";
    EXPECT_TRUE(is_fifo_node(root_ / "out.fifo")) << "the FIFO was replaced";

    fs::create_directories(root_ / "real");
    std::ofstream(root_ / "real" / "old.wav") << "an old render";
    struct Case {
        const char* link;
        const char* target;  // as the link holds it
    };
    const Case cases[] = {{"to-old.wav", "real/old.wav"}, {"to-new.wav", "real/new.wav"},
                          {"chain.wav", "to-new2.wav"}, {"to-new2.wav", "real/new2.wav"}};
    for (const Case& c : cases) fs::create_symlink(c.target, root_ / c.link);
    for (const char* link : {"to-old.wav", "to-new.wav", "chain.wav"}) {
        SCOPED_TRACE(link);
        const ToolResult r = kestal({"render", "-q", "fixture.mod", "-o", link});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(root_ / link)) << "the link was replaced";
    }
    for (const char* target : {"old.wav", "new.wav", "new2.wav"}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(slurp(root_ / "real" / target) == ref);
    }
    // No temporary file is left anywhere.
    EXPECT_EQ(names_in(root_ / "real"), (std::vector<std::string>{"new.wav", "new2.wav", "old.wav"}));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"chain.wav", "fixture.mod", "out.fifo", "real", "ref.wav",
                                                         "to-new.wav", "to-new2.wav", "to-old.wav"}));
}

// Device nodes stay device nodes, and a write that fails says why. Making the
// nodes needs root; without it the system's own full device serves (which a
// user cannot replace).
TEST_F(KestalTool, DeviceOutputsAreWrittenInPlace) {
    struct Case {
        const char* name;
        unsigned minor;  // of the memory devices, major 1
        int status;
        const char* message;
    };
    const Case cases[] = {{"mynull", 3, 0, nullptr}, {"myfull", 7, 1, "cannot write myfull: No space left on device"}};
    if (geteuid() != 0) {
        const ToolResult r = kestal({"render", "-q", "fixture.mod", "-f", "wav", "-o", "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << r.err;
        GTEST_SKIP() << "not root: device nodes of the test's own are not made (only /dev/full was written)";
    }
    for (const Case& c : cases) {
        if (mknod((root_ / c.name).c_str(), S_IFCHR | 0666, makedev(1, c.minor)) != 0)
            GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = kestal({"render", "-q", "fixture.mod", "-f", "wav", "-o", c.name});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.message != nullptr) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_TRUE(is_char_device(root_ / c.name)) << "the device node was replaced";
    }
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"fixture.mod", "myfull", "mynull"}));
}

// -o names a file in a folder that must exist; -d makes its folders.
TEST_F(KestalTool, OutputFolderMustExistForOutputFile) {
    const ToolResult missing = kestal({"render", "-q", "fixture.mod", "-o", "missing/dir/x.wav"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("fixture.mod: cannot write missing/dir/x.wav: the folder missing/dir does not exist"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    const ToolResult made = kestal({"render", "-q", "fixture.mod", "-d", "new/dir"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::is_regular_file(root_ / "new" / "dir" / "fixture.mod.wav"));
}

// Links in a tree are named as walked: every output lands inside -d, and a
// link and its target in one tree give two outputs.
TEST_F(KestalTool, RecursiveOutputsAreNamedFromThePathAsWalked) {
    fs::create_directories(root_ / "t");
    fs::create_directories(root_ / "e" / "d");
    write_file(root_ / "e" / "d" / "s.mod", fixture_module());
    write_file(root_ / "t" / "x.mod", fixture_module());
    fs::create_symlink("../e/d/s.mod", root_ / "t" / "l.mod");  // out of the tree
    fs::create_symlink("x.mod", root_ / "t" / "y.mod");         // within it
    const ToolResult r = kestal({"render", "-R", "t", "-d", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered 3, refused 0, failed 0"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(root_ / "out"), (std::vector<std::string>{"l.mod.wav", "x.mod.wav", "y.mod.wav"}));
    EXPECT_EQ(names_in(root_ / "e" / "d"), (std::vector<std::string>{"s.mod"}));
}

// Inputs whose outputs would share a name are kept apart by a suffix, never
// written over each other; a suffixed name skips the names inputs have as
// their own.
TEST_F(KestalTool, InputsMappingToOneOutputAreKeptApart) {
    for (const char* d : {"c1", "c2", "c3"}) fs::create_directories(root_ / d);
    write_file(root_ / "c1" / "song.mod", fixture_module());
    write_file(root_ / "c2" / "song.mod", other_module());
    write_file(root_ / "c3" / "song.mod-2", long_module(1));
    const ToolResult r = kestal({"render", "c1/song.mod", "c2/song.mod", "c3/song.mod-2", "-d", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rendered 3, refused 0, failed 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("c2/song.mod: its output name is another input's; written as out/song.mod-3.wav"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names_in(root_ / "out"), (std::vector<std::string>{"song.mod-2.wav", "song.mod-3.wav", "song.mod.wav"}));
    const std::pair<const char*, const char*> expected[] = {
        {"c1/song.mod", "song.mod.wav"}, {"c2/song.mod", "song.mod-3.wav"}, {"c3/song.mod-2", "song.mod-2.wav"}};
    for (const auto& [input, output] : expected) {
        SCOPED_TRACE(input);
        ASSERT_EQ(kestal({"render", "-q", input, "-o", "alone.wav"}).status, 0);
        EXPECT_TRUE(slurp(root_ / "alone.wav") == slurp(root_ / "out" / output));
    }
}

// A signal to the batch's parent reaches every running render: the parent
// waits for them, their temporary files go, the summary says what was
// interrupted and the status is 128 plus the signal's number. No process of
// the run outlives it.
TEST_F(KestalTool, ASignalToTheBatchStopsEveryRender) {
    fs::create_directories(root_ / "in");
    for (const char* name : {"a.mod", "b.mod", "c.mod"}) write_file(root_ / "in" / name, long_module(127));
    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGHUP, 129}}) {
        SCOPED_TRACE(strsignal(c.signal));
        const fs::path out = root_ / ("out" + std::to_string(c.signal));
        const fs::path err = root_ / ("err" + std::to_string(c.signal));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);  // the run's processes are a group of their own
            if (chdir(root_.c_str()) != 0) _exit(120);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int n = open("/dev/null", O_RDWR);
            dup2(n, 0);
            dup2(n, 1);
            dup2(e, 2);
            execl(KESTAL_TOOL, KESTAL_TOOL, "render", "-j", "2", "in/a.mod", "in/b.mod", "in/c.mod", "-d",
                  out.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        setpgid(pid, pid);
        // Once both renders are writing, the signal goes to the parent alone
        // (on a loaded machine the second may start well after the first).
        bool writing = false;
        for (auto until = Clock::now() + std::chrono::seconds(20); !writing && Clock::now() < until;) {
            std::error_code ec;
            int parts = 0;
            for (const auto& e : fs::directory_iterator(out, ec))
                if (e.path().extension() == ".part") ++parts;
            writing = parts >= 2;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing) << "the two renders did not start";
        kill(pid, c.signal);
        int status = 0;
        pid_t done = 0;
        for (auto until = Clock::now() + std::chrono::seconds(20); done == 0 && Clock::now() < until;) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the batch did not end after the signal";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
        // A child left running would still be in the group.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool orphans = kill(-pid, 0) == 0;
        EXPECT_FALSE(orphans) << "renders outlived the batch";
        if (orphans) kill(-pid, SIGKILL);
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(out, ec))
            EXPECT_NE(e.path().extension(), ".part") << e.path();
        const std::string summary = slurp(err);
        EXPECT_NE(summary.find("rendered 0, refused 0, failed 0, interrupted 2, not started 1"), std::string::npos)
            << summary;
        EXPECT_NE(summary.find("  interrupted in/a.mod"), std::string::npos) << summary;
    }
}

// Names, messages and file names that are not UTF-8 never end the JSON
// output: their bytes are read as Latin-1.
TEST_F(KestalTool, InfoJsonTakesBytesThatAreNotUtf8) {
    fs::create_directories(root_ / "odd");
    write_file(root_ / "odd" / "a\xFF.mod", fixture_module());
    write_file(root_ / "odd" / "annotated.med", med_with_latin1_annotation());
    write_file(root_ / "odd" / "plain.mod", fixture_module());

    const ToolResult name = kestal({"info", "--json", "odd/a\xFF.mod"});
    ASSERT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(nlohmann::json::parse(name.out)["file"], "odd/a\u00FF.mod");

    const ToolResult message = kestal({"info", "--json", "odd/annotated.med"});
    ASSERT_EQ(message.status, 0) << message.err;
    const nlohmann::json med = nlohmann::json::parse(message.out);
    EXPECT_EQ(med["message"], "\u00A9 1993 the composer");
    EXPECT_EQ(med["title"], "annotated");

    // One such file among others keeps the whole array.
    const ToolResult tree = kestal({"info", "--json", "-R", "odd"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    const nlohmann::json all = nlohmann::json::parse(tree.out);
    ASSERT_TRUE(all.is_array());
    EXPECT_EQ(all.size(), 3u);

    // Valid UTF-8 is kept as it is.
    write_file(root_ / "odd" / "caf\u00E9.mod", fixture_module());
    const ToolResult utf8 = kestal({"info", "--json", "odd/caf\u00E9.mod"});
    ASSERT_EQ(utf8.status, 0) << utf8.err;
    EXPECT_EQ(nlohmann::json::parse(utf8.out)["file"], "odd/caf\u00E9.mod");
}

// What info and list print is checked: standard output on a full device is a
// failure with its reason.
TEST_F(KestalTool, StandardOutputWriteErrorsFail) {
    const std::vector<std::string> commands[] = {
        {"info", "fixture.mod"}, {"info", "--json", "fixture.mod"}, {"list"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        const ToolResult r = kestal(args, "", "/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kestal: cannot write standard output: No space left on device"), std::string::npos)
            << r.err;
    }
}

// An input that cannot seek is read once into memory: a FIFO describes and
// renders like the file (the stems load it once per channel).
TEST_F(KestalTool, FifoInputsAreRead) {
    ASSERT_EQ(kestal({"render", "-q", "--stems", "fixture.mod", "-o", "ref.wav"}).status, 0);
    const fs::path fifo = root_ / "in.mod";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    auto sent = std::async(std::launch::async, [&] { return write_fifo(fifo, fixture_module(), std::chrono::seconds(20)); });
    // (A run that waits for ever is ended by timeout and fails.)
    const ToolResult info = kestal({"info", "--json", "in.mod"}, "timeout 60");
    EXPECT_TRUE(sent.get());
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["title"], "tool fixture");
    EXPECT_EQ(j["format"], "MOD");

    sent = std::async(std::launch::async, [&] { return write_fifo(fifo, fixture_module(), std::chrono::seconds(20)); });
    const ToolResult render = kestal({"render", "-q", "--stems", "in.mod", "-o", "piped.wav"}, "timeout 60");
    EXPECT_TRUE(sent.get());
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_TRUE(slurp(root_ / "piped.wav") == slurp(root_ / "ref.wav"));
    for (int c = 1; c <= 4; ++c) {
        const std::string stem = "-ch0" + std::to_string(c) + ".wav";
        EXPECT_TRUE(slurp(root_ / ("piped" + stem)) == slurp(root_ / ("ref" + stem))) << stem;
    }
}

// A temporary file left by a killed run (".NAME.kestal-HOST-PID.part") is
// removed by the next run writing into its folder once its process is gone;
// a live process's and another host's are left alone.
TEST_F(KestalTool, StaleTemporaryFilesAreRemoved) {
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string host = tool_host_name();
    const std::string stale = ".song.wav.kestal-" + host + "-" + std::to_string(dead) + ".part";
    const std::string live = ".song.wav.kestal-" + host + "-" + std::to_string(getpid()) + ".part";
    const std::string foreign = ".song.wav.kestal-elsewhere_example-" + std::to_string(dead) + ".part";
    for (const std::string& name : {stale, live, foreign}) std::ofstream(root_ / name) << "part of a render";
    const ToolResult r = kestal({"render", "-q", "fixture.mod", "-o", "new.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root_ / stale));
    EXPECT_TRUE(fs::exists(root_ / live));
    EXPECT_TRUE(fs::exists(root_ / foreign));
}

// Mono is the mean of the two channels (rounded down), so it keeps the
// stereo level, in 16 and 8 bits, to a file and to standard output.
TEST_F(KestalTool, MonoIsTheMeanOfBothChannels) {
    // The fixture's channels are panned hard left and right.
    const ToolResult stereo_raw = kestal({"render", "fixture.mod", "-o", "-"});
    const ToolResult mono_raw = kestal({"render", "--mono", "fixture.mod", "-o", "-"});
    ASSERT_EQ(stereo_raw.status, 0);
    ASSERT_EQ(mono_raw.status, 0);
    const std::vector<short> stereo = raw_samples(stereo_raw.out);
    const std::vector<short> mono = raw_samples(mono_raw.out);
    ASSERT_EQ(mono.size() * 2, stereo.size());
    std::vector<short> left, right;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        left.push_back(stereo[2 * i]);
        right.push_back(stereo[2 * i + 1]);
        if (mono[i] != static_cast<short>((stereo[2 * i] + stereo[2 * i + 1]) >> 1)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_LE(rms(mono), std::max(rms(left), rms(right)));
    EXPECT_GT(rms(mono), 0.5 * std::max(rms(left), rms(right)));

    ASSERT_EQ(kestal({"render", "-q", "--mono", "fixture.mod", "-o", "mono.wav"}).status, 0);
    EXPECT_TRUE(read_sound(root_ / "mono.wav").samples == mono);

    // 8 bits: unsigned samples, the mean taken on them.
    const std::string stereo8 = kestal({"render", "--bits", "8", "fixture.mod", "-o", "-"}).out;
    const std::string mono8 = kestal({"render", "--bits", "8", "--mono", "fixture.mod", "-o", "-"}).out;
    ASSERT_EQ(mono8.size() * 2, stereo8.size());
    std::size_t mismatches8 = 0;
    for (std::size_t i = 0; i < mono8.size(); ++i) {
        const unsigned mean = (static_cast<u8>(stereo8[2 * i]) + static_cast<u8>(stereo8[2 * i + 1])) >> 1;
        if (static_cast<u8>(mono8[i]) != mean) ++mismatches8;
    }
    EXPECT_EQ(mismatches8, 0u);
}

// Encoded outputs carry the title, the tracker (as the software) and the
// song message, as UTF-8; WAV stays the bare render.
TEST_F(KestalTool, EncodedOutputsCarryTheSongsTags) {
    write_file(root_ / "annotated.med", med_with_latin1_annotation());
    const ToolResult info = kestal({"info", "--json", "annotated.med"});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string tracker = nlohmann::json::parse(info.out)["tracker"];
    ASSERT_FALSE(tracker.empty());
    // With whether the format has a place for the software that libsndfile
    // reads back (its MP3 tags have none).
    const std::pair<std::string, bool> formats[] = {{"flac", true}, {"ogg", true}, {"opus", true}, {"mp3", false}};
    const std::vector<std::string> offered = offered_formats();
    int checked = 0;
    for (const auto& [name, has_software] : formats) {
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
        SCOPED_TRACE(name);
        const std::string out = "tagged." + name;
        ASSERT_EQ(kestal({"render", "-q", "annotated.med", "-o", out}).status, 0);
        SF_INFO sf_info{};
        SNDFILE* f = sf_open((root_ / out).c_str(), SFM_READ, &sf_info);
        ASSERT_NE(f, nullptr);
        auto text = [f](int which) {
            const char* s = sf_get_string(f, which);
            return std::string(s != nullptr ? s : "");
        };
        EXPECT_EQ(text(SF_STR_TITLE), "annotated");
        EXPECT_EQ(text(SF_STR_COMMENT), "\u00A9 1993 the composer");
        // libsndfile adds its own name to the software text.
        if (has_software) {
            EXPECT_EQ(text(SF_STR_SOFTWARE).rfind(tracker, 0), 0u) << text(SF_STR_SOFTWARE);
        }
        sf_close(f);
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "this libsndfile writes none of the encoded formats";
    ASSERT_EQ(kestal({"render", "-q", "annotated.med", "-o", "plain.wav"}).status, 0);
    SF_INFO wav_info{};
    SNDFILE* wav = sf_open((root_ / "plain.wav").c_str(), SFM_READ, &wav_info);
    ASSERT_NE(wav, nullptr);
    EXPECT_EQ(sf_get_string(wav, SF_STR_TITLE), nullptr);
    sf_close(wav);
}

}  // namespace
