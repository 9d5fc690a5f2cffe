#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportWriter.h>

namespace Quarn::Mirelock {

bool Reporter::GenerateToMemory(void* buffer, int32_t capacity, Form form) const {
    if (mpCurrentRecord == nullptr || mpCurrentGenerator == nullptr || mpConfig == nullptr || buffer == nullptr)
        return false;
    ReportMemoryWriter writer(buffer, capacity);
    if (form == Form::kJson) return mpCurrentGenerator->GenerateJson(&writer, mpCurrentRecord, mpConfig);
    return mpCurrentGenerator->GenerateXml(&writer, mpCurrentRecord, mpConfig, false);
}

}  // namespace Quarn::Mirelock
