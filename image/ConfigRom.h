// The configured ROM: a copy of the base firmware image whose configuration
// table carries the options of a settings record and the manual register
// entry, written to "Config_NewRom.rom".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hw/Utility.h"
#include "image/ImageTable.h"
#include "image/OptionEntries.h"

namespace j45x {

class CIni;
class IMessageSink;

inline constexpr char kConfigRomName[] = "Config_NewRom.rom";

struct ConfigEntry {
    uint16_t wAddr;
    uint16_t wValue;
    bool operator==(const ConfigEntry&) const = default;
};

// The most entries the options can add: IDs 4, LED 1, SSC 2, speeds 2,
// driving 4, removable 2, sub-class 3, manual 3.
inline constexpr int kMaxNewEntries = 21;

// The new entries of one generation, in table order.
struct ConfigEntryList {
    std::array<ConfigEntry, kMaxNewEntries> aEntries{};
    int iCount = 0;
    void Append(uint16_t wAddr, uint16_t wValue) { aEntries[static_cast<size_t>(iCount++)] = {wAddr, wValue}; }
};

enum class ConfigRomOutcome {
    TableInPlace,   // the header replaces the image's first 256 bytes
    TablePrepend,   // the header goes in front of the whole image
    Failed,         // a message was shown; nothing is to be written
};

// True when an option of the record starts from the first controller's
// present registers (LEDs, SSC, driving, removable ports): the configured
// image then differs from card to card.
bool OptionsNeedController(const CIni& ini);

// The entries the record and the manual setting ask for. False when an
// option that needs a controller is on and none is present (its message is
// shown); out then holds the entries built so far.
bool BuildConfigEntries(const CIni& ini, const CUtility& util, IMessageSink& messages, ConfigEntryList& out);

// Extends the table of a 256-byte header in place. Existing entries stay;
// the new ones follow them, then the end marker, then 0xFF. An extension that
// would not fit the 64 slots is refused with a message (Failed), so a table
// can never run into the firmware behind it.
ConfigRomOutcome vCreateConfigRomFile(uint8_t (&header)[kImageTableBytes], const CIni& ini, const CUtility& util,
                                      IMessageSink& messages);

// Builds the configured ROM from the base file strBasePath into strOutDir
// (the program directory for the dialog and the run) as "Config_NewRom.rom".
// strNewRomPath is set to the output path first. An old output file is
// removed before anything is read, and the new one is written in one step
// only when the whole generation succeeds: after a failure there is no
// "Config_NewRom.rom" that a run could take for a fresh image.
bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath, const std::string& strOutDir);

// The writer's steps, for a caller that holds the base file's bytes itself
// (the write gate reads the base once and builds from that buffer):
// strNewRomPath set and the old output emptied (false after a message when
// the base file names the output or the output cannot be written)...
bool PrepareConfigRomOutput(const std::string& strBasePath, const CUtility& util, IMessageSink& messages,
                            const std::string& strOutDir, std::string& strNewRomPath);
// ...the configured image from the base file's bytes (false after a message)...
bool BuildConfigRomBytes(const std::vector<uint8_t>& base, const CIni& ini, const CUtility& util,
                         IMessageSink& messages, std::vector<uint8_t>& out);
// ...and those bytes into the output, by the write rule.
bool WriteConfigRomBytes(const std::string& strNewRomPath, const std::vector<uint8_t>& bytes, const CUtility& util);
bool bWriteConfigRomFile(const std::string& strBasePath, const CIni& ini, CUtility& util, IMessageSink& messages,
                         std::string& strNewRomPath);

// True when strBasePath names the output "Config_NewRom.rom" of strOutDir: by
// text without regard to case, or as the same file.
bool NamesConfigRomOutput(const std::string& strBasePath, const CUtility& util, const std::string& strOutDir);

}  // namespace j45x
