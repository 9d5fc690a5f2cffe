/*
 * Splits packed messages into numbered chunks and turns incoming envelopes back into domain
 * messages. An incoming envelope holds either a whole AnyMessage, decoded at once, or one chunk,
 * which is stored in the shared table under its peer and nonce until its last sibling arrives.
 * Chunks are checked before they are stored, and a broken rule discards the message collected so
 * far. Unfinished messages leave the table by timeout, by a group's limits or through the sweeper
 * thread, which works under the same table lock as the receiving side.
 */
#include <vel/services/ipc/PartialMessageHandler.h>

#include <vel/foundation/utils/TypeName.h>

#include <vel/foundation/concurrency/NamedThread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vel::services::ipc {

using foundation::messaging::AnyMessage;

namespace {

constexpr std::string_view kAnyMessageName = foundation::utils::qualifiedTypeName<AnyMessage>();
constexpr std::string_view kPartialMessageName = foundation::utils::qualifiedTypeName<PartialMessage>();

// The caller must hold the table's lock. Age counts from an entry's first chunk, and later chunks
// do not renew it, so a slow sender still expires. An entry exactly at the timeout stays.
std::size_t sweepExpired(PartialMessageMap& entries, std::chrono::steady_clock::time_point now) {
    std::size_t dropped = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        if (now - it->second.createdAt > kPartialMessageTimeout) {
            VEL_LOG(WARN, "Removing expired partial message peer:[{}], nonce:[{}]", it->first.first, it->first.second);
            it = entries.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

// Makes room for chunkSize more bytes of key's entry: while what its group
// holds would pass a cap, the group's oldest other entry goes. One peer (or
// one uid over many connections) cannot grow the table without bound, and
// other groups' entries are never touched.
void keepGroupWithinLimits(PartialMessageMap& entries, const PartialMessageKey& key, const std::string& group,
                           std::uint64_t chunkSize) {
    // Each pass counts afresh and drops at most one entry. The entry of key is counted but never
    // chosen, so the caller's reference to it stays usable. When it is the only one left in the
    // group, the loop ends even if a cap is still passed.
    for (;;) {
        std::size_t count = 0;
        // Starts from the new chunk, which totalSize does not include yet.
        std::uint64_t bytes = chunkSize;
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.group != group) continue;
            ++count;
            bytes += it->second.totalSize;
            if (it->first != key && (oldest == entries.end() || it->second.createdAt < oldest->second.createdAt)) {
                oldest = it;
            }
        }
        if ((count <= kMaxPendingMessagesPerPeer && bytes <= kMaxPendingBytesPerPeer) || oldest == entries.end()) {
            return;
        }
        VEL_LOG(WARN, "Dropping oldest partial message peer:[{}], nonce:[{}]: pending limit reached",
                oldest->first.first, oldest->first.second);
        entries.erase(oldest);
    }
}

}  // namespace

std::size_t PartialMessageTable::sweep() {
    auto entries = lock();
    return sweepExpired(*entries, now());
}

struct PartialMessageSweeper::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

PartialMessageSweeper::PartialMessageSweeper(PartialMessageTable& table, std::chrono::milliseconds interval)
    : mState(std::make_shared<State>()) {
    // The thread uses a bare pointer to the state and a reference to the table. The destructor
    // joins it before the state goes; the table must outlive the sweeper.
    auto thread = makeNamedThread("IpcPartialSweep", [state = mState.get(), &table, interval] {
        std::unique_lock lock(state->mutex);
        // wait_for gives false when the interval passes without a stop, which leads to a sweep,
        // and true once stopping is set. It tests the flag before waiting, so a stop requested
        // during a sweep is not missed.
        while (!state->wake.wait_for(lock, interval, [state] { return state->stopping; })) {
            // Sweeping without this mutex lets the destructor set stopping without waiting for the
            // table.
            lock.unlock();
            (void)table.sweep();
            lock.lock();
        }
    });
    if (thread.isError()) {
        VEL_LOG(ERROR, "Failed to start the partial message sweeper: {}", thread.peekErrorUnchecked());
        // Without a thread, expired entries still go whenever a chunk arrives, as
        // handlePartialMessage sweeps too.
        return;
    }
    mState->thread = std::move(thread.unwrapUnchecked());
}

