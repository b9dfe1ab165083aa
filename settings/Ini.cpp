#include "settings/Ini.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "platform/Text.h"

namespace j45x {

CIni g_Ini;

namespace {

constexpr IniLine Header(const char* text) { return {IniForm::Header, text, nullptr, nullptr}; }
constexpr IniLine Number(IniForm form, const char* key, IniNumberField field) { return {form, key, field, nullptr}; }
constexpr IniLine Text(const char* key, IniTextField field) { return {IniForm::Text, key, nullptr, field}; }

constexpr IniForm kDec = IniForm::Decimal;
constexpr IniForm kDec1 = IniForm::Decimal1;
constexpr IniForm kDec2 = IniForm::Decimal2;

constexpr IniLine kIniLines[kIniFileLines] = {
    Header("[fw]"),
    Number(kDec, "fw_update_enable", &CIni::fw_update_enable),
    Text("fw_binary_name", &CIni::fw_binary_name),
    Number(kDec, "fw_check_enable", &CIni::fw_check_enable),
    Header("[config]"),
    Number(kDec, "subsys_enable", &CIni::subsys_enable),
    Text("svid", &CIni::svid),
    Text("ssid", &CIni::ssid),
    Number(kDec, "2led_enable", &CIni::two_led_enable),
    Number(kDec, "satassc_enable", &CIni::satassc_enable),
    Number(kDec, "sataspeed_enable", &CIni::sataspeed_enable),
    Number(kDec, "sataspeed", &CIni::sataspeed),
    Number(kDec, "sataspeed1_enable", &CIni::sataspeed1_enable),
    Number(kDec, "sataspeed1", &CIni::sataspeed1),
    Number(kDec, "satadriving_enable", &CIni::satadriving_enable),
    Number(kDec, "satadriving_port0_enable", &CIni::satadriving_port0_enable),
    Text("satadriving_gen1_port0", &CIni::satadriving_gen1_port0),
    Text("satadriving_gen2_port0", &CIni::satadriving_gen2_port0),
    Text("satadriving_gen3_port0", &CIni::satadriving_gen3_port0),
    Number(kDec, "satadriving_port1_enable", &CIni::satadriving_port1_enable),
    Text("satadriving_gen1_port1", &CIni::satadriving_gen1_port1),
    Text("satadriving_gen2_port1", &CIni::satadriving_gen2_port1),
    Text("satadriving_gen3_port1", &CIni::satadriving_gen3_port1),
    Number(kDec, "satassc_enable", &CIni::satassc_enable),
    Number(kDec, "disable_removable_port0", &CIni::disable_removable_port0),
    Number(kDec, "disable_removable_port1", &CIni::disable_removable_port1),
    Number(kDec, "subclassEnable", &CIni::subclassEnable),
    Number(kDec, "subclass", &CIni::subclass),
    Header("[test]"),
    Number(kDec1, "loopback_test_enable", &CIni::loopback_test_enable),
    Number(kDec2, "port", &CIni::port),
    Number(kDec2, "gen", &CIni::gen),
    Number(kDec1, "autoscan_enable", &CIni::autoscan_enable),
    Number(kDec1, "test_mode", &CIni::test_mode),
    Header("[setmode]"),
    Number(kDec1, "setmode_port0_enable", &CIni::setmode_port0_enable),
    Number(kDec1, "setmode_gen_port0", &CIni::setmode_gen_port0),
    Number(kDec1, "setmode_mode_port0", &CIni::setmode_mode_port0),
    Number(kDec1, "setmode_port1_enable", &CIni::setmode_port1_enable),
    Number(kDec1, "setmode_gen_port1", &CIni::setmode_gen_port1),
    Number(kDec1, "setmode_mode_port1", &CIni::setmode_mode_port1),
};

constexpr char kInvalidLine[] = "Line of Configuration String in INI file is invalid !";

// White space as the reader trims it: codes 9 to 13 and 32.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

const IniLine* FindLine(std::string_view key) {
    for (const IniLine& line : kIniLines)
        if (platform::EqualIgnoringCase(key, line.pszKey)) return &line;
    return nullptr;
}

// The value as a decimal integer (optional sign, digits up to the first
// non-digit, none give 0), reduced to its low 8 bits. The reduction is done
// digit by digit, so any length of digits gives the low byte of the number
// it writes.
uint8_t LowByteOfDecimal(std::string_view value) {
    size_t pos = 0;
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) negative = value[pos++] == '-';
    uint8_t low = 0;
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos)
        low = static_cast<uint8_t>(low * 10 + (value[pos] - '0'));
    return negative ? static_cast<uint8_t>(0u - low) : low;
}

// One non-empty line: key before the first "=", value after it up to the
// first "/", both trimmed, the value in upper case.
void ApplyLine(std::string_view line, CIni& ini, IniParseResult& result) {
    size_t eq = line.find('=');
    std::string_view key = Trimmed(line.substr(0, eq));
    std::string_view rest = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
    std::string value(Trimmed(rest.substr(0, rest.find('/'))));
    std::transform(value.begin(), value.end(), value.begin(), platform::ToUpperAscii);

    const IniLine* match = FindLine(key);
    if (match == nullptr) {
        result.strErrors += std::to_string(result.iCountedLines) + " " + kInvalidLine + "(" + std::string(key) +
                            ")\r\n";
        result.bUnrecognised = true;
    } else if (match->pNumber != nullptr) {
        ini.*(match->pNumber) = LowByteOfDecimal(value);
    } else if (match->pText != nullptr) {
        SetText(ini.*(match->pText), value);
    }
    ++result.iCountedLines;
}

