#pragma once

// Chunking of large envelopes and their reassembly. No envelope larger than
// kMaxChunkSize goes to a transport whole: it travels as PartialMessage chunks
// sharing the sender's nonce. A receiver feeds every envelope to
// decodeIncomingAnyMessage, which keeps chunks per (peer, nonce) in the
// endpoint's PartialMessageTable until their message is complete.

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/Server.pb.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vel::services::ipc {

// Largest envelope sent whole; size of every chunk but the last; largest chunk accepted.
inline constexpr std::uint64_t kMaxChunkSize = 3'670'016;
// Above this a sender reports an error; the largest total a receiver reassembles.
inline constexpr std::uint64_t kDiagnosticMessageSize = 67'108'864;
// Largest part count accepted: 19 chunks are the first multiple above 64 MiB.
inline constexpr std::uint32_t kMaxPartCount = 19;
// Age after which a pending reassembly is dropped.
inline constexpr std::chrono::seconds kPartialMessageTimeout{30};
// What one peer may hold pending at once: room for two complete messages in
// flight together. Past either cap the peer's oldest other entry goes. A
// receiver that names a group (the servers name the peer's uid) counts the
// caps over all of the group's connections.
inline constexpr std::size_t kMaxPendingMessagesPerPeer = 4;
inline constexpr std::uint64_t kMaxPendingBytesPerPeer = 2 * kDiagnosticMessageSize;

// How often a PartialMessageSweeper drops expired reassemblies.
inline constexpr std::chrono::milliseconds kPartialMessageSweepInterval{1000};

using SteadyClockSource = std::function<std::chrono::steady_clock::time_point()>;

// (peer name, nonce), ordered by peer, then nonce.
using PartialMessageKey = std::pair<std::string, std::uint64_t>;

struct PartialMessageData {
    std::vector<std::optional<std::string>> chunks;  // one slot per part, empty until it arrives
    std::uint64_t receivedCount = 0;
    std::uint64_t totalSize = 0;
    std::chrono::steady_clock::time_point createdAt;  // first stored part; never refreshed
    std::string group;                                // whose caps it counts in; the peer by default
};

using PartialMessageMap = std::map<PartialMessageKey, PartialMessageData>;

// The pending chunks of one endpoint.
class PartialMessageTable {
public:
    // clock: the steady clock the sweep reads; std::chrono::steady_clock when empty.
    explicit PartialMessageTable(SteadyClockSource clock = {}) : mClock(std::move(clock)) {}

    std::chrono::steady_clock::time_point now() const { return mClock ? mClock() : std::chrono::steady_clock::now(); }

    foundation::LockedValue<PartialMessageMap>::Access lock() { return mEntries.lock(); }
    // Drops the entries older than kPartialMessageTimeout; how many went.
    std::size_t sweep();

private:
    const SteadyClockSource mClock;                       // set once, read under the table's lock
    foundation::LockedValue<PartialMessageMap> mEntries;  // guarded by its own mutex
};

// Sweeps a table every interval on a thread of its own ("IpcPartialSweep"),
// so that parts expire with no further chunk sent. Stops when destroyed.
class PartialMessageSweeper {
public:
    explicit PartialMessageSweeper(PartialMessageTable& table,
                                   std::chrono::milliseconds interval = kPartialMessageSweepInterval);
    ~PartialMessageSweeper();
    PartialMessageSweeper(const PartialMessageSweeper&) = delete;
    PartialMessageSweeper& operator=(const PartialMessageSweeper&) = delete;

private:
    struct State;
    std::shared_ptr<State> mState;
};

// How a receiver reads incoming envelopes.
struct IncomingOptions {
    std::string group;   // whose caps the chunks count in; empty: the peer's own
    bool quiet = false;  // refusals are not logged, only told in the result's error
};

class PartialMessageHandler {
public:
    using PartialMessageData = ipc::PartialMessageData;

    // The chunks of packedData, each tagged with nonce; none for an empty input.
    static std::vector<PartialMessage> splitMessage(const std::string& packedData, std::uint64_t nonce);

    // Stores part for peer; the reassembled AnyMessage once every part is in.
    // Holds the table's lock throughout.
    // refused, when given, is set when the chunk itself was refused (invalid
    // or inconsistent); error, when given, gets why.
    static std::optional<foundation::messaging::AnyMessage> handlePartialMessage(
            const PartialMessage& part, const std::string& peer, PartialMessageTable& table,
            const IncomingOptions& options = {}, bool* refused = nullptr, std::string* error = nullptr);
};

// Hands packed to chunkHandler as one BinaryMessage, or as chunks under a
// nonce from nonceProvider when it is too large; false as soon as the handler
// answers false or a chunk cannot be packed.
//   nonceProvider: () -> std::uint64_t, called at most once;
//   chunkHandler: (BinaryMessage&&) -> bool, whether the sender may go on.
template <class NonceProvider, class ChunkHandler>
bool forEachAnyMessageChunk(const PackedAnyMessage& packed, NonceProvider&& nonceProvider,
                            ChunkHandler&& chunkHandler) {
    if (packed.packedData.size() <= kMaxChunkSize) {
        BinaryMessage message;
        message.set_messagedata(packed.packedData);
        return std::forward<ChunkHandler>(chunkHandler)(std::move(message));
    }
    const std::uint64_t nonce = std::forward<NonceProvider>(nonceProvider)();
    for (const PartialMessage& part : PartialMessageHandler::splitMessage(packed.packedData, nonce)) {
        auto envelope = Envelope::pack(part);
        if (envelope.isError()) {
            VEL_LOG(ERROR, "Failed to serialize partial IPC message: [{}]", envelope.peekErrorUnchecked());
            return false;
        }
        BinaryMessage message;
        message.set_messagedata(std::move(envelope.peekUnchecked().data));
        if (!chunkHandler(std::move(message))) return false;
    }
    return true;
}

struct IncomingAnyMessageResult {
    enum class Kind : std::int32_t {
        Unsupported = 0,  // neither an AnyMessage nor a PartialMessage
        Pending = 1,      // a chunk, stored or refused (refused set, and logged)
        Decoded = 2,      // message holds the decoded message
        Failed = 3,       // the envelope or its message could not be read (logged)
    };
    Kind kind = Kind::Unsupported;
    std::optional<foundation::messaging::MessagePtr> message;
    bool refused = false;  // Pending: the chunk was refused
    std::string error;     // Failed, or Pending and refused: why
};

// Reads one incoming envelope from peer: a message, a chunk kept in table
// until its message is complete, or a logged failure.
IncomingAnyMessageResult decodeIncomingAnyMessage(const std::string& bytes, const std::string& peer,
                                                  PartialMessageTable& table,
                                                  const foundation::messaging::MessageRegistryBinary& registry,
                                                  const IncomingOptions& options = {});

}  // namespace vel::services::ipc
