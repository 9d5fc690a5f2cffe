#pragma once

// The exception of every save and load of a message or record. Its text grows
// as it passes outward: the innermost record turns a foreign exception into
// "[][<what>]\nWhile processing <record>", and each enclosing record appends
// " in <record()>".

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vel::serialization {

class SerializationError : public std::exception {
public:
    explicit SerializationError(std::string message) : mMessage(std::move(message)) {}

    // The error of a foreign exception raised while processing context.
    static SerializationError fromException(std::string_view what, std::string_view context) {
        return SerializationError(fmt::format("[{}][{}]\nWhile processing <{}>", "", what, context));
    }

    void addContext(std::string_view typeName, std::string_view memberName) {
        mMessage += fmt::format(" in <{}({})>", typeName, memberName);
    }

    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};

// Runs body, giving what it throws the context of the record it processes.
template <class Body>
void withContext(std::string_view context, Body&& body) {
    try {
        body();
    } catch (SerializationError& error) {
        error.addContext(context, "");
        throw;
    } catch (const std::exception& error) {
        throw SerializationError::fromException(error.what(), context);
    }
}

}  // namespace vel::serialization