// A text as a line may carry it: up to its first line feed.
std::string LineSafe(std::string text) {
    text.erase(std::min(text.find('\n'), text.size()));
    return text;
}

std::string ComposeLine(const IniLine& line, const CIni& ini) {
    std::string key = line.pszKey;
    switch (line.form) {
        case IniForm::Header:
            return key + "\r\n";
        case IniForm::Text: {
            std::string text = LineSafe(IniText(ini.*(line.pText)));
            if (line.pText == &CIni::fw_binary_name) std::replace(text.begin(), text.end(), '/', '\\');
            return key + "=" + text + "\r\n";
        }
        case IniForm::Decimal2: {
            std::string digits = std::to_string(ini.*(line.pNumber));
            if (digits.size() < 2) digits.insert(0, "0");
            return key + "=" + digits + "\r\n";
        }
        case IniForm::Decimal:
        case IniForm::Decimal1:
            return key + "=" + std::to_string(ini.*(line.pNumber)) + "\r\n";
    }
    return {};
}

// A settings file is 41 short lines; anything near this size is not one.
constexpr size_t kSettingsFileLimit = 1 << 20;

}  // namespace

std::span<const IniLine> IniFileLines() { return kIniLines; }

std::string IniText(const char (&field)[kIniTextField]) { return std::string(field, strnlen(field, kIniTextField)); }

void CIni::Clear() { *this = CIni{}; }

void SetText(char (&field)[kIniTextField], std::string_view text) {
    text = text.substr(0, std::min({text.find('\0'), text.size(), kIniTextMax}));
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    std::memset(field, 0, kIniTextField);
    std::memcpy(field, text.data(), text.size());
}

std::string ComposeIniText(const CIni& ini) {
    std::string text;
    for (const IniLine& line : kIniLines) text += ComposeLine(line, ini);
    return text;
}

IniParseResult ParseIniText(std::string_view text, CIni& ini) {
    IniParseResult result;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        // CR LF ends a line as LF does; a CR elsewhere belongs to the line.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) ApplyLine(line, ini, result);
    }
    return result;
}

std::string ResolvedFirmwarePath(const CIni& ini, const CUtility& util) {
    std::string name = IniText(ini.fw_binary_name);
    return platform::IsAbsolutePathText(name) ? name : util.ProgramPath(name);
}

bool LoadIniText(std::string_view text, CIni& ini, CUtility& util, IMessageSink& messages) {
    ini.Clear();
    IniParseResult parsed = ParseIniText(text, ini);
    if (parsed.bUnrecognised) messages.ShowMessage(parsed.strErrors);
    if (ini.fw_update_enable != 0 && !util.bCheckFileAccess(true, ResolvedFirmwarePath(ini, util), &messages))
        return false;
    if (parsed.iCountedLines > kIniFileLines) {
        messages.ShowMessage("Load Ini file failed. Parameters[" + std::to_string(parsed.iCountedLines) +
                             "] was wrong!!");
        return false;
    }
    // A file with a broken line never counts as usable, whatever the
    // firmware task: Start stays disabled until the file is mended.
    return !parsed.bUnrecognised;
}

bool CIni::bReadIniFile(const std::string& strPath, CUtility& util, IMessageSink& messages) {
    Clear();
    if (!util.bCheckFileAccess(true, strPath, &messages)) return false;
    return ReadIniFileAt(platform::ResolvePathText(strPath, util.ProgramDir()), util, messages);
}

bool CIni::ReadIniFileAt(const std::string& strPath, CUtility& util, IMessageSink& messages) {
    Clear();
    // A folder, FIFO or device, or a file past the limit, is said to be what
    // it is; a missing or read-only file gets the dialog's own message.
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(strPath, kSettingsFileLimit, text);
    if (read.status == platform::ReadStatus::NotRegular || read.status == platform::ReadStatus::TooLarge) {
        messages.ShowMessage(platform::DescribeRead(strPath, read, kSettingsFileLimit) + "\r\n");
        return false;
    }
    if (!platform::IsReadWritableFile(strPath)) {
        messages.ShowMessage(strPath + " File/Path is not exist");
        return false;
    }
    if (!read.Ok()) {
        messages.ShowMessage(platform::DescribeRead(strPath, read, kSettingsFileLimit) + "\r\n");
        Clear();
        return false;
    }
    return LoadIniText(text, *this, util, messages);
}

bool CIni::bWriteIniFile(const std::string& strPath, CUtility& util, IMessageSink& messages) const {
    std::string target = platform::ResolvePathText(strPath, util.ProgramDir());
    // A file that exists but may not be written is left alone; a missing one
    // is created, once the write rule allows it.
    std::error_code ec;
    if (std::filesystem::exists(target, ec) && !util.bCheckFileAccess(true, strPath, &messages)) return false;
    // Never over the station's or the program's own files, whatever the
    // operator picked in the file dialog, nor through a link to one of them.
    std::string why;
    if (platform::WriteFileChecked(target, ComposeIniText(*this), util.m_protectedFiles, why,
                                   platform::WriteOrigin::kProgram, platform::kKnownSettings))
        return true;
    messages.ShowMessage(strPath + " could not be written (" + why + "); the file was not changed.");
    return false;
}

}  // namespace j45x
