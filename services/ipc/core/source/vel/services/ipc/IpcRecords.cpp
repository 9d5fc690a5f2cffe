/*
 * Packs a domain message for sending in two steps, its own serialisation into an AnyMessage and
 * then that record into an envelope, stopping at the first error.
 */
#include <vel/services/ipc/IpcRecords.h>

#include <utility>

namespace vel::services::ipc {

vel::Result<PackedAnyMessage, std::string> packAnyMessage(const foundation::messaging::MessagePtr& message) {
    auto serialized = message->serialize(0);
    if (serialized.isError()) return vel::makeError(serialized.unwrapErrorUnchecked());
    foundation::messaging::AnyMessage any = serialized.unwrapUnchecked();
    auto packed = Envelope::pack(any);
    if (packed.isError()) return vel::makeError(packed.unwrapErrorUnchecked());
    // The name is moved out only now, after pack has read it.
    return vel::makeOk(PackedAnyMessage{std::move(any.typeName), std::move(packed.unwrapUnchecked().data)});
}

}  // namespace vel::services::ipc
