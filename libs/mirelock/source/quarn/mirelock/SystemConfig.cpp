/*
 * Writes the device description as one JSON object, appended to the text already in the caller's
 * buffer. WriteJson walks the sections, and a helper for each section sends its keys and values
 * through JsonPieces, which appends a piece whole or not at all. A section with nothing set
 * becomes an empty object, so its key is still there. No failure is returned: pieces that do not
 * fit are skipped, so the object is complete only when the buffer has room for all of it.
 */
#include <quarn/mirelock/SystemConfig.h>

#include <quarn/mirelock/JsonText.h>
#include <quarn/stdc/Printf.h>

#include <cstring>

namespace Quarn::Mirelock {

// One set field is enough; the section is then written in full, with 0 or "" for the unset ones.
bool SystemCpu::IsPresent() const { return !mId.Empty() || !mBrand.Empty() || mFrequency != 0 || mCores != 0; }

bool SystemGpu::IsPresent() const {
    return !mId.Empty() || !mName.Empty() || !mVendor.Empty() || !mVendorId.Empty() || !mDirectXVersion.Empty() ||
           !mDriverVersion.Empty() || !mDriverVendor.Empty() || mVideoMemoryDedicated != 0 || mVideoMemorySystem != 0 ||
           mVideoMemoryShared != 0;
}

// The two "other" names are not tested: they are written only when the matching type equals
// kOther.
bool SystemOperatingSystem::IsPresent() const {
    return !mCommandLine.Empty() || !mOsVersion.Empty() || !mGraphicsApiVersion.Empty() || !mClientVersion.Empty() ||
           !mLocale.Empty() || !mLanguage.Empty() || !mDistribution.Empty() || mOsType != 0 || mGraphicsApi != 0;
}

namespace {

// Builds the object piece by piece: each piece is made in its own 288-byte buffer
// (at most 287 characters) and then appended whole, or left out when the output has
// no room for it.
class JsonPieces {
public:
    JsonPieces(char* buffer, size_t capacity) : mBuffer(buffer), mCapacity(capacity) {
        // Existing text is kept and written after, so the buffer must hold a terminated string on
        // entry; for a fresh object its first byte has to be 0. Without a terminator the text is
        // cut at capacity - 1.
        mLength = capacity ? strnlen(buffer, capacity - 1) : 0;
        if (capacity) mBuffer[mLength] = '\0';
    }

    size_t Length() const { return mLength; }

    void Literal(const char* text) {
        Piece piece;
        piece.Add(text);
        Append(piece);
    }

    // "\"Key\": %d" and the separator.
    void Number(const char* key, int32_t value, bool comma) {
        Piece piece;
        piece.used = static_cast<size_t>(
                Quarn::StdC::Snprintf(piece.text, sizeof piece.text, "\"%s\": %d%s", key, value, comma ? "," : ""));
        // Snprintf returns the length it wanted, which can exceed the buffer; the clamp to 287
        // keeps Append from reading past the piece.
        if (piece.used >= sizeof piece.text) piece.used = sizeof piece.text - 1;
        Append(piece);
    }

    // "\"Key\": \"text\"" and the separator; the text is escaped and shortened, if
    // need be, so that the closing quote and separator always fit.
    void Text(const char* key, const SystemText& text, bool comma) { Text(key, text.Get(), comma); }
    void Text(const char* key, const char* text, bool comma) {
        Piece piece;
        piece.Add("\"");
        piece.Add(key);
        piece.Add("\": \"");
        // Space held back for the closing quote and, when asked for, the comma.
        const size_t tail = comma ? 2 : 1;
        const size_t room = sizeof piece.text - 1 - piece.used;
        if (room > tail) {
            // With key "Id" and a comma, 7 characters are used, 280 are left and the escaped text
            // may take 278. Even when it fills them, the two closing characters bring the piece to
            // exactly 287.
            piece.used += JsonEscapeInto(piece.text + piece.used, room - tail, text, SystemText::kCapacity);
        }
        piece.Add(comma ? "\"," : "\"");
        Append(piece);
    }

private:
    struct Piece {
        char text[SystemConfig::kPieceBufferSize];
        size_t used = 0;

        void Add(const char* part) {
            const size_t length = std::strlen(part);
            // One byte is held back, so a piece has at most 287 characters; a longer part is cut
            // to the room left.
            const size_t room = sizeof text - 1 - used;
            const size_t n = length < room ? length : room;
            std::memcpy(text + used, part, n);
            used += n;
        }
    };

    void Append(const Piece& piece) {
        // mLength never exceeds mCapacity - 1, so the subtraction cannot wrap. With a capacity of
        // 100 and 90 characters held, a piece of 9 fits and one of 10 is skipped. Later, shorter
        // pieces may still go in after a skipped one.
        if (mCapacity == 0 || piece.used > mCapacity - 1 - mLength) return;
        std::memcpy(mBuffer + mLength, piece.text, piece.used);
        mLength += piece.used;
        // Terminated after each piece, so the buffer is a valid string at every step.
        mBuffer[mLength] = '\0';
    }

