/*
 * Two entry points turn a base file or a ready image into a GatedImage, or into a refusal.
 * PassBuildGate hashes the base file, holds it against the approved list and the installed
 * releases, then builds the configured image from that buffer and writes it to disk as its last
 * fallible step. PassImageGate runs the same two checks on bytes the caller already holds and
 * writes no image file. Release refusals from both go through RefuseForRelease, which also appends
 * to the audit record, while a refusal by the approved list only fills the text.
 */
#include "run/WriteGate.h"

#include "base/Log.h"
#include "image/ConfigRom.h"
#include "image/ImageChecksum.h"
#include "image/ImageFile.h"
#include "run/AuditRecord.h"
#include "run/ControllerRecord.h"

namespace j45x {

namespace {

constexpr const char* kGate = "WriteGate";

// A release's refusal is the site's business: it goes into the audit record.
bool RefuseForRelease(const GateRequest& gate, const std::string& text, std::string& refusal) {
    // The text is set before the audit append, so a record that cannot be written costs only a log
    // line: the caller still gets its reason and the false.
    refusal = text;
    if (!AppendAudit(gate.config, gate.programDir, gate.program, kAuditReleaseRefused,
                     {{"action", gate.action}, {"reason", text}}))
        LogError({kGate, 1}, " The audit record %s could not be written\r\n",
                 AuditRecordPathOf(gate.config, gate.programDir).c_str());
    return false;
}

// Scans the release folder anew on each call; both gates call it only with requireRelease on.
std::vector<VerifiedRelease> InstalledReleases(const GateRequest& gate) {
    return ScanReleaseFolder(ReleaseFolderOf(gate.config, gate.programDir), gate.config.trustedReleaseKeys);
}

}  // namespace

bool PassBuildGate(const GateRequest& gate, const CIni& settings, CUtility& util, IMessageSink& messages,
                   const std::string& outDir, GatedImage& out, std::string& approval, std::string& refusal) {
    // Cleared first, but release, bytes and sha256 are filled as the steps pass, so out may be
    // partly set after a false return; its approval and path are set only on success.
    out = GatedImage{};
    refusal.clear();
    const ToolConfig& config = gate.config;
    const std::string basePath = IniText(settings.fw_binary_name);
    // Provisional: with a list configured it stays "not approved" when the base file is unreadable
    // or unlisted, and becomes "approved" only after the list check.
    approval = config.approvedImages.empty() ? "no list" : "not approved";
    std::vector<uint8_t> base;
    if (ReadImageFile(basePath, gate.programDir, "WriteGate::Build", base) != 0) {
        // The list's refusal takes precedence when both checks are configured; with neither,
        // refusal stays empty.
        if (!config.approvedImages.empty())
            refusal = "The firmware file " + basePath +
                      " cannot be read to check it against the list of approved images: " + gate.consequence;
        else if (config.requireRelease)
            return RefuseForRelease(gate,
                                    "The firmware file " + basePath +
                                        " cannot be read to check it against the installed releases: " +
                                        gate.consequence,
                                    refusal);
        // No image of an earlier build outlives a base file that cannot be read.
        std::string romPath;
        PrepareConfigRomOutput(basePath, util, messages, outDir, romPath);
        return false;
    }
    const std::string baseSha = Sha256Hex(base.data(), base.size());
    if (!IsApprovedImage(config.approvedImages, baseSha)) {
        refusal = NotApprovedText(basePath, baseSha, gate.consequence);
        return false;
    }
    approval = config.approvedImages.empty() ? "no list" : "approved";
    if (config.requireRelease) {
        const WriteInputs inputs{basePath, baseSha, &settings, util.m_bUserRegEnable == 1};
        std::string why;
        if (!MatchRelease(InstalledReleases(gate), inputs, gate.consequence, out.release, why))
            return RefuseForRelease(gate, why, refusal);
    }
    // Checked: the old output goes before the build, so that a failed build
    // leaves no image of an earlier one.
    std::string romPath;
    if (!PrepareConfigRomOutput(basePath, util, messages, outDir, romPath)) return false;
    if (!BuildConfigRomBytes(base, settings, util, messages, out.bytes)) return false;
    out.sha256 = Sha256Hex(out.bytes.data(), out.bytes.size());
    const ReleaseRef& release = out.release;
    // An empty configured hash skips the comparison. It comes before WriteConfigRomBytes, so an
    // image that does not match is not written to romPath.
    if (!release.configuredImageSha256.empty() && out.sha256 != release.configuredImageSha256)
        return RefuseForRelease(gate,
                                std::string("The configured image ") + kConfigRomName + " (SHA-256 " + out.sha256 +
                                    ") is not the one release " + release.name + " " + release.version +
                                    " builds (SHA-256 " + release.configuredImageSha256 + "): " + gate.consequence,
                                refusal);
    if (!WriteConfigRomBytes(romPath, out.bytes, util)) return false;
    out.approval = approval;
    out.path = romPath;
    return true;
}

bool PassImageGate(const GateRequest& gate, const std::string& imagePath, std::vector<uint8_t> bytes, GatedImage& out,
                   std::string& refusal) {
    out = GatedImage{};
    const ToolConfig& config = gate.config;
    // Hashed before bytes is moved into out, so the sum describes the very buffer handed on.
    const std::string sha = Sha256Hex(bytes.data(), bytes.size());
    if (!IsApprovedImage(config.approvedImages, sha)) {
        refusal = "The image " + imagePath + " (SHA-256 " + sha +
                  ") is not on the tool configuration's list of approved images; " + gate.consequence;
        return false;
    }
    // Kept local until both checks have passed, so a refusal leaves out empty.
    ReleaseRef release;
    if (config.requireRelease) {
        std::string why;
        if (!MatchReleaseImage(InstalledReleases(gate), imagePath, sha, gate.consequence, release, why))
            return RefuseForRelease(gate, why, refusal);
    }
    out.bytes = std::move(bytes);
    out.sha256 = sha;
    out.approval = config.approvedImages.empty() ? "no list" : "approved";
    out.release = release;
    out.path = imagePath;
    return true;
}

}  // namespace j45x
