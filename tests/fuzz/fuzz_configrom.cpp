// Building a configured ROM's table on any base header with any options. The
// first bytes of the input choose the options and the controller, the next
// 256 are the header. Checked: a refusal leaves the header as it was; an
// extension keeps the old entries, puts the new ones and the end marker
// behind them within the 64 slots, and fills the rest with 0xFF.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "image/ImageTable.h"
#include "settings/Ini.h"

namespace {

// Aborts instead of using assert, so the checks still run when NDEBUG is defined, and the fuzzer
// sees a broken rule as a crash.
void Require(bool condition) {
    if (!condition) std::abort();
}

// SetOptions reads o[0] to o[11], so this must grow with any new index there. Growing it also
// moves the start of the header within the input.
constexpr size_t kOptionBytes = 12;

// Flags are taken as 0, 1 or 2, so "exactly 1 is on" is exercised too.
uint8_t Flag(uint8_t b) { return b % 3; }

// The low two bits give the length, 0 to 3, and shifted copies of the byte pick the characters.
// 0x43 gives length 3 and indexes 16, 8 and 4, so "x84": x and z let text that is not hex through
// as well.
std::string HexText(uint8_t b) {
    const char digits[] = "0123456789aBcDeFxz";
    std::string text;
    for (int i = 0; i < (b & 3); ++i) text += digits[(b >> (2 + i)) % 18];
    return text;
}

// The shifted values overlap, so flags from one byte are not independent: o[0] = 4 sets both
// subsys_enable and two_led_enable to 1.
void SetOptions(const uint8_t* o, j45x::CIni& ini, j45x::CUtility& util) {
    ini.subsys_enable = Flag(o[0]);
    ini.two_led_enable = Flag(o[0] >> 2);
    ini.satassc_enable = Flag(o[0] >> 4);
    ini.sataspeed_enable = Flag(o[0] >> 6);
    ini.sataspeed1_enable = Flag(o[1]);
    ini.satadriving_enable = Flag(o[1] >> 2);
    ini.satadriving_port0_enable = Flag(o[1] >> 4);
    ini.satadriving_port1_enable = Flag(o[1] >> 6);
    ini.disable_removable_port0 = Flag(o[2]);
    ini.disable_removable_port1 = Flag(o[2] >> 2);
    ini.subclassEnable = Flag(o[2] >> 4);
    ini.subclass = o[2] >> 6;
    ini.sataspeed = o[3] & 3;
    ini.sataspeed1 = o[3] >> 6;
    j45x::SetText(ini.svid, HexText(o[4]));
    j45x::SetText(ini.ssid, HexText(o[5]));
    j45x::SetText(ini.satadriving_gen1_port0, HexText(o[6]));
    j45x::SetText(ini.satadriving_gen3_port1, HexText(o[7]));
    util.m_bUserRegEnable = Flag(o[8]);
    util.m_bUserRegBackDoor = Flag(o[8] >> 2);
    util.m_wUserRegAddr = static_cast<uint16_t>(o[9] << 4);
    // Multiplying by 257 repeats the byte in both halves, so 0xAB becomes 0xABAB.
    util.m_wUserRegValue = static_cast<uint16_t>(o[10] * 257);
    // Bit 0 gives zero or one controller, which is why filling entry 0 is enough. The same byte
    // fills the registers below: 0x21 means one controller with 0x2121 in them.
    util.m_ucControllerCount = o[11] & 1;
    j45x::ControllerInfo& c = util.m_aController[0];
    c.wReg0A02 = c.wReg0A10 = c.wReg0E5C = c.wReg00FE = static_cast<uint16_t>(o[11] * 0x0101);
    std::fill(std::begin(c.abReg0CA4), std::end(c.abReg0CA4), o[10]);
    std::fill(std::begin(c.abReg0DA4), std::end(c.abReg0DA4), o[9]);
}

// The port flags of satadriving and m_bUserRegBackDoor are left out: set without their main flag,
// they must not change the table. A flag of 2 counts as off.
bool AnyOption(const j45x::CIni& i, const j45x::CUtility& u) {
    const uint8_t flags[] = {i.subsys_enable,           i.two_led_enable,          i.satassc_enable,
                             i.sataspeed_enable,        i.sataspeed1_enable,       i.satadriving_enable,
                             i.disable_removable_port0, i.disable_removable_port1, i.subclassEnable,
                             u.m_bUserRegEnable};
    return std::any_of(std::begin(flags), std::end(flags), [](uint8_t f) { return f == 1; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t options[kOptionBytes] = {};
    std::memcpy(options, data, std::min(size, kOptionBytes));
    uint8_t header[j45x::kImageTableBytes];
    std::memset(header, 0xFF, sizeof header);
    if (size > kOptionBytes) std::memcpy(header, data + kOptionBytes, std::min(size - kOptionBytes, sizeof header));

    j45x::CIni ini;
    j45x::CUtility util("/nonexistent");
    SetOptions(options, ini, util);
    j45x::CollectingMessageSink messages;
    uint8_t before[j45x::kImageTableBytes];
    std::memcpy(before, header, sizeof header);
    int end = j45x::FindTableEnd(before);
    j45x::ConfigEntryList list;
    // A separate build of the entries gives the list that the finished header is compared with.
    // Its messages are cleared so that the count below covers the real call alone.
    bool built = j45x::BuildConfigEntries(ini, util, messages, list);
    messages.m_messages.clear();

    j45x::ConfigRomOutcome outcome = j45x::vCreateConfigRomFile(header, ini, util, messages);
    if (outcome == j45x::ConfigRomOutcome::Failed) {
        Require(std::memcmp(header, before, sizeof header) == 0);
        Require(messages.m_messages.size() == 1);
        return 0;
    }
    Require(messages.m_messages.empty());
    // The reverse is not required: a list that builds may still end in Failed.
    Require(built);
    if (!AnyOption(ini, util)) {
        Require(outcome == j45x::ConfigRomOutcome::TableInPlace);
        Require(std::memcmp(header, before, sizeof header) == 0);
        return 0;
    }
    Require(outcome == (end < 0 ? j45x::ConfigRomOutcome::TablePrepend : j45x::ConfigRomOutcome::TableInPlace));
    int kept = end < 0 ? 0 : end;
    // Checked before the slots are read, so the indexes below stay in range. With 60 kept slots, 3
    // new entries and the marker just fit.
    Require(kept + list.iCount + 1 <= j45x::kImageTableSlots);
    Require(std::memcmp(header, before, static_cast<size_t>(kept) * 4) == 0);
    for (int i = 0; i < list.iCount; ++i) {
        const j45x::ConfigEntry& e = list.aEntries[static_cast<size_t>(i)];
        Require(j45x::TableSlot(header, kept + i) == (uint32_t(e.wAddr) << 16 | e.wValue));
    }
    Require(j45x::TableSlot(header, kept + list.iCount) == j45x::kImageTableEnd);
    // With 2 kept and 3 new entries the marker is slot 5, so the fill starts at byte 24.
    for (size_t b = static_cast<size_t>(kept + list.iCount + 1) * 4; b < sizeof header; ++b) Require(header[b] == 0xFF);
    return 0;
}
