// A model of the copy stages on byte strings: runs a plan as a normal update (sources
// read-only, fresh targets) or, converted, in place (targets written over the source of
// their path, through two memory buffers), and makes random valid plans to run.
#pragma once

#include "kvp/patchplan/PatchPlan.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvp::patchplan::test {

struct PlanInputs {
    // The installed files, one per entry of sourceFiles.
    std::vector<std::string> sources;
    // The patch streams by stream index: 0 the main one, k + 1 that of target locale k.
    std::vector<std::string> streams;
};

// The bytes of every target file after the three stages (local, stream, target copies);
// an excluded target stays empty. Operations on an excluded file are skipped, as the
// stages skip files they cannot resolve. A read or write outside a file, a stream or a
// buffer throws std::runtime_error, and so does a memory buffer in a normal run.
std::vector<std::string> runNormally(const PatchPlan& plan, const PlanInputs& inputs);

// The same for an in-place plan: an included target whose source of the same path is
// included shares that source's bytes (grown to the larger size, cut to the target's size
// at the end); every other target starts fresh. Two buffers of bufferSize bytes.
std::vector<std::string> runInPlace(const PatchPlan& plan, const PlanInputs& inputs, uint64_t bufferSize);

struct RandomPlanShape {
    // Two locales in both versions, files restricted to one of them, and one of
    // "en", "fr" or "all" selected.
    bool locales = false;
    uint64_t maxFileSize = 300;
    uint32_t maxSourceFiles = 6;
};

struct RandomPlan {
    PatchPlan plan;
    PlanInputs inputs;
};

// A plan whose every included target byte is written exactly once, from included files
// only, with same-path pairs, new and removed files, copies already in place and
// overlapping reads.
RandomPlan makeRandomPlan(std::mt19937_64& random, const RandomPlanShape& shape = {});

}  // namespace kvp::patchplan::test
