#include "kvp/patchplan/test/PlanModel.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

namespace kvp::patchplan::test {
namespace {

using Bytes = std::shared_ptr<std::string>;

struct Storage {
    std::vector<Bytes> sources;  // null: not installed (excluded)
    std::vector<Bytes> targets;  // null: not built (excluded)
    std::array<std::string, 2> buffers;
    bool inPlace = false;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("plan model: " + what); }

// The bytes one side of an operation names and how far it may be written; null when the
// stage would skip the operation.
std::string* resolve(const PatchPlan& plan, const PlanInputs& inputs, Storage& storage, FileIndex index,
                     uint64_t& writable) {
    switch (index.fileKind()) {
    case FileKind::SourceFile:
        if (index.index >= storage.sources.size()) fail("source file " + std::to_string(index.index));
        writable = 0;
        return storage.sources[index.index].get();
    case FileKind::TargetFile:
        if (index.index >= storage.targets.size()) fail("target file " + std::to_string(index.index));
        writable = plan.targetFiles[index.index].size;
        return storage.targets[index.index].get();
    case FileKind::Stream:
        if (index.index >= inputs.streams.size()) fail("stream " + std::to_string(index.index));
        writable = 0;
        return const_cast<std::string*>(&inputs.streams[index.index]);
    case FileKind::MemoryBuffer:
        if (!storage.inPlace) fail("a memory buffer in a normal run");
        if (index.index >= 2) fail("memory buffer " + std::to_string(index.index));
        writable = storage.buffers[index.index].size();
        return &storage.buffers[index.index];
    }
    return nullptr;
}

void copy(const PatchPlan& plan, const PlanInputs& inputs, Storage& storage, const CopyOperation& op) {
    uint64_t ignored = 0;
    uint64_t writable = 0;
    const std::string* from = resolve(plan, inputs, storage, op.source, ignored);
    std::string* to = resolve(plan, inputs, storage, op.target, writable);
    if (!from || !to) return;
    if (op.target.fileKind() == FileKind::SourceFile || op.target.fileKind() == FileKind::Stream) {
        fail("a write into a source or a stream");
    }
    if (op.sourceOffset > from->size() || op.size > from->size() - op.sourceOffset) {
        fail("a read of " + std::to_string(op.size) + " bytes at " + std::to_string(op.sourceOffset) + " of " +
             std::to_string(from->size()));
    }
    if (op.targetOffset > writable || op.size > writable - op.targetOffset) {
        fail("a write of " + std::to_string(op.size) + " bytes at " + std::to_string(op.targetOffset) + " of " +
             std::to_string(writable));
    }
    const std::string bytes = from->substr(op.sourceOffset, op.size);
    to->replace(op.targetOffset, op.size, bytes);
}

std::vector<std::string> run(const PatchPlan& plan, const PlanInputs& inputs, Storage& storage) {
    for (const auto* ops : {&plan.localCopyOperations, &plan.streamCopyOperations, &plan.targetCopyOperations}) {
        for (const auto& op : *ops) copy(plan, inputs, storage, op);
    }
    std::vector<std::string> result(plan.targetFiles.size());
    for (size_t t = 0; t < result.size(); ++t) {
        if (storage.targets[t]) result[t] = storage.targets[t]->substr(0, plan.targetFiles[t].size);
    }
    return result;
}

Storage prepare(const PatchPlan& plan, const PlanInputs& inputs) {
    if (inputs.sources.size() != plan.sourceFiles.size()) fail("one input per source file");
    Storage storage;
    for (size_t s = 0; s < plan.sourceFiles.size(); ++s) {
        const bool included = isFileIncluded(plan, plan.sourceFiles[s], plan.sourceLocaleIndex);
        storage.sources.push_back(included ? std::make_shared<std::string>(inputs.sources[s]) : nullptr);
    }
    for (const auto& file : plan.targetFiles) {
        const bool included = isFileIncluded(plan, file, plan.targetLocaleIndex);
        storage.targets.push_back(included ? std::make_shared<std::string>(file.size, '\0') : nullptr);
    }
    return storage;
}

}  // namespace

std::vector<std::string> runNormally(const PatchPlan& plan, const PlanInputs& inputs) {
    Storage storage = prepare(plan, inputs);
    return run(plan, inputs, storage);
}

std::vector<std::string> runInPlace(const PatchPlan& plan, const PlanInputs& inputs, uint64_t bufferSize) {
    Storage storage = prepare(plan, inputs);
    storage.inPlace = true;
    storage.buffers = {std::string(bufferSize, '\0'), std::string(bufferSize, '\0')};
    std::map<std::filesystem::path, size_t> sourceByPath;
    for (size_t s = 0; s < plan.sourceFiles.size(); ++s) {
        if (storage.sources[s]) sourceByPath.emplace(plan.sourceFiles[s].path, s);
    }
    for (size_t t = 0; t < plan.targetFiles.size(); ++t) {
        const auto same = sourceByPath.find(plan.targetFiles[t].path);
        if (!storage.targets[t] || same == sourceByPath.end()) continue;
        Bytes shared = storage.sources[same->second];
        shared->resize(std::max<size_t>(shared->size(), plan.targetFiles[t].size), '\0');
        storage.targets[t] = shared;
    }
    return run(plan, inputs, storage);
}

RandomPlan makeRandomPlan(std::mt19937_64& random, const RandomPlanShape& shape) {
    const auto below = [&](uint64_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
    };
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto bytes = [&](uint64_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = char(below(256));
        return s;
    };
    // Locale sets: -1 every locale, 0 "en", 1 "fr".
    const auto someLocale = [&]() { return shape.locales ? int(below(3)) - 1 : -1; };
    const auto localeList = [](int locale) {
        return locale < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{uint32_t(locale)};
    };

    RandomPlan made;
    PatchPlan& plan = made.plan;
    plan.fromVersion = "1.0";
    plan.toVersion = "1.1";
    if (shape.locales) plan.sourceLocales = plan.targetLocales = {"en", "fr"};
    plan.sourceFolders = {"", "d0", "d1"};
    plan.targetFolders = {"", "d0", "d1", "d2"};

    const uint32_t sourceCount = 1 + uint32_t(below(shape.maxSourceFiles));
    std::vector<int> sourceLocale;
    for (uint32_t s = 0; s < sourceCount; ++s) {
        FileEntry file;
        file.path = "d" + std::to_string(below(2)) + "/f" + std::to_string(s) + ".dat";
        // Small sources are read by many copies, which then overlap.
        file.size = chance(0.3) ? below(40) : below(shape.maxFileSize + 1);
        file.hashLength = 16;
        sourceLocale.push_back(someLocale());
        file.localeIndices = localeList(sourceLocale.back());
        plan.sourceFiles.push_back(file);
        made.inputs.sources.push_back(bytes(file.size));
    }

    struct Target {
        FileEntry file;
        int locale;
        int64_t sameSource;
    };
    std::vector<Target> targets;
    for (uint32_t s = 0; s < sourceCount; ++s) {
        if (!chance(0.7)) continue;
        FileEntry file = plan.sourceFiles[s];
        const int r = int(below(3));
        file.size = r == 0 ? file.size : r == 1 ? below(file.size + 1) : file.size + below(shape.maxFileSize / 2 + 1);
        const int locale = chance(0.8) ? sourceLocale[s] : someLocale();
        file.localeIndices = localeList(locale);
        targets.push_back({file, locale, s});
    }
    for (uint64_t n = below(4), i = 0; i < n; ++i) {
        FileEntry file;
        file.path = "d2/new" + std::to_string(i) + ".dat";
        file.size = below(shape.maxFileSize + 1);
        file.hashLength = 16;
        const int locale = someLocale();
        file.localeIndices = localeList(locale);
        targets.push_back({file, locale, -1});
    }
    std::shuffle(targets.begin(), targets.end(), random);
    for (const auto& t : targets) plan.targetFiles.push_back(t.file);

    for (int stream = 0; stream < (shape.locales ? 3 : 1); ++stream) {
        plan.streamFiles.push_back({"stream" + std::to_string(stream), uint64_t(stream)});
        made.inputs.streams.push_back(bytes(2 * shape.maxFileSize + 64));
    }

    // A target reads only what is there whenever it is: files of every locale, or of its own.
    const auto compatible = [](int reader, int locale) { return locale < 0 || locale == reader; };
    struct Written {
        uint32_t target;
        uint64_t offset, size;
    };
    std::vector<Written> written;
    for (uint32_t t = 0; t < targets.size(); ++t) {
        const auto& target = targets[t];
        std::vector<uint32_t> sources;
        for (uint32_t s = 0; s < sourceCount; ++s) {
            if (compatible(target.locale, sourceLocale[s]) && plan.sourceFiles[s].size > 0) sources.push_back(s);
        }
        for (uint64_t at = 0; at < target.file.size;) {
            uint64_t want = 1 + below(std::min<uint64_t>(target.file.size - at, chance(0.2) ? 200 : 48));
            const double kind = std::uniform_real_distribution<double>(0, 1)(random);
            CopyOperation op;
            op.target = FileIndex(FileKind::TargetFile, t);
            op.targetOffset = at;
            std::vector<const Written*> readable;
            for (const auto& w : written) {
                if (compatible(target.locale, targets[w.target].locale)) readable.push_back(&w);
            }
            if (kind < 0.6 && !sources.empty()) {
                const bool inPlace = target.sameSource >= 0 && chance(0.3) &&
                                     compatible(target.locale, sourceLocale[target.sameSource]) &&
                                     at < plan.sourceFiles[target.sameSource].size;
                const uint32_t s = inPlace ? uint32_t(target.sameSource) : sources[below(sources.size())];
                const uint64_t size = plan.sourceFiles[s].size;
                op.source = FileIndex(FileKind::SourceFile, s);
                if (inPlace) {
                    want = std::min(want, size - at);
                    op.sourceOffset = at;
                } else {
                    want = std::min(want, size);
                    op.sourceOffset = below(size - want + 1);
                }
                op.size = want;
                plan.localCopyOperations.push_back(op);
                written.push_back({t, at, want});
            } else if (kind < 0.85 || readable.empty()) {
                const uint32_t stream = target.locale >= 0 && chance(0.5) ? uint32_t(target.locale) + 1 : 0;
                op.source = FileIndex(FileKind::Stream, stream);
                op.sourceOffset = below(made.inputs.streams[stream].size() - want + 1);
                op.size = want;
                plan.streamCopyOperations.push_back(op);
                written.push_back({t, at, want});
            } else {
                const Written& from = *readable[below(readable.size())];
                const uint64_t skip = below(from.size);
                want = std::min(want, from.size - skip);
                op.source = FileIndex(FileKind::TargetFile, from.target);
                op.sourceOffset = from.offset + skip;
                op.size = want;
                plan.targetCopyOperations.push_back(op);
            }
            at += want;
        }
    }
    std::shuffle(plan.localCopyOperations.begin(), plan.localCopyOperations.end(), random);

    if (shape.locales) {
        static const char* const kChoices[] = {"en", "fr", "all"};
        selectLocale(plan, kChoices[below(3)]);
    }
    return made;
}

}  // namespace kvp::patchplan::test
