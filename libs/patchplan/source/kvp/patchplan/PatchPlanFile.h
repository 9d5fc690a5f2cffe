// The KPP2 file form of a patch plan. Every failure is a std::runtime_error.
#pragma once

#include "kvp/patchplan/PatchPlan.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace kvp::patchplan {

// Reads one whole plan from a binary stream. A malformed file throws and leaves the
// plan partly filled: it must not be used.
void readPatchPlan(std::istream& input, PatchPlan& plan);
// Writes the plan; throws when a folder or a file has no parent folder in its list, or
// when the stream fails.
void writePatchPlan(const PatchPlan& plan, std::ostream& output);

void writePackedUnsigned(std::ostream& output, uint64_t value);
void readPackedUnsigned(std::istream& input, uint64_t& value);
void writePackedString(std::ostream& output, const std::string& value);
void readPackedString(std::istream& input, std::string& value);

// Throws unless every operation reads and writes objects that its list allows and that
// exist in the plan, within spans below 2^63 bytes.
void checkCopyOperations(const PatchPlan& plan);

}  // namespace kvp::patchplan
