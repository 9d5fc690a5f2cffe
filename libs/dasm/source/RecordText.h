#pragma once
// The texts of a decoded record, each written through the bounded formatter and cut at its
// field; shared by every decoder.
#include <quarn/dasm/Dasm.h>
#include <quarn/stdc/Printf.h>

#include <cstdarg>
#include <cstddef>

namespace Quarn::Dasm {

template <size_t N>
void Put(char (&field)[N], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    StdC::Vsnprintf(field, N, format, arguments);
    va_end(arguments);
}

// A decoder's writers of the mnemonic, the operands and the explanation.
class RecordText {
protected:
    explicit RecordText(DasmData& data) : mData{data} {}

    template <typename... A>
    void Op(const char* format, A... arguments) {
        Put(mData.mOperation, format, arguments...);
    }
    template <typename... A>
    void Args(const char* format, A... arguments) {
        Put(mData.mOperands, format, arguments...);
    }
    template <typename... A>
    void Help(const char* format, A... arguments) {
        Put(mData.mHelp, format, arguments...);
    }

    DasmData& mData;
};

}  // namespace Quarn::Dasm
