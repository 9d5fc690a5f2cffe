#pragma once

// The immutable message that components broadcast, shared by pointer and
// identified by the 64-bit id of its type.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vel::foundation::messaging {

using MessageId = uint64_t;

// A packed message: its readable qualified type name and its payload bytes.
struct AnyMessage {
    std::string typeName;
    std::string payload;
};

class Message {
public:
    virtual ~Message() = default;

    virtual MessageId getMessageId() const = 0;
    // The type's mangled type-information name.
    virtual const char* getTypeName() const = 0;
    virtual std::string_view getTypeNameView() const = 0;
    // 0: binary wire form, 1: JSON form; any other method is an error.
    virtual vel::Result<AnyMessage, std::string> serialize(int method) const = 0;

    // The payload of a ConcreteMessage<M>, or null (after a report) when this
    // message is of another type. Defined with ConcreteMessage.
    template <class M>
    const M* get() const;

protected:
    Message() = default;
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
};

using MessagePtr = std::shared_ptr<const Message>;

}  // namespace vel::foundation::messaging
