/*
 * Writes a crash record as an XML report or as a short JSON event, each through the writer the
 * caller passes. The XML path works through its parts in a fixed order and gives up at the first
 * failed write. The helpers add what is particular to a crash: a category id derived from the
 * stack, an entry for each thread and a Base64 memory dump. The JSON path builds its own shorter
 * category id from a single address.
 */
#include <quarn/callstack/Callstack.h>
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>

#include <cstring>

namespace Quarn::Mirelock {

namespace {
// The offset of an address from the base of the module that holds it (the address
// itself when no module does).
void* ModuleOffset(void* address) {
    // With a module at 0x400000, address 0x401234 becomes 0x1234. Such offsets stay the same when
    // the system loads the module elsewhere in the next run, so equal crashes get equal ids.
    const uintptr_t base = static_cast<uintptr_t>(Quarn::Callstack::GetModuleBaseAddress(address));
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) - base);
}
}  // namespace

bool CrashReportGenerator::GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config,
                                       bool full) {
    mContextDataOffset = 0;
    auto* crash = dynamic_cast<CrashData*>(record);
    if (writer == nullptr || crash == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    // The order of the calls is the order of the elements. An absolute stack that is switched off
    // counts as success and lets the chain go on.
    return WriteReportHead("crash") && WriteSystemConfig(*config) && WriteCategoryId(*crash, *config) &&
           WriteStack("stack", crash->mStack, crash->mStackCount) &&
           (!config->mAbsoluteStack ||
            WriteStack("absolutestack", crash->mAbsoluteStack, crash->mAbsoluteStackCount)) &&
           WriteThreads(*crash) && WriteScreenshot(*config, config->mReportScreenshot) &&
           WriteMemoryDump(*crash, *config) && WriteModuleInfo(*config) && WriteOptInState(*config) &&
           WriteUniqueIdentifiers(*config) && WriteContextData("contextdata", crash->mContextData, *config, full) &&
           WriteReportEnd();
}

// The given category id; else one " 0x" group for each of the first frames of the
// stack (as module offsets unless the stack is kept absolute); else "0x00".
bool CrashReportGenerator::WriteCategoryId(const CrashData& crash, const MirelockConfig& config) {
    if (crash.mCategoryId != nullptr && crash.mCategoryId[0] != '\0')
        return WriteElement("categoryid", crash.mCategoryId);
    if (!WriteStartTag("categoryid")) return false;
    // The recorded count may exceed what the array holds, so it is limited before it serves as an
    // index bound.
    const int32_t stored = crash.mStackCount < kMaxStackAddresses ? crash.mStackCount : kMaxStackAddresses;
    if (stored >= 1) {
        // The smaller of the configured number and the stored frames: 4 configured and 2 stored
        // give two groups. A configured 0 leaves the element empty, since "0x00" is kept for a
        // stack without addresses.
        const int32_t frames = config.GetCategoryFrames() < stored ? config.GetCategoryFrames() : stored;
        for (int32_t i = 0; i < frames; ++i) {
            void* address = config.mAbsoluteStack ? crash.mStack[i] : ModuleOffset(crash.mStack[i]);
            char text[32];
            if (!WriteText(" 0x") || !WriteText(FormatAddress(address, text, sizeof text))) return false;
        }
    } else if (!WriteText("0x00")) {
        return false;
    }
    return WriteEndTag("categoryid");
}

bool CrashReportGenerator::WriteThreads(const CrashData& crash) {
    if (!WriteStartTag("threads")) return false;
    const int32_t count = crash.mThreadCount < CrashData::kMaxThreads ? crash.mThreadCount : CrashData::kMaxThreads;
    for (int32_t i = 0; i < count; ++i) {
        const ThreadInfo& thread = crash.mThreads[i];
        // An id of 0 marks the end of the used entries, so nothing behind it is written, whatever
        // the count says.
        if (thread.GetId() == 0) break;
        char pc[40];
        // The closing quote of the attribute is part of this text, as it is for the id below; the
        // opening one is written with the attribute's name.
        Quarn::StdC::Snprintf(pc, sizeof pc, "%p\"", thread.GetPc());
        char id[40];
        Quarn::StdC::Snprintf(id, sizeof id, "%llu\"", static_cast<unsigned long long>(thread.GetId()));
        char name[40];
        Quarn::StdC::Snprintf(name, sizeof name, "\"%s\",", thread.GetName());
        // The rest of the entry, cut at 255 characters.
        char rest[256] = {};
        // A thread without addresses gets no address member at all. rest begins zeroed because
        // Strlcat needs a terminated string to append to.
        if (thread.GetAddressCount() > 0) {
            Quarn::StdC::Strlcat(rest, "\"address\": [", sizeof rest);
            for (int32_t a = 0; a < thread.GetAddressCount(); ++a) {
                char address[32];
                if (a > 0) Quarn::StdC::Strlcat(rest, ",", sizeof rest);
                Quarn::StdC::Strlcat(rest, FormatAddress(thread.GetAddress(a), address, sizeof address), sizeof rest);
            }
            // The trailing comma is right because the crash flag always follows.
            Quarn::StdC::Strlcat(rest, "],", sizeof rest);
        }
        char crashed[32];
        Quarn::StdC::Snprintf(crashed, sizeof crashed, "\"isCrashed\": %d}", thread.GetCrashed() ? 1 : 0);
        Quarn::StdC::Strlcat(rest, crashed, sizeof rest);
        // The start tag is put together by hand because it carries attributes. The content is a
        // JSON object: a thread called main with two addresses gives {"name": "main","address":
        // [A,B],"isCrashed": 1}.
        if (!WriteText("<") || !WriteText("thread") || !WriteText(" pc=\"") || !WriteText(pc) || !WriteText(" id=\"") ||
            !WriteText(id) || !WriteText(">") || !WriteText("{\"name\": ") || !WriteText(name) || !WriteText(rest) ||
            !WriteEndTag("thread"))
            return false;
    }
    return WriteEndTag("threads");
}

bool CrashReportGenerator::WriteMemoryDump(const CrashData& crash, const MirelockConfig& config) {
    if (!WriteStartTag("memdump")) return false;
    // Without a dump, or with dumps switched off, the element is still written, but empty.
    if (config.mMemoryDump && crash.mpMemoryDump != nullptr && crash.mMemoryDumpSize > 0) {
        // Declared before the encoder so that it is destroyed after it: the encoder's last group
        // still needs a sink to go to.
        CountingSink sink(*this);
        // The encoder writes its last group when it goes, before the end tag.
        Base64EncoderWriter encoder(&sink);
        const uint8_t* bytes = crash.mpMemoryDump;
        uint32_t left = crash.mMemoryDumpSize;
        while (left > 0) {
            // The size is unsigned 32-bit but the encoder takes a signed length, so large dumps go
            // in pieces of at most 1 GiB; 3 GiB make three.
            const uint32_t n = left < (1u << 30) ? left : (1u << 30);
            if (!encoder.Write(bytes, static_cast<int32_t>(n))) return false;
            bytes += n;
            left -= n;
        }
    }
    return WriteEndTag("memdump");
}

bool CrashReportGenerator::GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) {
    auto* crash = dynamic_cast<CrashData*>(record);
    if (writer == nullptr || crash == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    // Outside the block because catgid may point into it until the event is written.
    char category[40];
    const char* catgid = crash->mCategoryId;
    if (catgid == nullptr || catgid[0] == '\0') {
        char address[32];
        // Uses just the first frame, and its plain address instead of the module offset, so this
        // id can differ from the XML one for the same crash. An empty stack formats a null
        // address.
        FormatAddress(crash->mStackCount > 0 ? crash->mStack[0] : nullptr, address, sizeof address);
        Quarn::StdC::Snprintf(category, sizeof category, " 0x%s", address);
        catgid = category;
    }
    return WriteJsonStart(*config, "error") && WriteJsonMember("sid", crash->mSessionId.Get()) &&
           WriteJsonMember("type", "crash") && WriteJsonMember("catgid", catgid) && WriteJsonFinish();
}

// Gives the length of the context data, or 0 for another record type or none at all. Counting
// stops at kMaxReportSize, however long the text is.
int32_t CrashReportGenerator::GetExtraSize(const BugData* record) {
    auto* crash = dynamic_cast<const CrashData*>(record);
    if (crash == nullptr || crash->mContextData == nullptr) return 0;
    return static_cast<int32_t>(strnlen(crash->mContextData, kMaxReportSize));
}

}  // namespace Quarn::Mirelock
