#pragma once
// The report manager's side of one report: the Reporter binds the record being
// reported, the generator of its kind and the manager's configuration, and renders the
// record into memory for the uploaders. Used inside the manager's report lock.
#include <quarn/mirelock/MirelockConfig.h>
#include <quarn/mirelock/ReportGenerator.h>
#include <quarn/mirelock/ReportRecords.h>

#include <cstdint>

namespace Quarn::Mirelock {

class Reporter {
public:
    enum class Form {
        kXml,   // the compact XML report (no context data)
        kJson,  // the JSON event
    };

    Reporter() = default;
    virtual ~Reporter() = default;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The record and generator of the running report (not owned) and the manager's
    // configuration copy.
    BugData* mpCurrentRecord = nullptr;
    ReportGenerator* mpCurrentGenerator = nullptr;
    MirelockConfig* mpConfig = nullptr;

    // Writes the current record's form into buffer (capacity bytes) through a memory
    // writer. Nothing is written without a current record, generator or configuration;
    // the result is the generator's (false then too).
    bool GenerateToMemory(void* buffer, int32_t capacity, Form form) const;
};

}  // namespace Quarn::Mirelock
