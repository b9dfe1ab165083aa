/*
 * Matches serials given as text to the J45x cards of a run and refuses a set that breaks a rule.
 * Data runs from TakeSerialsFile through ParseSerialLines to entries, which AssignSerials ties to
 * the cards listed by CardSlots and LeftOutSlots. SerialRefusal is the shared test for one serial,
 * so CheckCardSerials, which starts from serials already placed by controller, refuses on the same
 * grounds. Result parameters are written only on success. ReworkLines takes placed serials and
 * looks them up in the run record.
 */
#include "run/Serials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/Files.h"
#include "run/OperatorLines.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"

namespace j45x {

namespace {

// A line script writes a handful of lines; anything larger is not ours.
constexpr size_t kSerialsFileLimit = 64 * 1024;

std::string CardName(const CardSlot& card) {
    if (card.controller < 0) return "the J45x card left out at " + card.location + " (slot " + card.slot + ")";
    return CardText(card.controller, card.slot, std::nullopt);
}

// The left-out card an entry names: by its slot label, else its location.
const CardSlot* LeftOutOfSlot(const std::vector<CardSlot>& leftOut, const std::string& slot) {
    for (const CardSlot& c : leftOut)
        if (c.slot == slot) return &c;
    for (const CardSlot& c : leftOut)
        if (c.location == slot) return &c;
    return nullptr;
}

}  // namespace

std::vector<CardSlot> CardSlots(const CUtility& util, const ToolConfig& config) {
    std::vector<CardSlot> out;
    // Both bounds matter: the table may not be read past its count, and each number must stay
    // below kMaxControllers because it later indexes CardSerials.
    for (int i = 0; i < util.m_ucControllerCount && i < kMaxControllers; ++i) {
        const ControllerInfo& c = util.m_aController[i];
        out.push_back({i, SlotOf(config, c.ucBus, c.ucDevice, c.ucFunction),
                       LocationText(c.ucBus, c.ucDevice, c.ucFunction)});
    }
    return out;
}

std::vector<CardSlot> LeftOutSlots(const std::vector<LeftOutCard>& cards, const ToolConfig& config) {
    std::vector<CardSlot> out;
    for (const LeftOutCard& c : cards)
        out.push_back({-1, SlotOf(config, c.bus, c.device, c.function), LocationText(c.bus, c.device, c.function)});
    return out;
}

std::optional<std::string> LeftOutSerialAt(const LeftOutSerials& serials, const std::string& location) {
    for (const SerialEntry& e : serials)
        if (e.slot == location) return e.serial;
    return std::nullopt;
}

SerialRules::SerialRules(const ToolConfig& config)
    : m_text(config.serialPattern), m_pattern(std::make_shared<SerialPattern>(m_text)) {
    if (!m_pattern->Usable()) {
        // The loader refuses such a pattern; a configuration built in code
        // falls back to the default rather than letting every serial through.
        m_text = kDefaultSerialPattern;
        m_pattern = std::make_shared<SerialPattern>(m_text);
    }
}

std::string SerialRules::Refusal(const std::string& serial) const {
    if (serial.empty()) return "no serial";
    // The length is tested before the pattern, so the matcher never sees more than kSerialMax
    // characters.
    if (serial.size() > kSerialMax)
        return "serial " + ShownSerial(serial) + " is longer than " + std::to_string(kSerialMax) + " characters";
    if (!m_pattern->MatchesWhole(serial)) return "serial " + ShownSerial(serial) + " does not match " + m_text;
    return {};
}

std::string SerialRefusal(const SerialRules& rules, const SerialsTaken& taken, const CardSlot& card,
                          const std::string& serial) {
    if (std::string r = rules.Refusal(serial); !r.empty()) return CardName(card) + ": " + r;
    // taken must hold only other cards' serials: a card's own entry would count as a duplicate.
    // The comparison is exact, so "sn1" and "SN1" are two serials.
    for (const auto& [given, other] : taken)
        if (given == serial) return "serial " + serial + " is given to " + CardName(*other) + " and " + CardName(card);
    return {};
}

bool CheckCardSerials(const CardSerials& serials, const std::vector<CardSlot>& cards, const SerialRules& rules,
                      std::string& why) {
    SerialsTaken taken;
    for (const CardSlot& card : cards) {
        // Cards must carry table numbers, as those from CardSlots do, because the number indexes
        // serials; a left-out card's -1 would fall outside the array.
        const std::optional<std::string>& serial = serials[size_t(card.controller)];
        why = serial ? SerialRefusal(rules, taken, card, *serial) : CardName(card) + " has no serial";
        if (!why.empty()) return false;
        taken.emplace_back(*serial, &card);
    }
    return true;
}

int CardOfSlot(const std::vector<CardSlot>& cards, const std::string& slot) {
    for (const CardSlot& c : cards)
        if (c.slot == slot) return c.controller;
    // A single digit falls back to the controller number only after no label matched. With
    // controller 0 in slot "1" and controller 1 in slot "2", the entry "1" means controller 0, and
    // "0" does too.
    if (slot.size() == 1 && slot[0] >= '0' && slot[0] <= '9')
        for (const CardSlot& c : cards)
            if (c.controller == slot[0] - '0') return c.controller;
    return -1;
}

bool AssignSerials(const std::vector<SerialEntry>& entries, const std::vector<CardSlot>& cards,
                   const SerialRules& rules, CardSerials& out, std::string& why) {
    LeftOutSerials none;
    return AssignSerials(entries, cards, {}, rules, out, none, why);
}

bool AssignSerials(const std::vector<SerialEntry>& entries, const std::vector<CardSlot>& cards,
                   const std::vector<CardSlot>& leftOut, const SerialRules& rules, CardSerials& out,
                   LeftOutSerials& leftOutOut, std::string& why) {
    // Results gather in locals and are handed over after the last check, which keeps out and
    // leftOutOut untouched on a refusal. For slots A (0) and B (1), "A S1" and "1 S2" fill
    // given[0] and given[1]; a further "B S3" finds given[1] filled and is refused.
    CardSerials given{};
    SerialsTaken taken;
    LeftOutSerials leftOutGiven;
    auto cardOf = [&cards](int controller) -> const CardSlot& {
        for (const CardSlot& c : cards)
            if (c.controller == controller) return c;
        return cards.front();  // not reached: controller came from cards
    };
    for (const SerialEntry& e : entries) {
        const int n = CardOfSlot(cards, e.slot);
        // Left-out cards are searched only when no controller matched, so a card of the table wins
        // a shared label.
        const CardSlot* left = n < 0 ? LeftOutOfSlot(leftOut, e.slot) : nullptr;
        if ((n < 0 || n >= kMaxControllers) && left == nullptr) {
            why = "no controller in slot " + ShownSerial(e.slot);
            return false;
        }
        const CardSlot& card = left != nullptr ? *left : cardOf(n);
        // Left-out serials are keyed by location, so naming one card by its label and then by its
        // location is still caught as twice.
        const bool twice = left != nullptr ? LeftOutSerialAt(leftOutGiven, left->location).has_value()
                                           : given[size_t(n)].has_value();
        if (twice) {
            why = CardName(card) + " is given two serials";
            return false;
        }
        why = SerialRefusal(rules, taken, card, e.serial);
        if (!why.empty()) return false;
        // Only the card's address is kept; it stays valid because card refers to an element of
        // cards or leftOut, which do not change here.
        taken.emplace_back(e.serial, &card);
        if (left != nullptr) leftOutGiven.push_back({left->location, e.serial});
        else given[size_t(n)] = e.serial;
    }
    // Only table cards are required here; a left-out card without a serial passes.
    for (const CardSlot& card : cards)
        if (!given[size_t(card.controller)]) {
            why = CardName(card) + " has no serial";
            return false;
        }
    out = given;
    leftOutOut = std::move(leftOutGiven);
    return true;
}

bool ParseSerialLines(const std::string& text, std::vector<SerialEntry>& out, std::string& why) {
    std::vector<SerialEntry> entries;
    std::istringstream in(text);
    std::string line;
    // Blank lines advance the count too, so the number in the reason is the line's place in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        SerialEntry e;
        std::string extra;
        if (!(words >> e.slot)) continue;  // a blank line
        // Exactly two words are accepted: "A" and "A S1 x" are both refused, so a serial cannot
        // contain a space.
        if (!(words >> e.serial) || (words >> extra)) {
            why = "line " + std::to_string(number) + " is not \"SLOT SERIAL\"";
            return false;
        }
        entries.push_back(e);
    }
    out = std::move(entries);
    return true;
}

