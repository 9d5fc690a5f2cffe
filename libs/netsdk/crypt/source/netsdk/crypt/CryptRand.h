#pragma once
// The process-wide random generator: a ChaCha20 key stream keyed from the
// operating system, re-keyed after every 4096 bytes, with a fresh nonce from the
// operating system for every request. Safe to use from several threads.

#include <cstdint>

// Fills buffer with length bytes from the operating system; 0 on success,
// non-zero on failure.
typedef int (*CryptRandEntropyFn)(void* buffer, int length);

// Allocates, keys and installs the generator; 0, or -1 when allocation or the
// first keying fails (nothing stays installed). Creating it again keeps the one there.
int CryptRandCreate();

// XORs length bytes of key stream into buffer (a zeroed buffer receives random
// bytes). Creates the generator on first use. A failing operating-system source
// stops the process: no bytes are ever handed out unkeyed.
void CryptRandGet(void* buffer, int length);

// Frees the generator; the next CryptRandGet creates a new one.
void CryptRandDestroy();

// Replaces the entropy source of the generator and of those created later (null:
// the operating system's getrandom). Returns the previous source. For tests.
CryptRandEntropyFn CryptRandSetEntropySource(CryptRandEntropyFn source);
