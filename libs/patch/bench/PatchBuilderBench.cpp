// The builder's scan of a 512 MiB local file against a new file with scattered edits, beside
// librsync doing the same scan: its signature of the new file, then its delta over the old one.
#include <quarn/patch/BuiltFileInfo.h>
#include <quarn/patch/DiffData.h>
#include <quarn/patch/PatchBuilder.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <benchmark/benchmark.h>
#include <librsync.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PatchTestSupport.h"

using namespace Quarn;

namespace {

constexpr uint64_t kBlockSize = 4096;

class Callback : public Patch::PatchBuilder::GenerateBuiltFileInfoEventCallback {
public:
    void OnProgress(uint64_t) override {}
    bool ShouldContinue() override { return true; }
};

// Old: random bytes. New: the old bytes with a changed byte every 4 MiB and a few bytes inserted
// every 32 MiB, so blocks shift.
void MakeFiles(const std::string& oldPath, const std::string& newPath, uint64_t size) {
    std::mt19937_64 random(99);
    std::ofstream oldFile(oldPath, std::ios::binary), newFile(newPath, std::ios::binary);
    std::vector<uint64_t> chunk((4 << 20) / 8);
    for (uint64_t written = 0; written < size; written += chunk.size() * 8) {
        for (auto& word : chunk) word = random();
        const char* bytes = reinterpret_cast<const char*>(chunk.data());
        oldFile.write(bytes, std::streamsize(chunk.size() * 8));
        chunk[random() % chunk.size()] ^= 0xff;
        if ((written / (4 << 20)) % 8 == 7) newFile.write("inserted", 8);
        newFile.write(bytes, std::streamsize(chunk.size() * 8));
    }
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ScanAgainstLibrsync(benchmark::State& state) {
    Quarn::Test::InstallDefaultTestAllocator();
    const uint64_t size = uint64_t(state.range(0)) << 20;
    Quarn::Test::TempDir dir("quarn-patch-bench");
    const std::string oldPath = dir / "old", newPath = dir / "new";
    MakeFiles(oldPath, newPath, size);
    Patch::Test::WriteDiffFile(newPath, dir / "new.quarnPatchDiff", kBlockSize);
    Patch::DiffData diff;
    if (!diff.Load((dir / "new.quarnPatchDiff").c_str())) {
        state.SkipWithError("signature did not load");
        return;
    }

    double ours = 0, theirs = 0, theirDelta = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Patch::BuiltFileInfo info;
        info.mLocalPath.assign(oldPath.c_str());
        Callback callback;
        if (!Patch::PatchBuilder::GenerateBuiltFileInfo(diff, info, &callback, true)) {
            state.SkipWithError("build failed");
            return;
        }
        ours += Seconds(start);
        benchmark::DoNotOptimize(info.mCopyBytes);

        start = std::chrono::steady_clock::now();
        FILE* newFile = std::fopen(newPath.c_str(), "rb");
        FILE* sigFile = std::tmpfile();
        FILE* oldFile = std::fopen(oldPath.c_str(), "rb");
        FILE* deltaFile = std::fopen("/dev/null", "wb");
        rs_signature_t* signature = nullptr;
        bool ok = newFile && sigFile && oldFile && deltaFile &&
                  rs_sig_file(newFile, sigFile, kBlockSize, 8, RS_BLAKE2_SIG_MAGIC, nullptr) == RS_DONE;
        ok = ok && std::fseek(sigFile, 0, SEEK_SET) == 0 && rs_loadsig_file(sigFile, &signature, nullptr) == RS_DONE &&
             rs_build_hash_table(signature) == RS_DONE;
        const auto deltaStart = std::chrono::steady_clock::now();
        ok = ok && rs_delta_file(signature, oldFile, deltaFile, nullptr) == RS_DONE;
        theirDelta += Seconds(deltaStart);
        if (signature) rs_free_sumset(signature);
        for (FILE* f : {newFile, sigFile, oldFile, deltaFile}) {
            if (f) std::fclose(f);
        }
        theirs += Seconds(start);
        if (!ok) {
            state.SkipWithError("librsync failed");
            return;
        }
    }
    const double mib = double(size) / double(1 << 20) * double(state.iterations());
    state.counters["quarn_MiB_per_s"] = mib / ours;
    state.counters["librsync_MiB_per_s"] = mib / theirs;
    state.counters["quarn_to_librsync"] = theirs / ours;
    // The delta alone: the scan of the old file, without the signature pass over the new one.
    state.counters["librsync_delta_MiB_per_s"] = mib / theirDelta;
}

}  // namespace

BENCHMARK(BM_ScanAgainstLibrsync)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond);