PartialMessageSweeper::~PartialMessageSweeper() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test of it and its wait.
        std::lock_guard lock(mState->mutex);
        mState->stopping = true;
    }
    mState->wake.notify_all();
    // Not joinable when the thread failed to start.
    if (mState->thread.joinable()) mState->thread.join();
}

std::vector<PartialMessage> PartialMessageHandler::splitMessage(const std::string& packedData, std::uint64_t nonce) {
    // The receiving side refuses a reassembled message above this same size.
    VEL_ASSERT(Error, packedData.size() <= kDiagnosticMessageSize,
               "IPC message exceeds diagnostic size threshold size:[{}], threshold:[{}]", packedData.size(),
               kDiagnosticMessageSize);
    const std::uint64_t size = packedData.size();
    // Division rounded up. If kMaxChunkSize were 4, 10 bytes would give (10 + 3) / 4 = 3 chunks of
    // 4, 4 and 2 bytes, the last cut short by std::min below. Empty data gives no chunks at all.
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

// Returns the whole message once its last chunk is in. An empty result means either that chunks
// are still awaited or that this one was refused; only refused and error, both optional, tell the
// two apart.
std::optional<AnyMessage> PartialMessageHandler::handlePartialMessage(const PartialMessage& part,
                                                                      const std::string& peer,
                                                                      PartialMessageTable& table,
                                                                      const IncomingOptions& options, bool* refused,
                                                                      std::string* error) {
    auto entries = table.lock();
    const auto now = table.now();
    // Works on the entries already locked here, since table.sweep() takes the lock itself.
    // Sweeping before the lookup means a chunk that comes too late starts a new entry instead of
    // joining an expired one.
    sweepExpired(*entries, now);
    const PartialMessageKey key{peer, part.nonce};
    // Without a group the peer counts as its own, so the caps then apply per peer.
    const std::string& group = options.group.empty() ? peer : options.group;
    auto refuse = [&](std::string why) {
        if (!options.quiet) VEL_LOG(ERROR, "{}", why);
        if (refused) *refused = true;
        if (error) *error = std::move(why);
        return std::nullopt;
    };

    // Comes before anything is stored, as parts sizes the chunk vector and part indexes it.
    // Indexes start at zero, so with 3 parts index 2 is the last and 3 is refused. A bad chunk
    // also discards what was collected under its key.
    if (part.parts < 1 || part.parts > kMaxPartCount || part.part >= part.parts || part.data.size() > kMaxChunkSize) {
        entries->erase(key);
        return refuse(
                fmt::format("Invalid partial message chunk peer:[{}], nonce:[{}], part:[{}], parts:[{}], size:[{}]",
                            peer, part.nonce, part.part, part.parts, part.data.size()));
    }

    auto [entry, inserted] = entries->try_emplace(key);
    PartialMessageData& data = entry->second;
    if (inserted) {
        data.chunks.resize(part.parts);
        data.createdAt = now;
        // Fixed by the first chunk; a later chunk's group does not change it.
        data.group = group;
    } else if (data.chunks.size() != part.parts) {
        const std::size_t expected = data.chunks.size();
        entries->erase(entry);
        return refuse(
                fmt::format("Inconsistent partial message count peer:[{}], nonce:[{}], expected:[{}], actual:[{}]",
                            peer, part.nonce, expected, part.parts));
    }
    // A repeated index discards the message even if the bytes are equal. That keeps receivedCount
    // equal to the number of filled slots.
    if (data.chunks[part.part].has_value()) {
        entries->erase(entry);
        return refuse(fmt::format("Duplicate partial message part peer:[{}], nonce:[{}], part:[{}]", peer, part.nonce,
                                  part.part));
    }
    if (data.totalSize + part.data.size() > kDiagnosticMessageSize) {
        entries->erase(entry);
        return refuse(fmt::format("Partial message exceeds size limit peer:[{}], nonce:[{}], threshold:[{}]", peer,
                                  part.nonce, kDiagnosticMessageSize));
    }

    // Runs only after the checks, so a refused chunk pushes out no other message, and before
    // totalSize grows, or the chunk would be counted twice.
    keepGroupWithinLimits(*entries, key, group, part.data.size());
    data.chunks[part.part] = part.data;
    ++data.receivedCount;
    data.totalSize += part.data.size();
    if (data.receivedCount != data.chunks.size()) return std::nullopt;

    std::string whole;
    whole.reserve(data.totalSize);
    // Joined by index, so the order of arrival does not matter. Every slot is filled, because the
    // count matches and duplicates were refused.
    for (const auto& chunk : data.chunks) whole += *chunk;
    // Erased before unpacking, so a message that fails to unpack leaves nothing behind.
    entries->erase(entry);

    Envelope envelope;
    // The result needs no test: a failed parse leaves the envelope invalid, and unpack then
    // returns an error.
    envelope.parse(std::move(whole));
    auto message = envelope.unpack<AnyMessage>();
    if (message.isError()) {
        return refuse(fmt::format("Failed to parse AnyMessage from partial message data: [{}]",
                                  message.peekErrorUnchecked()));
    }
    return message.unwrapUnchecked();
}

// Handles the envelope by the type name at its head. Failed carries an error text. Pending covers
// an incomplete message and also a refused chunk, which sets refused and error.
IncomingAnyMessageResult decodeIncomingAnyMessage(const std::string& bytes, const std::string& peer,
                                                  PartialMessageTable& table,
                                                  const foundation::messaging::MessageRegistryBinary& registry,
                                                  const IncomingOptions& options) {
    using Kind = IncomingAnyMessageResult::Kind;
    auto decodedResult = [](foundation::messaging::MessagePtr message) {
        IncomingAnyMessageResult result;
        result.kind = Kind::Decoded;
        result.message = std::move(message);
        return result;
    };
    auto failed = [&](std::string why) {
        if (!options.quiet) VEL_LOG(ERROR, "{}", why);
        IncomingAnyMessageResult result;
        result.kind = Kind::Failed;
        result.error = std::move(why);
        return result;
    };
    Envelope envelope;
    // parse takes over the string it is given, hence the copy of bytes.
    if (!envelope.parse(std::string(bytes))) {
        return failed(fmt::format("Failed to parse serialized IPC message peer:[{}], size:[{}]", peer, bytes.size()));
    }

    if (envelope.typeName == kAnyMessageName) {
        auto any = envelope.unpack<AnyMessage>();
        if (any.isError()) {
            return failed(fmt::format("Failed to deserialize IPC AnyMessage peer:[{}], error:[{}]", peer,
                                      any.peekErrorUnchecked()));
        }
        const AnyMessage& message = any.peekUnchecked();
        auto decoded = foundation::messaging::decodeAnyMessage(registry, message);
        if (decoded.isError()) {
            return failed(fmt::format("Failed to convert AnyMessage to Message, type:[{}], error:[{}]",
                                      message.typeName, decoded.peekErrorUnchecked()));
        }
        return decodedResult(decoded.unwrapUnchecked());
    }

    if (envelope.typeName == kPartialMessageName) {
        auto part = envelope.unpack<PartialMessage>();
        if (part.isError()) {
            return failed(fmt::format("Failed to deserialize partial IPC message peer:[{}], error:[{}]", peer,
                                      part.peekErrorUnchecked()));
        }
        IncomingAnyMessageResult result;
        result.kind = Kind::Pending;
        auto whole = PartialMessageHandler::handlePartialMessage(part.peekUnchecked(), peer, table, options,
                                                                 &result.refused, &result.error);
        // A refusal has already been logged by handlePartialMessage unless options.quiet is set.
        if (!whole) return result;
        auto decoded = foundation::messaging::decodeAnyMessage(registry, *whole);
        if (decoded.isError()) {
            return failed(fmt::format("Failed to convert reconstructed AnyMessage to Message, error:[{}]",
                                      decoded.peekErrorUnchecked()));
        }
        return decodedResult(decoded.unwrapUnchecked());
    }

    // An envelope of another type is not treated as a failure: nothing is logged, and the result
    // keeps its default values.
    return IncomingAnyMessageResult{};
}

}  // namespace vel::services::ipc
