// The method tables: lookups by group number, and every row driven through the
// calling contract to the results of the direct calls.

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptCurve.h>

#include "TestMemoryHooks.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Quarn::Test::ToHex;
using Bytes = std::vector<uint8_t>;

namespace {

// Looks up the key-exchange and signature rows by group number, then drives each row from init
// through its operations to release and compares the results with the direct NIST, Mont and
// Ed25519 functions. An operation that returns a positive value has work left and must be called
// again with the same arguments, which Drive does until the result is zero or negative. Contexts
// are released after use, and both driven tests end by expecting no live blocks under kMemNist, so
// a block kept by a context shows up there.
constexpr std::int32_t kMemNist = TolmFourCc("nist");

TEST(CryptCurve, LookupsByGroupNumber) {
    for (int group : {23, 24, 29, 30}) {
        const CryptCurveDhT* row = CryptCurveDhGet(group);
        ASSERT_NE(row, nullptr) << group;
        EXPECT_EQ(row->group, group);
    }
    for (int group : {23, 24, 29}) {
        const CryptCurveDsaT* row = CryptCurveDsaGet(group);
        ASSERT_NE(row, nullptr) << group;
        EXPECT_EQ(row->group, group);
    }
    // Probes the gap between 24 and 29 and the values just outside both ends; the lookup must
    // answer null instead of a neighbouring row.
    for (int group : {-1, 0, 22, 25, 26, 27, 28, 31, 256}) {
        EXPECT_EQ(CryptCurveDhGet(group), nullptr) << group;
        EXPECT_EQ(CryptCurveDsaGet(group), nullptr) << group;
    }
    EXPECT_EQ(CryptCurveDsaGet(30), nullptr);  // no Ed448
    // Compares addresses, not contents: repeated lookups must give the same row.
    EXPECT_EQ(CryptCurveDhGet(23), CryptCurveDhGet(23));

    // Each row refuses the other groups at init; release after a failed init is safe.
    for (int group : {23, 24, 29, 30}) {
        auto ctx = std::make_unique<CryptCurveCtxT>();
        const CryptCurveDhT* row = CryptCurveDhGet(group);
        // Only pairs from different families are tried. Group 23 is tested against 29 and 30 and
        // passes over 24; group 29 is tested against 23 and 24.
        for (int other : {23, 24, 29, 30})
            if ((other == 23 || other == 24) != (group == 23 || group == 24)) {
                EXPECT_EQ(row->init(ctx.get(), other), -1) << group << " " << other;
                row->release(ctx.get());
            }
    }
    auto ctx = std::make_unique<CryptCurveCtxT>();
    EXPECT_EQ(CryptCurveDsaGet(29)->init(ctx.get(), 23), -1);
    EXPECT_EQ(CryptCurveDsaGet(23)->init(ctx.get(), 29), -1);
    CryptCurveDsaGet(23)->release(ctx.get());
}

// Runs an operation of the contract to its end; the calls it took.
template <typename Op>
int Drive(Op op, int* rc) {
    // The limit stops an operation that never finishes. In that case *rc is still positive, so the
    // caller's check for 0 fails instead of the test hanging. An operation that finishes at once
    // counts as one call.
    int calls = 0;
    do {
        *rc = op();
        ++calls;
    } while (*rc > 0 && calls < 10000);
    return calls;
}

// Two parties per group exchange exported values through the row; the secret
// equals the one the direct calls give on a copy of the context.
TEST(CryptCurve, KeyExchangeRowsMatchDirectCalls) {
    for (int group : {23, 24, 29, 30}) {
        SCOPED_TRACE(group);
        const CryptCurveDhT* row = CryptCurveDhGet(group);
        auto a = std::make_unique<CryptCurveCtxT>(), b = std::make_unique<CryptCurveCtxT>();
        ASSERT_EQ(row->init(a.get(), group), 0);
        ASSERT_EQ(row->init(b.get(), group), 0);
        auto direct = std::make_unique<CryptCurveCtxT>();
        // The copy is taken after init, when the private key is already settled, and before the
        // first make_public, so direct can compute the secret from a's key without sharing a's
        // later progress.
        std::memcpy(static_cast<void*>(direct.get()), a.get(), sizeof(CryptCurveCtxT));

        auto pa = std::make_unique<CryptCurveValueT>(), pb = std::make_unique<CryptCurveValueT>();
        uint32_t us = 0;
        int rc;
        const int first = row->make_public(a.get(), pa.get(), &us);
        // Sliced rows say 1 on the first call; one-call rows are done at once.
        EXPECT_EQ(first, group == 24 || group == 30 ? 1 : 0);
        // Drive continues only an operation that reported 1; any other first result is final and
        // goes straight to the check for 0.
        if (first == 1) Drive([&] { return row->make_public(a.get(), pa.get(), &us); }, &rc);
        else rc = first;
        ASSERT_EQ(rc, 0);
        Drive([&] { return row->make_public(b.get(), pb.get(), nullptr); }, &rc);
        ASSERT_EQ(rc, 0);

        Bytes wa(200), wb(200);
        // a exports with a null value, b with the value it received. The secrets can only agree
        // below if the null form writes a's own public value.
        const int na = row->export_public(a.get(), nullptr, 0, wa.data(), int(wa.size()));
        const int nb = row->export_public(b.get(), pb.get(), 0, wb.data(), int(wb.size()));
        ASSERT_GT(na, 0);
        ASSERT_EQ(na, nb);
        auto ia = std::make_unique<CryptCurveValueT>(), ib = std::make_unique<CryptCurveValueT>();
        ASSERT_EQ(row->import_public(ia.get(), wa.data(), na), 0);
        ASSERT_EQ(row->import_public(ib.get(), wb.data(), nb), 0);

        auto sa = std::make_unique<CryptCurveValueT>(), sb = std::make_unique<CryptCurveValueT>();
        Drive([&] { return row->make_secret(a.get(), ib.get(), sa.get(), nullptr); }, &rc);
        ASSERT_EQ(rc, 0);
        Drive([&] { return row->make_secret(b.get(), ia.get(), sb.get(), nullptr); }, &rc);
        ASSERT_EQ(rc, 0);
        Bytes xa(200), xb(200), xd(200);
        // The same null form with 1 as third argument now yields the secret, so make_secret has to
        // come first. The length n is then expected from b and used for the direct export.
        const int n = row->export_public(a.get(), nullptr, 1, xa.data(), int(xa.size()));
        ASSERT_EQ(row->export_public(b.get(), nullptr, 1, xb.data(), int(xb.size())), n);
        EXPECT_EQ(ToHex(xa.data(), size_t(n)), ToHex(xb.data(), size_t(n)));

        // The same private key through the direct functions.
        if (group == 23 || group == 24) {
            CryptNistPointT out;
            do rc = CryptNistMakeSecret(&direct->nist, &ib->point, &out, nullptr);
            while (rc == 1);
            ASSERT_EQ(rc, 0);
            CryptNistExportPoint(&direct->nist, &out, 1, xd.data(), n);
            // The copy ran its own secret computation and gets its own release, so the block count
            // at the end covers it as well.
            CryptNistRelease(&direct->nist);
        } else {
            CryptBnT out;
            do rc = CryptMontMakeSecret(&direct->mont, &ib->number, &out, nullptr);
            while (rc == 1);
            ASSERT_EQ(rc, 0);
            CryptMontExportPublic(&direct->mont, &out, 0, xd.data(), n);
            CryptMontRelease(&direct->mont);
        }
        EXPECT_EQ(ToHex(xa.data(), size_t(n)), ToHex(xd.data(), size_t(n)));
        row->release(a.get());
        row->release(b.get());
    }
    EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 0);
}

