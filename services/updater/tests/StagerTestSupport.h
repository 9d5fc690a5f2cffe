#pragma once

// Packages for the stager: trees zipped by Info-ZIP, hostile archives written by python's
// zipfile, each signed by openssl with a key made for the test and installed as the update key.
// The staging parent lies in a fresh folder beside a sentinel file that nothing may touch.

#include "UpdaterSigningKey.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/stager/Stager.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace stager_test {

using namespace std::chrono_literals;
namespace updater = vel::services::updater;
using vel::foundation::utils::Singleton;

// The default attempt counts without the waits.
class NoWaitRetries : public updater::StagerRetryFactory {
public:
    std::unique_ptr<vel::foundation::IRetryStrategy> stagingFolderBackoff() const override {
        return std::make_unique<vel::foundation::FixedLengthWait>(10, 0ms);
    }
    std::unique_ptr<vel::foundation::IRetryStrategy> entryWait() const override {
        return std::make_unique<vel::foundation::FixedLengthWait>(10, 0ms);
    }
    std::unique_ptr<vel::foundation::IRetryStrategy> signatureWait() const override {
        return std::make_unique<vel::foundation::FixedLengthWait>(3, 0ms);
    }
    std::unique_ptr<vel::foundation::IRetryStrategy> passWait(uint8_t passes,
                                                              std::chrono::milliseconds) const override {
        ++passStrategies;
        lastPasses = passes;
        return std::make_unique<vel::foundation::FixedLengthWait>(passes, 0ms);
    }
    mutable int passStrategies = 0;
    mutable uint8_t lastPasses = 0;
};

// Entries: name, data (latin-1), mode (the Unix mode with its type bits), crc (a central
// directory CRC written over the real one). In the order given.
inline const char* kWriteZip = R"(
import json, struct, sys, zipfile
out, entries = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        zi = zipfile.ZipInfo(e['name'])
        zi.create_system = 3
        zi.external_attr = e.get('mode', 0o100644) << 16
        if e['name'].endswith('/'):
            zi.external_attr |= 0x10
        z.writestr(zi, e.get('data', '').encode('latin-1'))
d = bytearray(open(out, 'rb').read())
for e in entries:
    if 'crc' not in e:
        continue
    name = e['name'].encode('latin-1')
    i = d.find(b'PK\x01\x02')
    while i >= 0:
        n = struct.unpack_from('<H', d, i + 28)[0]
        if bytes(d[i + 46:i + 46 + n]) == name:
            struct.pack_into('<I', d, i + 16, e['crc'])
        i = d.find(b'PK\x01\x02', i + 4)
open(out, 'wb').write(bytes(d))
)";

struct ZipEntry {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;
    int64_t crc = -1;  // -1: the real one
};

inline ZipEntry linkEntry(const std::string& name, const std::string& target) { return {name, target, 0120777}; }

class StagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"zip", "unzip", "openssl"}) {
            if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << tool << " not found";
        }
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::foundation::ResourceManager>::create();
        key = std::make_unique<updater_test::SigningKey>();
        key->install();
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        Quarn::Test::WriteFile(dir / "sentinel", "untouched");
        parent = dir / "staging";
        folder = parent + "/1.2.3.4-100";
    }
    void TearDown() override {
        if (key == nullptr) return;
        EXPECT_EQ(Quarn::Test::ReadFile(dir / "sentinel"), "untouched");
        Singleton<vel::foundation::ResourceManager>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

    // Signs the package with the key (or another private key file) into "<zip>.sig".
    void sign(const std::string& zip, const std::string& keyFile = {}) {
        const auto made =
                Quarn::Test::RunCommand({"openssl", "dgst", "-sha256", "-sign",
                                         keyFile.empty() ? key->dir / "key.pem" : keyFile, "-out", zip + ".sig", zip});
        ASSERT_TRUE(made.ok()) << made.err;
    }

    // A package from python's zipfile, signed.
    std::string writeZip(const std::string& name, const std::vector<ZipEntry>& entries) {
        nlohmann::json list = nlohmann::json::array();
        for (const ZipEntry& e : entries) {
            nlohmann::json item{{"name", e.name}, {"data", e.data}, {"mode", e.mode}};
            if (e.crc >= 0) item["crc"] = e.crc;
            list.push_back(item);
        }
        // The data goes as JSON text and back to bytes by latin-1, NUL included.
        const std::string zip = dir / name;
        const auto made = Quarn::Test::RunPython(kWriteZip, {zip, list.dump(-1, ' ', true)});
        EXPECT_TRUE(made.ok()) << made.err;
        sign(zip);
        return zip;
    }

    // Info-ZIP's archive of the tree's top entry (links kept as links), signed.
    std::string zipTree(const std::string& tree, const std::string& top, const std::string& name) {
        const std::string zip = dir / name;
        const auto made = Quarn::Test::RunShell("cd '" + tree + "' && zip -q -r -y '" + zip + "' '" + top + "'");
        EXPECT_TRUE(made.ok()) << made.err;
        sign(zip);
        return zip;
    }

    updater::StagingParams params(const std::string& zip) const {
        return updater::StagingParams{zip, zip + ".sig", folder, {}};
    }

    updater::StagingResult stage(const updater::StagingParams& p) {
        updater::Stager stager(retries);
        return stager.stageUpdate(p);
    }

    std::vector<std::string> telemetryMessages(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == id)
                out.push_back(event.getParams().value("act", "") + ": " + event.getParams().value("msg", ""));
        }
        return out;
    }

    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    // Names under the folder, links not followed, sorted.
    static std::vector<std::string> tree(const std::string& root) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            out.push_back(it->path().lexically_relative(root).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    Quarn::Test::TempDir dir{"quarn-stager"};
    std::unique_ptr<updater_test::SigningKey> key;
    std::shared_ptr<NoWaitRetries> retries = std::make_shared<NoWaitRetries>();
    std::string parent;
    std::string folder;
};

}  // namespace stager_test
