/*
 * Binds the NIST, Montgomery and Ed25519 functions to two tables of function pointers, one for key
 * exchange and one for signatures. Each entry is a captureless lambda that casts the untyped
 * context and values back to the concrete types of its family and passes the call on. A caller
 * looks up a row by group number and then uses that row for the whole life of the context. The
 * casts are unchecked, so a context or value from one family must not be handed to a row of
 * another.
 */
#include <netsdk/crypt/CryptCurve.h>

namespace {

CryptNistT* Nist(void* c) { return static_cast<CryptNistT*>(c); }
CryptMontT* Mont(void* c) { return static_cast<CryptMontT*>(c); }
CryptEd25519T* Ed(void* c) { return static_cast<CryptEd25519T*>(c); }
using Point = CryptNistPointT;

// The group stored in the row serves the lookup only. The context learns its curve from the number
// the caller passes to init, so the caller has to pass the same one again.
constexpr CryptCurveDhT NistDh(int group) {
    return {[](void* c, int g) { return CryptNistDhInit(Nist(c), g); },
            [](void* c) { CryptNistRelease(Nist(c)); },
            [](void* c, void* out, uint32_t* us) { return CryptNistMakePublic(Nist(c), static_cast<Point*>(out), us); },
            [](void* c, const void* peer, void* out, uint32_t* us) {
                return CryptNistMakeSecret(Nist(c), static_cast<const Point*>(peer), static_cast<Point*>(out), us);
            },
            [](void* v, const void* b, int n) { return CryptNistImportPoint(static_cast<Point*>(v), b, n); },
            [](const void* c, const void* v, int flag, void* out, int n) {
                return CryptNistExportPoint(static_cast<const CryptNistT*>(c), static_cast<const Point*>(v), flag, out,
                                            n);
            },
            group};
}

// Public values and secrets are plain numbers here, not points, so the output must be a CryptBnT.
constexpr CryptCurveDhT MontDh(int group) {
    return {[](void* c, int g) { return CryptMontInit(Mont(c), g); },
            [](void* c) { CryptMontRelease(Mont(c)); },
            [](void* c, void* out, uint32_t* us) {
                return CryptMontMakePublic(Mont(c), static_cast<CryptBnT*>(out), us);
            },
            [](void* c, const void* peer, void* out, uint32_t* us) {
                return CryptMontMakeSecret(Mont(c), static_cast<const CryptBnT*>(peer), static_cast<CryptBnT*>(out),
                                           us);
            },
            [](void* v, const void* b, int n) { return CryptMontImportPublic(static_cast<CryptBnT*>(v), b, n); },
            [](const void* c, const void* v, int flag, void* out, int n) {
                return CryptMontExportPublic(static_cast<const CryptMontT*>(c), static_cast<const CryptBnT*>(v), flag,
                                             out, n);
            },
            group};
}

// Release is shared with the key-exchange rows but init is not: a context is set up for signing or
// for key exchange.
constexpr CryptCurveDsaT NistDsa(int group) {
    return {[](void* c, int g) { return CryptNistDsaInit(Nist(c), g); },
            [](void* c) { CryptNistRelease(Nist(c)); },
            [](void* c, const CryptBnT* key, const void* data, int n, CryptBnT* sig, uint32_t* us) {
                return CryptNistSign(Nist(c), key, data, n, sig, us);
            },
            [](void* c, const void* key, const void* data, int n, const CryptBnT* sig, uint32_t* us) {
                return CryptNistVerify(Nist(c), static_cast<const Point*>(key), data, n, sig, us);
            },
            [](void* v, const void* b, int n) { return CryptNistImportPoint(static_cast<Point*>(v), b, n); },
            group};
}

// The group number is the one x25519 has in the other table, which is why the two kinds of row
// can't share a single table.
constexpr CryptCurveDsaT Ed25519Dsa() {
    return {[](void* c, int g) { return CryptEd25519Init(Ed(c), g); },
            [](void* c) { CryptEd25519Release(Ed(c)); },
            [](void* c, const CryptBnT* key, const void* data, int n, CryptBnT* sig, uint32_t* us) {
                return CryptEd25519Sign(Ed(c), key, data, n, sig, us);
            },
            [](void* c, const void* key, const void* data, int n, const CryptBnT* sig, uint32_t* us) {
                return CryptEd25519Verify(Ed(c), static_cast<const CryptBnT*>(key), data, n, sig, us);
            },
            [](void* v, const void* b, int n) { return CryptEd25519ImportPublic(static_cast<CryptBnT*>(v), b, n); },
            kCryptEd25519Group};
}

// The lookup returns the first match, so a group may appear only once per table.
const CryptCurveDhT kDh[] = {NistDh(kCryptNistGroupP256), NistDh(kCryptNistGroupP384), MontDh(kCryptMontGroupX25519),
                             MontDh(kCryptMontGroupX448)};
const CryptCurveDsaT kDsa[] = {NistDsa(kCryptNistGroupP256), NistDsa(kCryptNistGroupP384), Ed25519Dsa()};

}  // namespace

// The result points into a static table: it stays valid and is not the caller's to free.
const CryptCurveDhT* CryptCurveDhGet(int group) {
    for (const CryptCurveDhT& row : kDh)
        if (row.group == group) return &row;
    return nullptr;
}

const CryptCurveDsaT* CryptCurveDsaGet(int group) {
    for (const CryptCurveDsaT& row : kDsa)
        if (row.group == group) return &row;
    return nullptr;
}