    char* mBuffer;
    size_t mCapacity;
    size_t mLength;
};

void WriteCpu(JsonPieces& out, const SystemCpu& cpu) {
    out.Literal("{");
    out.Text("Id", cpu.mId, true);
    out.Text("Brand", cpu.mBrand, true);
    out.Number("Frequency", cpu.mFrequency, true);
    // The last member of an object passes false: JSON allows no trailing comma. A member added
    // after it has to move that flag.
    out.Number("Cores", cpu.mCores, false);
    out.Literal("}");
}

void WriteGpu(JsonPieces& out, const SystemGpu& gpu) {
    out.Literal("{");
    out.Text("Id", gpu.mId, true);
    out.Text("Name", gpu.mName, true);
    out.Text("Vendor", gpu.mVendor, true);
    out.Text("Vendor Id", gpu.mVendorId, true);
    out.Text("DirectX Version", gpu.mDirectXVersion, true);
    out.Number("Video Memory Dedicated", gpu.mVideoMemoryDedicated, true);
    out.Number("Video Memory System", gpu.mVideoMemorySystem, true);
    out.Number("Video Memory Shared", gpu.mVideoMemoryShared, true);
    out.Text("Driver Version", gpu.mDriverVersion, true);
    out.Text("Driver Vendor", gpu.mDriverVendor, false);
    out.Literal("}");
}

void WritePair(JsonPieces& out, const SystemMemoryPair& pair) {
    out.Literal("{");
    out.Number("Physical Memory", pair.mPhysical, true);
    out.Number("Virtual Memory", pair.mVirtual, false);
    out.Literal("}");
}

void WriteMemory(JsonPieces& out, const SystemMemory& memory) {
    out.Literal("{");
    // Each pair falls back to {} on its own. Both branches have to end alike: a comma after the
    // available memory, none after the total.
    if (memory.mAvailable.IsPresent()) {
        out.Literal("\"Memory Available\": ");
        WritePair(out, memory.mAvailable);
        out.Literal(",");
    } else {
        out.Literal("\"Memory Available\": {},");
    }
    if (memory.mTotal.IsPresent()) {
        out.Literal("\"Memory Total\": ");
        WritePair(out, memory.mTotal);
    } else {
        out.Literal("\"Memory Total\": {}");
    }
    out.Literal("}");
}

void WriteHardware(JsonPieces& out, const SystemHardware& hardware) {
    out.Literal("{");
    // The commas are part of these literals, so the filled and the empty form of a section must
    // change together. Memory comes last and has none.
    if (hardware.mCpu.IsPresent()) {
        out.Literal("\"CPU\": ");
        WriteCpu(out, hardware.mCpu);
        out.Literal(",");
    } else {
        out.Literal("\"CPU\": {},");
    }
    if (hardware.mGpu.IsPresent()) {
        out.Literal("\"GPU\": ");
        WriteGpu(out, hardware.mGpu);
        out.Literal(",");
    } else {
        out.Literal("\"GPU\": {},");
    }
    if (hardware.mMemory.IsPresent()) {
        out.Literal("\"Memory\": ");
        WriteMemory(out, hardware.mMemory);
    } else {
        out.Literal("\"Memory\": {}");
    }
    out.Literal("}");
}

void WriteOperatingSystem(JsonPieces& out, const SystemOperatingSystem& os) {
    constexpr int32_t kOther = SystemOperatingSystem::kOther;
    out.Literal("{");
    out.Text("Command Line", os.mCommandLine, true);
    // An unset OS type is an empty string, not 0.
    if (os.mOsType != 0) {
        out.Number("OS Type", os.mOsType, true);
    } else {
        out.Literal("\"OS Type\": \"\",");
    }
    // The free-text name counts only while the type is kOther; otherwise "" is written, so a
    // leftover name is not reported beside a known type.
    out.Text("OS Type other", os.mOsType == kOther ? os.mOsTypeOther.Get() : "", true);
    out.Text("OS Version", os.mOsVersion, true);
    out.Number("Graphics API", os.mGraphicsApi, true);
    out.Text("Graphics API Other", os.mGraphicsApi == kOther ? os.mGraphicsApiOther.Get() : "", true);
    out.Text("Graphics API Version", os.mGraphicsApiVersion, true);
    out.Text("Ambrel Client Version", os.mClientVersion, true);
    out.Text("Locale", os.mLocale, true);
    out.Text("Language", os.mLanguage, true);
    out.Text("Distribution", os.mDistribution, false);
    out.Literal("}");
}

}  // namespace

// Returns the length of all text in the buffer, including what was there before the call, and 0
// for a null buffer or a capacity of 0.
size_t SystemConfig::WriteJson(char* buffer, size_t capacity, bool production) const {
    if (buffer == nullptr) return 0;
    JsonPieces out(buffer, capacity);
    out.Literal("{");
    out.Number("Device Type", mDeviceType, true);
    out.Text("Manufacturer", mManufacturer, true);
    out.Text("Model", mModel, true);
    // Production reports never name the device sku.
    out.Text("Device Sku", production ? "" : mDeviceSku.Get(), true);
    out.Text("Firmware Version", mFirmwareVersion, true);
    out.Number("Main Control Device", mMainControlDevice, true);
    if (mHardware.IsPresent()) {
        out.Literal("\"Hardware\": ");
        WriteHardware(out, mHardware);
        out.Literal(",");
    } else {
        out.Literal("\"Hardware\": {},");
    }
    // The last member, so neither branch writes a comma before the closing brace.
    if (mOperatingSystem.IsPresent()) {
        out.Literal("\"Operating System\": ");
        WriteOperatingSystem(out, mOperatingSystem);
    } else {
        out.Literal("\"Operating System\": {}");
    }
    out.Literal("}");
    return out.Length();
}

}  // namespace Quarn::Mirelock
