// Building and saving an image of seven device files of 1 MB of HEX text each, against
// /bin/cat of the same files into one file, measured in the same run.
// Target: build + save takes at most twice as long as cat.
// The save also flushes its file to disk before the rename and the folder after it, which
// cat does not do; cat followed by an fsync of its output is printed beside it, and the
// save without the folder flush and without any flush below it, to show what each costs.
// Usage: bench_image [rounds] [lf]   (lf: device files with LF line ends instead of CR LF)
// Prints the best times and the ratios; exits 1 when the ratio to cat is above the target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "catalogue/Catalogue.h"
#include "image/ImageBuilder.h"
#include "core/AtomicFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 7;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr double kTargetRatio = 2.0;

// A checksum-correct data record of 16 bytes, as device files hold them.
std::string DataRecord(unsigned address, unsigned seed) {
    static const char kHex[] = "0123456789ABCDEF";
    unsigned char bytes[20] = {16, static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), 0};
    for (int i = 0; i < 16; ++i) bytes[4 + i] = static_cast<unsigned char>(seed * 31 + i * 7 + address);
    unsigned sum = 0;
    std::string line = ":";
    for (unsigned char b : bytes) {
        sum += b;
        line += kHex[b >> 4];
        line += kHex[b & 15];
    }
    unsigned char check = static_cast<unsigned char>(0x100 - (sum & 0xFF));
    line += kHex[check >> 4];
    line += kHex[check & 15];
    return line;
}

void WriteHexFile(const fs::path& path, std::size_t bytes, unsigned seed, const std::string& lineEnd) {
    std::string text;
    for (unsigned address = 0; text.size() + 60 < bytes; address = (address + 16) & 0xFFFF)
        text += DataRecord(address, seed) + lineEnd;
    text += ":00000001FF" + lineEnd;
    std::ofstream(path, std::ios::binary) << text;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// /bin/cat files > out; optionally flushes out to disk afterwards.
double TimeCat(const std::vector<std::string>& files, const std::string& out, bool flush) {
    const auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>("cat")};
    for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn /bin/cat");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cat failed\n");
        std::exit(2);
    }
    if (flush) {
        int fd = open(out.c_str(), O_WRONLY);
        fsync(fd);
        close(fd);
    }
    return Seconds(Clock::now() - start);
}

// The real calls, but without flushing to disk: shows what the flushes cost.
struct NoFlushCalls : crvu::FileSystemCalls {
    int fsync(int) override { return 0; }
};

// The real calls, but the folder is not flushed after the rename: shows what making the
// rename itself durable costs beside flushing the data.
struct DataFlushOnlyCalls : crvu::FileSystemCalls {
    int fsync(int fd) override {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return crvu::FileSystemCalls::fsync(fd);
    }
};

double TimeBuildAndSave(const crvu::CatalogueState& state, const std::string& out,
                        crvu::FileSystemCalls& sys = crvu::SystemFileCalls()) {
    struct Silent : crvu::UiServices {
        void showError(const std::string& t) override { std::fprintf(stderr, "%s\n", t.c_str()); }
        void showInformation(const std::string&) override {}
        bool askQuestion(const std::string&) override { return false; }
    } ui;
    const auto start = Clock::now();
    std::optional<crvu::BuiltImage> image = crvu::BuildConfigurationImage(state, ui);
    if (!image) std::exit(2);
    crvu::WriteTextFile(out, image->lines.text(), sys);
    return Seconds(Clock::now() - start);
}

// The fastest round: other processes on the machine only ever add time.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string lineEnd = argc > 2 && std::string(argv[2]) == "lf" ? "\n" : "\r\n";

    std::string pattern = (fs::temp_directory_path() / "bench-image-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 2;
    const fs::path dir = pattern;
    fs::create_directory(dir / "Files");
    const fs::path previous = fs::current_path();
    fs::current_path(dir);

    auto state = std::make_unique<crvu::CatalogueState>();
    WriteHexFile("Files/base.hex", 64 * 1024, 99, lineEnd);
    state->catalogue.baseImageFile = "Files\\base.hex";
    state->catalogue.tableAddress = 0x1000;
    state->storedChecksum = crvu::ChecksumText(state->checksum);
    state->versionsConsistent = true;
    std::vector<std::string> catInputs{"Files/base.hex"};
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "dev" + std::to_string(i) + ".hex";
        WriteHexFile(dir / "Files" / name, kFileBytes, static_cast<unsigned>(i), lineEnd);
        crvu::TDeviceDescriptor& d = state->catalogue.devices[i];
        d.name = "Device " + std::to_string(i);
        d.code = 0x100 * (i + 1);
        d.fileCount = 1;
        d.files[0] = "Files\\" + name;
        state->configuration.devices[i] = &d;
        catInputs.push_back("Files/" + name);
    }
    state->catalogue.count = kFiles;
    state->configuration.count = kFiles;
    state->configuration.usedSlots = kFiles;

    // One warm-up of each, so that every round reads from the page cache.
    TimeCat(catInputs, "cat.hex", false);
    TimeBuildAndSave(*state, "KV550M.hex");

    NoFlushCalls noFlush;
    DataFlushOnlyCalls dataFlushOnly;
    std::vector<double> cat, catFlushed, ours, oursDataFlushed, oursUnflushed;
    for (int r = 0; r < rounds; ++r) {
        cat.push_back(TimeCat(catInputs, "cat.hex", false));
        catFlushed.push_back(TimeCat(catInputs, "cat.hex", true));
        ours.push_back(TimeBuildAndSave(*state, "KV550M.hex"));
        oursDataFlushed.push_back(TimeBuildAndSave(*state, "KV550M.hex", dataFlushOnly));
        oursUnflushed.push_back(TimeBuildAndSave(*state, "KV550M.hex", noFlush));
    }
    const double tCat = Best(cat), tCatFlushed = Best(catFlushed), tOurs = Best(ours),
                 tOursDataFlushed = Best(oursDataFlushed), tOursUnflushed = Best(oursUnflushed);
    const auto outBytes = fs::file_size("KV550M.hex");

    fs::current_path(previous);
    fs::remove_all(dir);

    std::printf("image: %d device files of %zu bytes (%s), output %ju bytes, best of %d rounds\n", kFiles,
                kFileBytes, lineEnd.size() == 1 ? "LF" : "CR LF", static_cast<std::uintmax_t>(outBytes), rounds);
    std::printf("cat                 %8.2f ms\n", tCat * 1e3);
    std::printf("cat + fsync         %8.2f ms\n", tCatFlushed * 1e3);
    std::printf("build + save        %8.2f ms\n", tOurs * 1e3);
    std::printf("  no folder fsync   %8.2f ms\n", tOursDataFlushed * 1e3);
    std::printf("  no fsync at all   %8.2f ms\n", tOursUnflushed * 1e3);
    std::printf("ratio to cat        %8.2f  (target <= %.1f)\n", tOurs / tCat, kTargetRatio);
    std::printf("ratio to cat+fsync  %8.2f\n", tOurs / tCatFlushed);
    return tOurs / tCat <= kTargetRatio ? 0 : 1;
}
