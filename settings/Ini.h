// The settings record and the 41-line settings file.
//
// One record exists in the program, g_Ini; every function here takes the
// record it works on, so tests and tools use records of their own.
//
// The file is single-byte text, CR LF after every line, sections "[fw]",
// "[config]", "[test]" and "[setmode]". Reading is lenient in the ways the
// operators' files need (any line end, case-blind keys, "/" comments, blanks)
// and strict about everything else: an unrecognised line makes the load fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace j45x {

class CUtility;
class IMessageSink;

// A text field holds a zero-terminated text of at most 254 characters.
inline constexpr size_t kIniTextField = 255;
inline constexpr size_t kIniTextMax = kIniTextField - 1;
// A written file has this many lines; a file with more is refused.
inline constexpr int kIniFileLines = 41;

inline constexpr char kDefaultIniName[] = "ZELJ45XMPTool.ini";

class CIni {
public:
    CIni() = default;
    virtual ~CIni() = default;
    CIni(const CIni&) = default;
    CIni& operator=(const CIni&) = default;

    // Every text field is kept zero-filled past its terminator (Clear and
    // SetText see to it), so two records compare equal exactly when they
    // hold the same settings.
    bool operator==(const CIni&) const = default;

    // All numbers 0, all texts empty: the default of every option.
    void Clear();

    // Writes the 41 lines to strPath. The old file is replaced in one step:
    // it holds either its old text or the complete new one, never a part.
    bool bWriteIniFile(const std::string& strPath, CUtility& util, IMessageSink& messages) const;

    // Clears the record and fills it from strPath. True when the settings are
    // usable: every line recognised, the line count within 41 and, with the
    // firmware update on, the firmware file present. The record holds what was
    // read whatever the result (clear when the file could not be read).
    bool bReadIniFile(const std::string& strPath, CUtility& util, IMessageSink& messages);
    // The same on a path taken literally (given on a command line): no
    // settings path rules, the file checked and read as it is named.
    bool ReadIniFileAt(const std::string& strPath, CUtility& util, IMessageSink& messages);

    // 1-3: the firmware task and file
    uint8_t fw_update_enable = 0;
    uint8_t fw_check_enable = 0;
    char fw_binary_name[kIniTextField] = {};
    // 4-25: what goes into a configured ROM
    uint8_t subsys_enable = 0;
    char svid[kIniTextField] = {};
    char ssid[kIniTextField] = {};
    uint8_t two_led_enable = 0;  // file key "2led_enable"
    uint8_t sataspeed_enable = 0;
    uint8_t sataspeed = 0;  // 0 Gen1, 1 Gen2, 2 Gen3
    uint8_t sataspeed1_enable = 0;
    uint8_t sataspeed1 = 0;
    uint8_t satadriving_enable = 0;
    uint8_t satadriving_port0_enable = 0;
    uint8_t satadriving_port1_enable = 0;
    char satadriving_gen1_port0[kIniTextField] = {};  // up to 2 hex digits; empty: keep the controller's
    char satadriving_gen1_port1[kIniTextField] = {};
    char satadriving_gen2_port0[kIniTextField] = {};
    char satadriving_gen2_port1[kIniTextField] = {};
    char satadriving_gen3_port0[kIniTextField] = {};
    char satadriving_gen3_port1[kIniTextField] = {};
    uint8_t satassc_enable = 0;
    uint8_t disable_removable_port0 = 0;
    uint8_t disable_removable_port1 = 0;
    uint8_t subclassEnable = 0;
    uint8_t subclass = 0;  // 0 AHCI, other RAID
    // 26-30: the loopback test
    uint8_t loopback_test_enable = 0;
    uint8_t port = 0;  // bit mask: 0x01 port 0, 0x02 port 1
    uint8_t gen = 0;   // bit mask: 0x10 Gen1, 0x20 Gen2, 0x40 Gen3
    uint8_t autoscan_enable = 0;
    uint8_t test_mode = 0;  // 0 external, 1 internal
    // 31-36: set mode per port
    uint8_t setmode_port0_enable = 0;
    uint8_t setmode_port1_enable = 0;
    uint8_t setmode_gen_port0 = 0;
    uint8_t setmode_gen_port1 = 0;
    uint8_t setmode_mode_port0 = 0;
    uint8_t setmode_mode_port1 = 0;
};

// The program's one settings record.
extern CIni g_Ini;

// How a line of the file is written; a header line is its text alone.
enum class IniForm : uint8_t { Header, Decimal, Text, Decimal1, Decimal2 };

using IniNumberField = uint8_t CIni::*;
using IniTextField = char (CIni::*)[kIniTextField];

// One line of the written file. Reading looks keys up in the same table, so
// there is one list of keys; "satassc_enable" appears twice (lines 10, 24).
struct IniLine {
    IniForm form;
    const char* pszKey;  // the header text for a header line
    IniNumberField pNumber;
    IniTextField pText;
};

// The 41 lines in file order.
std::span<const IniLine> IniFileLines();

// The text a field holds (up to its terminator, at most the whole field).
std::string IniText(const char (&field)[kIniTextField]);

// Replaces a text field: cut at 254 characters (and at a zero byte), with
// blanks the cut leaves at the end removed, so the field reads back as set.
void SetText(char (&field)[kIniTextField], std::string_view text);

// The file text of a record: exactly the 41 lines, CR LF each. A "/" in
// fw_binary_name is written as "\" so the reader's comment rule cannot cut
// the path; a line feed inside a text ends that text, so no text can add a
// line of its own.
std::string ComposeIniText(const CIni& ini);

// What reading a file text gives, before the firmware file and the line count
// are judged.
struct IniParseResult {
    int iCountedLines = 0;     // non-empty lines
    bool bUnrecognised = false;
    std::string strErrors;     // one "%d %s(%s)\r\n" line per unrecognised line
};

// Applies every line of the text to ini (which is not cleared first).
IniParseResult ParseIniText(std::string_view text, CIni& ini);

// The reading rules on a file text already in memory: clears ini, parses,
// shows the error text, checks the firmware file and the line count.
bool LoadIniText(std::string_view text, CIni& ini, CUtility& util, IMessageSink& messages);

// The firmware path as the reader checks it: fw_binary_name itself when it is
// absolute, else the program directory joined with it.
std::string ResolvedFirmwarePath(const CIni& ini, const CUtility& util);

}  // namespace j45x
