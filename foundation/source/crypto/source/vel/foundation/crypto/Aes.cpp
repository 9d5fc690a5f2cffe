#include <vel/foundation/crypto/Aes.h>

#include <netsdk/crypt/CryptAes.h>

#include <climits>
#include <cstring>
#include <utility>

namespace vel::foundation {

namespace {

// The SDK takes int lengths: larger buffers go through in whole-block pieces, the chaining
// value carried in the context from one piece to the next.
constexpr size_t kMaxPiece = size_t(INT_MAX) & ~(kAesBlockSize - 1);

template <class T>
using AesResult = Result<T, std::string>;

template <class T>
AesResult<T> refuse(const char* text) {
    return makeError(std::string(text));
}

// Wipes the context when the call ends, however it ends.
struct ContextGuard {
    CryptAesCtxT context{};
    ~ContextGuard() { explicit_bzero(&context, sizeof(context)); }
};

bool validPadding(AesPadding padding) { return padding == AesPadding::None || padding == AesPadding::Pkcs7; }

bool validCbcKey(AesKey key) { return key.size() == 16 || key.size() == 24 || key.size() == 32; }

// The padding length the last bytes name, 0 when they are not PKCS#7 padding. Every one of the
// last 16 bytes is looked at, so the time does not tell where a bad byte was.
size_t pkcs7Length(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t n = data[size - 1];
    if (n == 0 || n > kAesBlockSize || n > size) return 0;
    uint8_t diff = 0;
    const size_t window = size < kAesBlockSize ? size : kAesBlockSize;
    for (size_t i = 1; i <= window; ++i) {
        const uint8_t mask = static_cast<uint8_t>(0u - static_cast<unsigned>(i <= n));
        diff |= static_cast<uint8_t>((data[size - i] ^ n) & mask);
    }
    return diff == 0 ? n : 0;
}

template <class Buffer>
void appendPkcs7(Buffer& buffer) {
    const size_t n = kAesBlockSize - buffer.size() % kAesBlockSize;
    buffer.resize(buffer.size() + n, static_cast<typename Buffer::value_type>(n));
}

template <class Buffer>
uint8_t* bytesOf(Buffer& buffer) {
    return reinterpret_cast<uint8_t*>(buffer.data());
}

template <class Buffer>
void wipe(Buffer& buffer) {
    explicit_bzero(buffer.data(), buffer.size());
    buffer.clear();
}

template <class Buffer>
AesResult<Buffer> cbcEncrypt(Buffer buffer, AesKey key, AesIv iv, AesPadding padding) {
    if (!validCbcKey(key)) return refuse<Buffer>("Invalid key size");
    if (iv.size() < kAesBlockSize) return refuse<Buffer>("Invalid IV size");
    if (!validPadding(padding)) return refuse<Buffer>("Invalid AES padding type");
    if (padding == AesPadding::Pkcs7) {
        appendPkcs7(buffer);
    } else if (buffer.size() % kAesBlockSize != 0) {
        return refuse<Buffer>("Invalid size");
    }
    ContextGuard guard;
    if (CryptAesInit(&guard.context, key.data(), static_cast<int>(key.size()), CRYPT_AES_ENCRYPT, iv.data()) != 0)
        return refuse<Buffer>("Invalid key size");
    for (size_t at = 0; at < buffer.size(); at += kMaxPiece) {
        const size_t piece = std::min(kMaxPiece, buffer.size() - at);
        CryptAesEncrypt(&guard.context, bytesOf(buffer) + at, static_cast<int>(piece));
    }
    return makeOk(std::move(buffer));
}

template <class Buffer>
AesResult<Buffer> cbcDecrypt(Buffer buffer, AesKey key, AesIv iv, AesPadding padding) {
    if (!validCbcKey(key)) return refuse<Buffer>("Invalid key size");
    if (iv.size() < kAesBlockSize) return refuse<Buffer>("Invalid IV size");
    if (!validPadding(padding)) return refuse<Buffer>("Invalid AES padding type");
    // Trailing bytes of a partial block would come back undecrypted.
    if (buffer.size() % kAesBlockSize != 0) return refuse<Buffer>("Invalid size");
    ContextGuard guard;
    if (CryptAesInit(&guard.context, key.data(), static_cast<int>(key.size()), CRYPT_AES_DECRYPT, iv.data()) != 0)
        return refuse<Buffer>("Invalid key size");
    for (size_t at = 0; at < buffer.size(); at += kMaxPiece) {
        const size_t piece = std::min(kMaxPiece, buffer.size() - at);
        CryptAesDecrypt(&guard.context, bytesOf(buffer) + at, static_cast<int>(piece));
    }
    if (padding == AesPadding::Pkcs7 && !buffer.empty()) {
        const size_t n = pkcs7Length(bytesOf(buffer), buffer.size());
        if (n == 0) {
            wipe(buffer);
            return refuse<Buffer>("Invalid result");
        }
        buffer.resize(buffer.size() - n);
    }
    return makeOk(std::move(buffer));
}

std::string copyOf(std::span<const char> text) { return std::string(text.begin(), text.end()); }

std::string copyOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

AesResult<std::vector<uint8_t>> aes128EcbEncrypt(std::span<const uint8_t> data, AesKey key, AesPadding padding) {
    if (key.size() != 16) return refuse<std::vector<uint8_t>>("Invalid AES-128 key size");
    if (!validPadding(padding)) return refuse<std::vector<uint8_t>>("Invalid AES padding type");
    if (padding == AesPadding::None && data.size() % kAesBlockSize != 0)
        return refuse<std::vector<uint8_t>>("Invalid AES-128 ECB input size");
    std::vector<uint8_t> buffer(data.begin(), data.end());
    if (padding == AesPadding::Pkcs7) appendPkcs7(buffer);
    ContextGuard guard;
    CryptAesKeySchedule(&guard.context, key.data(), 16, CRYPT_AES_ENCRYPT);
    for (size_t at = 0; at < buffer.size(); at += kAesBlockSize)
        CryptAesEncryptBlock(&guard.context, buffer.data() + at, buffer.data() + at);
    return makeOk(std::move(buffer));
}

AesResult<std::vector<uint8_t>> aes128EcbDecrypt(std::span<const uint8_t> data, AesKey key, AesPadding padding) {
    if (key.size() != 16) return refuse<std::vector<uint8_t>>("Invalid AES-128 key size");
    if (!validPadding(padding)) return refuse<std::vector<uint8_t>>("Invalid AES padding type");
    if (data.size() % kAesBlockSize != 0 || (padding == AesPadding::Pkcs7 && data.empty()))
        return refuse<std::vector<uint8_t>>("Invalid AES-128 ECB input size");
    std::vector<uint8_t> buffer(data.begin(), data.end());
    ContextGuard guard;
    CryptAesKeySchedule(&guard.context, key.data(), 16, CRYPT_AES_DECRYPT);
    for (size_t at = 0; at < buffer.size(); at += kAesBlockSize)
        CryptAesDecryptBlock(&guard.context, buffer.data() + at, buffer.data() + at);
    if (padding == AesPadding::Pkcs7) {
        const size_t n = pkcs7Length(buffer.data(), buffer.size());
        if (n == 0) {
            wipe(buffer);
            return refuse<std::vector<uint8_t>>("Invalid AES-128 ECB padding");
        }
        buffer.resize(buffer.size() - n);
    }
    return makeOk(std::move(buffer));
}

AesResult<std::string> aesCbcEncrypt(const char* plaintext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcEncrypt(copyOf(plaintext), key, iv, padding);
}
AesResult<std::string> aesCbcEncrypt(std::span<const char> plaintext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcEncrypt(copyOf(plaintext), key, iv, padding);
}
AesResult<std::string> aesCbcEncrypt(std::string&& plaintext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcEncrypt(std::move(plaintext), key, iv, padding);
}
AesResult<std::vector<uint8_t>> aesCbcEncrypt(std::span<const uint8_t> plaintext, AesKey key, AesIv iv,
                                              AesPadding padding) {
    return cbcEncrypt(std::vector<uint8_t>(plaintext.begin(), plaintext.end()), key, iv, padding);
}
AesResult<std::vector<uint8_t>> aesCbcEncrypt(std::vector<uint8_t>&& plaintext, AesKey key, AesIv iv,
                                              AesPadding padding) {
    return cbcEncrypt(std::move(plaintext), key, iv, padding);
}

AesResult<std::string> aesCbcDecrypt(const char* ciphertext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcDecrypt(copyOf(ciphertext), key, iv, padding);
}
AesResult<std::string> aesCbcDecrypt(std::span<const char> ciphertext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcDecrypt(copyOf(ciphertext), key, iv, padding);
}
AesResult<std::string> aesCbcDecrypt(std::string&& ciphertext, AesKey key, AesIv iv, AesPadding padding) {
    return cbcDecrypt(std::move(ciphertext), key, iv, padding);
}
AesResult<std::vector<uint8_t>> aesCbcDecrypt(std::span<const uint8_t> ciphertext, AesKey key, AesIv iv,
                                              AesPadding padding) {
    return cbcDecrypt(std::vector<uint8_t>(ciphertext.begin(), ciphertext.end()), key, iv, padding);
}
AesResult<std::vector<uint8_t>> aesCbcDecrypt(std::vector<uint8_t>&& ciphertext, AesKey key, AesIv iv,
                                              AesPadding padding) {
    return cbcDecrypt(std::move(ciphertext), key, iv, padding);
}

bool removePkcs7Padding(std::string& text) {
    if (text.empty()) return true;
    const size_t n = pkcs7Length(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (n == 0) return false;
    text.resize(text.size() - n);
    return true;
}

}  // namespace vel::foundation
