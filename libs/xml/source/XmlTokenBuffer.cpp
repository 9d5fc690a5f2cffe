/*
 * Collects token text in a chain of blocks so that a token is contiguous and a finished one does
 * not move. Append extends the open token between mpTokenStart and mpWrite, and EndToken closes it
 * with a zero and opens the next. PushMark saves the position inside the buffer itself and PopMark
 * returns to it, so marks nest last in, first out. A pointer from EndToken lasts until PopMark,
 * Reset or FreeAll gives up its space.
 */
#include <quarn/xml/XmlReader.h>

#include <cstring>

#include <quarn/allocator/ICoreAllocator.h>
#include "XmlCharacters.h"

namespace Quarn::XML {
namespace {
const char kTokenBufferName[] = "OrlixXml/XmlTokenBuffer";

char* AlignUp8(char* p) { return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t(7)); }
}  // namespace

XmlTokenBuffer::XmlTokenBuffer(Allocator::ICoreAllocator* allocator, size_t blockSize)
    : mpAllocator(allocator), mnBlockSize(blockSize ? blockSize : 4096) {}

XmlTokenBuffer::~XmlTokenBuffer() { FreeAll(); }

// When the block is full, only the open token is copied to the new one; the old block stays
// linked, so earlier tokens keep their address. The size doubles from mnBlockSize: a need of 5000
// with 4096 gives 8192. On failure nothing changes.
bool XmlTokenBuffer::Reserve(size_t extra) {
    if (mpBlock && extra <= size_t(mpBlock->mpEnd - mpWrite)) return true;
    const size_t partial = mpBlock ? size_t(mpWrite - mpTokenStart) : 0;
    const size_t need = sizeof(Block) + partial + extra;
    if (need < partial || need < extra) return false;
    size_t size = mnBlockSize;
    while (size < need) {
        if (size > (~size_t(0) >> 1)) return false;
        size *= 2;
    }
    void* memory = mpAllocator ? mpAllocator->Alloc(size, kTokenBufferName, 0) : nullptr;
    if (!memory) return false;
    Block* block = static_cast<Block*>(memory);
    block->mpPrev = mpBlock;
    block->mpData = reinterpret_cast<char*>(block + 1);
    block->mpEnd = static_cast<char*>(memory) + size;
    if (partial) std::memcpy(block->mpData, mpTokenStart, partial);
    mpBlock = block;
    mpTokenStart = block->mpData;
    mpWrite = block->mpData + partial;
    return true;
}

bool XmlTokenBuffer::Append(const char* data, size_t size) {
    if (!Reserve(size + 1)) return false;
    std::memcpy(mpWrite, data, size);
    mpWrite += size;
    return true;
}

bool XmlTokenBuffer::AppendChar(int32_t c) {
    char bytes[4];
    return Append(bytes, Internal::EncodeUTF8(uint32_t(c), bytes));
}

const char* XmlTokenBuffer::EndToken() {
    if (!Reserve(1)) return nullptr;
    *mpWrite++ = 0;
    // Read after Reserve, which may have moved the token.
    const char* start = mpTokenStart;
    mpTokenStart = mpWrite;
    return start;
}

bool XmlTokenBuffer::PushMark() {
    // The extra 8 covers up to 7 bytes of alignment. Reserve must run before the fields are saved:
    // it may move the open token, and it puts the mark inside the very block it names, which
    // PopMark keeps.
    if (!Reserve(sizeof(Mark) + 8)) return false;
    char* at = AlignUp8(mpWrite);
    Mark* mark = reinterpret_cast<Mark*>(at);
    mark->mpPrev = mpMark;
    mark->mpBlock = mpBlock;
    mark->mpTokenStart = mpTokenStart;
    mark->mpWrite = mpWrite;
    mpMark = mark;
    mpTokenStart = mpWrite = at + sizeof(Mark);
    return true;
}

void XmlTokenBuffer::PopMark() {
    Mark* mark = mpMark;
    if (!mark) return;
    mpMark = mark->mpPrev;
    FreeBlocksAfter(mark->mpBlock);
    mpTokenStart = mark->mpTokenStart;
    mpWrite = mark->mpWrite;
}

void XmlTokenBuffer::FreeBlocksAfter(Block* keep) {
    while (mpBlock && mpBlock != keep) {
        Block* prev = mpBlock->mpPrev;
        mpAllocator->Free(mpBlock, size_t(mpBlock->mpEnd - reinterpret_cast<char*>(mpBlock)));
        mpBlock = prev;
    }
}

void XmlTokenBuffer::Reset() {
    // The newest mark survives a reset; only what follows it is dropped.
    if (mpMark) {
        FreeBlocksAfter(mpMark->mpBlock);
        mpTokenStart = mpWrite = reinterpret_cast<char*>(mpMark) + sizeof(Mark);
        return;
    }
    if (!mpBlock) return;
    Block* oldest = mpBlock;
    while (oldest->mpPrev) oldest = oldest->mpPrev;
    FreeBlocksAfter(oldest);
    mpTokenStart = mpWrite = oldest->mpData;
}

void XmlTokenBuffer::FreeAll() {
    // Marks live inside the blocks, so this pointer must go with them.
    mpMark = nullptr;
    FreeBlocksAfter(nullptr);
    mpTokenStart = mpWrite = nullptr;
}
}  // namespace Quarn::XML
