#include <vel/services/ipc/PartialMessageHandler.h>

#include <vel/foundation/utils/TypeName.h>

#include <algorithm>

namespace vel::services::ipc {

using foundation::messaging::AnyMessage;

namespace {

constexpr std::string_view kAnyMessageName = foundation::utils::qualifiedTypeName<AnyMessage>();
constexpr std::string_view kPartialMessageName = foundation::utils::qualifiedTypeName<PartialMessage>();

void sweepExpired(PartialMessageMap& entries, std::chrono::steady_clock::time_point now) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->second.createdAt > kPartialMessageTimeout) {
            VEL_LOG(WARN, "Removing expired partial message peer:[{}], nonce:[{}]", it->first.first, it->first.second);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes room for chunkSize more bytes of key's entry: while what the peer
// holds would pass a cap, its oldest other entry goes. One peer cannot grow
// the table without bound, and other peers' entries are never touched.
void keepPeerWithinLimits(PartialMessageMap& entries, const PartialMessageKey& key, std::uint64_t chunkSize) {
    const std::string& peer = key.first;
    for (;;) {
        std::size_t count = 0;
        std::uint64_t bytes = chunkSize;
        auto oldest = entries.end();
        for (auto it = entries.lower_bound(PartialMessageKey{peer, 0}); it != entries.end() && it->first.first == peer;
             ++it) {
            ++count;
            bytes += it->second.totalSize;
            if (it->first != key && (oldest == entries.end() || it->second.createdAt < oldest->second.createdAt)) {
                oldest = it;
            }
        }
        if ((count <= kMaxPendingMessagesPerPeer && bytes <= kMaxPendingBytesPerPeer) || oldest == entries.end()) {
            return;
        }
        VEL_LOG(WARN, "Dropping oldest partial message peer:[{}], nonce:[{}]: pending limit reached", peer,
                oldest->first.second);
        entries.erase(oldest);
    }
}

}  // namespace

std::vector<PartialMessage> PartialMessageHandler::splitMessage(const std::string& packedData, std::uint64_t nonce) {
    VEL_ASSERT(Error, packedData.size() <= kDiagnosticMessageSize,
               "IPC message exceeds diagnostic size threshold size:[{}], threshold:[{}]", packedData.size(),
               kDiagnosticMessageSize);
    const std::uint64_t size = packedData.size();
    const auto count = static_cast<std::uint32_t>((size + kMaxChunkSize - 1) / kMaxChunkSize);
    std::vector<PartialMessage> parts;
    parts.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        VEL_LOG(DEBUG, "Creating Part [{}] of [{}]", i, count);
        const std::uint64_t offset = std::uint64_t{i} * kMaxChunkSize;
        parts.push_back(
                PartialMessage{nonce, i, count, packedData.substr(offset, std::min(kMaxChunkSize, size - offset))});
    }
    return parts;
}