// Sign through the row, verify through the row, against the direct calls; one
// changed bit of the data fails verification.
TEST(CryptCurve, SignatureRowsMatchDirectCalls) {
    for (int group : {23, 24, 29}) {
        SCOPED_TRACE(group);
        const CryptCurveDsaT* row = CryptCurveDsaGet(group);
        auto ctx = std::make_unique<CryptCurveCtxT>();
        // A key and its public value: a drawn NIST key, or RFC 8032's first seed.
        CryptBnT key;
        auto pub = std::make_unique<CryptCurveValueT>();
        const Bytes data(group == 24 ? 48 : 32, 0x42);
        int rc;
        if (group != 29) {
            CryptNistT dh;
            ASSERT_EQ(CryptNistDhInit(&dh, group), 0);
            Drive([&] { return CryptNistMakePublic(&dh, &pub->point, nullptr); }, &rc);
            ASSERT_EQ(rc, 0);
            // The scalar is copied out before the release, since the signing below needs it after
            // dh is finished.
            key = dh.scalar;
            CryptNistRelease(&dh);
        } else {
            const Bytes seed = Quarn::Test::FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
            const Bytes pk = Quarn::Test::FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
            // For Ed25519 the key number is the 32-byte seed itself, not the scalar derived from
            // it.
            CryptBnInitFromBytes(&key, -1, seed.data(), 32);
            ASSERT_EQ(row->import_public(pub.get(), pk.data(), 32), 0);
        }
        if (group != 29) {
            const Bytes wire = [&] {
                Bytes w(97);
                // A null context is enough when the point is passed in. The buffer is then cut to
                // the returned length, so import sees exactly the encoding.
                const int n = CryptNistExportPoint(nullptr, &pub->point, 0, w.data(), int(w.size()));
                w.resize(size_t(n));
                return w;
            }();
            auto imported = std::make_unique<CryptCurveValueT>();
            ASSERT_EQ(row->import_public(imported.get(), wire.data(), int(wire.size())), 0);
            EXPECT_EQ(CryptBnCompare(&imported->point.x, &pub->point.x), 0);
        }

        CryptBnT sig[2], direct[2];
        ASSERT_EQ(row->init(ctx.get(), group), 0);
        uint32_t us = 0;
        const int calls =
                Drive([&] { return row->sign(ctx.get(), &key, data.data(), int(data.size()), sig, &us); }, &rc);
        ASSERT_EQ(rc, 0);
        // Only group 24 signs in slices; for 23 and 29 a single call has to finish the signature.
        EXPECT_EQ(calls > 1, group == 24);
        row->release(ctx.get());

        if (group == 29) {
            CryptEd25519T ed;
            CryptEd25519Init(&ed, 29);
            ASSERT_EQ(CryptEd25519Sign(&ed, &key, data.data(), int(data.size()), direct, nullptr), 0);
        } else {
            CryptNistT nist;
            CryptNistDsaInit(&nist, group);
            do rc = CryptNistSign(&nist, &key, data.data(), int(data.size()), direct, nullptr);
            while (rc == 1);
            ASSERT_EQ(rc, 0);
            CryptNistRelease(&nist);
        }
        // Two separate signings can agree only if the nonce follows from key and data alone, so
        // these comparisons rely on deterministic signatures.
        EXPECT_EQ(CryptBnCompare(&sig[0], &direct[0]), 0);
        EXPECT_EQ(CryptBnCompare(&sig[1], &direct[1]), 0);

        ASSERT_EQ(row->init(ctx.get(), group), 0);
        Drive([&] { return row->verify(ctx.get(), pub.get(), data.data(), int(data.size()), sig, nullptr); }, &rc);
        EXPECT_EQ(rc, 0);
        row->release(ctx.get());
        Bytes changed = data;
        // Flips the lowest bit of one byte, 0x42 to 0x43, and leaves the length as it was.
        changed[5] ^= 0x01;
        ASSERT_EQ(row->init(ctx.get(), group), 0);
        Drive([&] { return row->verify(ctx.get(), pub.get(), changed.data(), int(changed.size()), sig, nullptr); },
              &rc);
        // Accepts any negative result; a positive one, left when Drive reaches its limit, fails
        // here too.
        EXPECT_LT(rc, 0);
        row->release(ctx.get());
    }
    EXPECT_EQ(cryptest::LiveBlocks(kMemNist), 0);
}

}  // namespace
