// The 512-bit GCM, ChaCha20 and Poly1305 code and the AVX-512VL SHA-512 on the stand-ins of
// Emu512.h, with the 64-bit Poly1305 as their reference, in a namespace of their own.
#include "Emu512.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define detail emu512
#include "../source/netsdk/crypt/CryptChaChaAvx512.cpp"
#include "../source/netsdk/crypt/CryptGcmVaes512.cpp"
#include "../source/netsdk/crypt/CryptPoly1305Ifma.cpp"
#include "../source/netsdk/crypt/CryptPoly1305W64.cpp"
#include "../source/netsdk/crypt/CryptSha512Avx512.cpp"
#undef detail