std::optional<AnyMessage> PartialMessageHandler::handlePartialMessage(const PartialMessage& part,
                                                                      const std::string& peer,
                                                                      PartialMessageTable& table) {
    auto entries = table.lock();
    const auto now = table.now();
    sweepExpired(*entries, now);
    const PartialMessageKey key{peer, part.nonce};

    if (part.parts < 1 || part.parts > kMaxPartCount || part.part >= part.parts || part.data.size() > kMaxChunkSize) {
        VEL_LOG(ERROR, "Invalid partial message chunk peer:[{}], nonce:[{}], part:[{}], parts:[{}], size:[{}]", peer,
                part.nonce, part.part, part.parts, part.data.size());
        entries->erase(key);
        return std::nullopt;
    }

    auto [entry, inserted] = entries->try_emplace(key);
    PartialMessageData& data = entry->second;
    if (inserted) {
        data.chunks.resize(part.parts);
        data.createdAt = now;
    } else if (data.chunks.size() != part.parts) {
        VEL_LOG(ERROR, "Inconsistent partial message count peer:[{}], nonce:[{}], expected:[{}], actual:[{}]", peer,
                part.nonce, data.chunks.size(), part.parts);
        entries->erase(entry);
        return std::nullopt;
    }
    if (data.chunks[part.part].has_value()) {
        VEL_LOG(ERROR, "Duplicate partial message part peer:[{}], nonce:[{}], part:[{}]", peer, part.nonce, part.part);
        entries->erase(entry);
        return std::nullopt;
    }
    if (data.totalSize + part.data.size() > kDiagnosticMessageSize) {
        VEL_LOG(ERROR, "Partial message exceeds size limit peer:[{}], nonce:[{}], threshold:[{}]", peer, part.nonce,
                kDiagnosticMessageSize);
        entries->erase(entry);
        return std::nullopt;
    }

    keepPeerWithinLimits(*entries, key, part.data.size());
    data.chunks[part.part] = part.data;
    ++data.receivedCount;
    data.totalSize += part.data.size();
    if (data.receivedCount != data.chunks.size()) return std::nullopt;

    std::string whole;
    whole.reserve(data.totalSize);
    for (const auto& chunk : data.chunks) whole += *chunk;
    entries->erase(entry);

    Envelope envelope;
    envelope.parse(std::move(whole));
    auto message = envelope.unpack<AnyMessage>();
    if (message.isError()) {
        VEL_LOG(ERROR, "Failed to parse AnyMessage from partial message data: [{}]", message.peekErrorUnchecked());
        return std::nullopt;
    }
    return message.unwrapUnchecked();
}

IncomingAnyMessageResult decodeIncomingAnyMessage(const std::string& bytes, const std::string& peer,
                                                  PartialMessageTable& table,
                                                  const foundation::messaging::MessageRegistryBinary& registry) {
    using Kind = IncomingAnyMessageResult::Kind;
    Envelope envelope;
    if (!envelope.parse(std::string(bytes))) {
        VEL_LOG(ERROR, "Failed to parse serialized IPC message peer:[{}], size:[{}]", peer, bytes.size());
        return {Kind::Failed, std::nullopt};
    }

    if (envelope.typeName == kAnyMessageName) {
        auto any = envelope.unpack<AnyMessage>();
        if (any.isError()) {
            VEL_LOG(ERROR, "Failed to deserialize IPC AnyMessage peer:[{}], error:[{}]", peer,
                    any.peekErrorUnchecked());
            return {Kind::Failed, std::nullopt};
        }
        const AnyMessage& message = any.peekUnchecked();
        auto decoded = foundation::messaging::decodeAnyMessage(registry, message);
        if (decoded.isError()) {
            VEL_LOG(ERROR, "Failed to convert AnyMessage to Message, type:[{}], error:[{}]", message.typeName,
                    decoded.peekErrorUnchecked());
            return {Kind::Failed, std::nullopt};
        }
        return {Kind::Decoded, decoded.unwrapUnchecked()};
    }

    if (envelope.typeName == kPartialMessageName) {
        auto part = envelope.unpack<PartialMessage>();
        if (part.isError()) {
            VEL_LOG(ERROR, "Failed to deserialize partial IPC message peer:[{}], error:[{}]", peer,
                    part.peekErrorUnchecked());
            return {Kind::Failed, std::nullopt};
        }
        auto whole = PartialMessageHandler::handlePartialMessage(part.peekUnchecked(), peer, table);
        if (!whole) return {Kind::Pending, std::nullopt};
        auto decoded = foundation::messaging::decodeAnyMessage(registry, *whole);
        if (decoded.isError()) {
            VEL_LOG(ERROR, "Failed to convert reconstructed AnyMessage to Message, error:[{}]",
                    decoded.peekErrorUnchecked());
            return {Kind::Failed, std::nullopt};
        }
        return {Kind::Decoded, decoded.unwrapUnchecked()};
    }

    return {Kind::Unsupported, std::nullopt};
}

}  // namespace vel::services::ipc
