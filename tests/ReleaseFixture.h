// Signed releases for tests: a key pair made by the test, and release
// folders written with it (or tampered with afterwards).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "image/ImageChecksum.h"
#include "image/Release.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "settings/Ini.h"

namespace j45x::test {

struct TestKey {
    std::string publicKey;
    std::shared_ptr<ReleaseSecretKey> secret = std::make_shared<ReleaseSecretKey>();
    TestKey() { EXPECT_TRUE(GenerateReleaseKey(publicKey, *secret)); }
    TrustedReleaseKey Trusted(const std::string& name = "engineering") const {
        std::string hex(64, '0');
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < 32; ++i) {
            hex[2 * i] = digits[uint8_t(publicKey[i]) >> 4];
            hex[2 * i + 1] = digits[uint8_t(publicKey[i]) & 0xF];
        }
        return {name, hex};
    }
};

// The configured image base and settings build with no controller, as
// release create computes it.
inline std::string ConfiguredSha(const std::string& base, const CIni& ini) {
    TempDir scratch;
    platform::WriteFileAtomically(scratch / "base.bin", base);
    CUtility util(scratch.Path());
    CollectingMessageSink messages;
    std::string rom;
    EXPECT_TRUE(bWriteConfigRomFile(scratch / "base.bin", ini, util, messages, rom, scratch.Path()));
    return Sha256Hex(ReadFileBytes(rom));
}

struct ReleaseSpec {
    std::string name = "line-a";
    std::string version = "1.0";
    std::string baseName = "base.rom";
    std::string base;
    CIni settings;
    bool bFixImage = true;  // the manifest names the configured image
};

// Writes dir/{base, ZELJ45XMPTool.ini, release.json, release.sig}; the
// manifest's bytes are returned.
inline std::string WriteRelease(const std::filesystem::path& dir, const TestKey& key, const ReleaseSpec& spec) {
    std::filesystem::create_directories(dir);
    const std::string settingsText = ComposeIniText(spec.settings);
    ReleaseManifest m;
    m.name = spec.name;
    m.version = spec.version;
    m.created = platform::UtcNowIso8601();
    m.signerKeyId = ReleaseKeyId(key.publicKey);
    m.baseFile = spec.baseName;
    m.baseSize = spec.base.size();
    m.baseSha256 = Sha256Hex(spec.base);
    m.settingsFile = kDefaultIniName;
    m.settingsSha256 = Sha256Hex(settingsText);
    if (spec.bFixImage) m.configuredImageSha256 = ConfiguredSha(spec.base, spec.settings);
    const std::string manifest = ComposeManifest(m);
    EXPECT_TRUE(platform::WriteFileAtomically((dir / spec.baseName).string(), spec.base));
    EXPECT_TRUE(platform::WriteFileAtomically((dir / kDefaultIniName).string(), settingsText));
    EXPECT_TRUE(platform::WriteFileAtomically((dir / kManifestName).string(), manifest));
    EXPECT_TRUE(platform::WriteFileAtomically((dir / kSignatureName).string(), SignManifest(manifest, *key.secret)));
    return manifest;
}

// Flips one bit of the byte at offset (from the end when negative).
inline void FlipByte(const std::filesystem::path& file, long offset) {
    std::string bytes = ReadFileBytes(file);
    ASSERT_FALSE(bytes.empty()) << file;
    const size_t at = offset < 0 ? bytes.size() - size_t(-offset) : size_t(offset);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    ASSERT_TRUE(platform::WriteFileAtomically(file.string(), bytes));
}

}  // namespace j45x::test