bool TakeSerialsFile(const std::string& path, std::vector<SerialEntry>& out, std::string& why) {
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(path, kSerialsFileLimit, text);
    if (!read.Ok()) {
        why = platform::DescribeRead(path, read, kSerialsFileLimit);
        // A file too large to be ours is refused like a malformed one, and
        // goes too: the script writes a fresh one.
        if (read.status == platform::ReadStatus::TooLarge) std::remove(path.c_str());
        return false;
    }
    // The file goes before its text is parsed, and a failed removal discards the text: were it
    // used, the next run could read the same serials again.
    if (std::remove(path.c_str()) != 0) {
        why = path + " could not be removed (" + std::strerror(errno) + "): its serials could be used twice";
        return false;
    }
    if (!ParseSerialLines(text, out, why)) {
        why = path + ": " + why;
        return false;
    }
    return true;
}

std::vector<std::string> ReworkLines(const std::string& recordPath, const std::string& stationId,
                                     const std::vector<CardSlot>& cards, const CardSerials& serials) {
    std::vector<std::string> out;
    bool any = false;
    for (const auto& s : serials) any = any || s.has_value();
    if (!any) return out;
    size_t skipped = 0;
    std::vector<std::string> quoted;
    // Each serial is searched for as its JSON string, quotes and escapes included, so 47 is not
    // found in a line that holds "4711".
    for (const auto& s : serials)
        if (s) quoted.push_back(nlohmann::json(*s).dump());
    const std::vector<nlohmann::json> lines = ReadRecordLines(recordPath, skipped, [&](const std::string& text) {
        for (const std::string& q : quoted)
            if (text.find(q) != std::string::npos) return true;
        return false;
    });
    for (const CardSlot& card : cards) {
        const std::optional<std::string>& serial = serials[size_t(card.controller)];
        if (!serial) continue;
        if (std::optional<std::string> when = LastPass(lines, *serial, stationId))
            out.push_back("SN " + *serial + " (slot " + card.slot + ") passed on this station before, at " + *when +
                          ": rework");
    }
    return out;
}

}  // namespace j45x
