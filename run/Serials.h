// The cards' serials of a run: the rules every serial meets, Serials.txt
// (one "SLOT SERIAL" per line, written by the line's script before a start),
// and the match of the given entries to the controllers found.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/ControllerInfo.h"
#include "hw/Discovery.h"
#include "hw/Utility.h"
#include "image/KnownFiles.h"
#include "settings/SerialPattern.h"
#include "settings/ToolConfig.h"

namespace j45x {

// A serial per controller of the table; none while serials are off.
using CardSerials = std::array<std::optional<std::string>, kMaxControllers>;

// One serial as given: the slot label or the controller number, and the serial.
struct SerialEntry {
    std::string slot;
    std::string serial;
};

// A controller as the operator names it: its number, its slot label (or
// location when unmapped) and its location. A J45x card that discovery left
// out of the table has no number (-1): it is never written, but a serial
// given for its slot names it in its record line.
struct CardSlot {
    int controller = 0;
    std::string slot;
    std::string location;
};
std::vector<CardSlot> CardSlots(const CUtility& util, const ToolConfig& config);
std::vector<CardSlot> LeftOutSlots(const std::vector<LeftOutCard>& cards, const ToolConfig& config);

// The serials given for left-out cards: the card's location and its serial.
using LeftOutSerials = std::vector<SerialEntry>;
// The serial given for the left-out card at that location, or none.
std::optional<std::string> LeftOutSerialAt(const LeftOutSerials& serials, const std::string& location);

// The configured pattern (matched against the whole serial), after the
// length bound.
class SerialRules {
public:
    explicit SerialRules(const ToolConfig& config);
    // Why the serial is refused, or empty: "no serial", "... is longer than
    // 64 characters", "... does not match ...". A long serial is quoted by its
    // first 40 characters.
    std::string Refusal(const std::string& serial) const;

private:
    std::string m_text;
    std::shared_ptr<const SerialPattern> m_pattern;
};

// The serials given so far, each with the card it went to.
using SerialsTaken = std::vector<std::pair<std::string, const CardSlot*>>;

// The one rule for a card's serial, wherever it comes from (the serial
// dialog, Serials.txt, j45xctl --serial): why serial may not go to card
// once the serials in taken are given, or empty. The pattern's refusal:
// "J45X 1 (slot B): serial ... does not match ..."; a serial another card
// has: "serial SN is given to J45X 0 (slot A) and J45X 1 (slot B)".
std::string SerialRefusal(const SerialRules& rules, const SerialsTaken& taken, const CardSlot& card,
                          const std::string& serial);

// Every card has a serial, each good by SerialRefusal against the cards
// before it. False with the reason.
bool CheckCardSerials(const CardSerials& serials, const std::vector<CardSlot>& cards, const SerialRules& rules,
                      std::string& why);

// The card an entry names: a slot label first, else a controller number;
// -1 when none.
int CardOfSlot(const std::vector<CardSlot>& cards, const std::string& slot);

// Each card's serial: every card named exactly once, every serial good and
// given once. A left-out card may be named (by its slot label or location)
// and need not be; a slot with no J45x card at all is refused. False with
// the reason; out and leftOutOut are then untouched.
bool AssignSerials(const std::vector<SerialEntry>& entries, const std::vector<CardSlot>& cards,
                   const SerialRules& rules, CardSerials& out, std::string& why);
bool AssignSerials(const std::vector<SerialEntry>& entries, const std::vector<CardSlot>& cards,
                   const std::vector<CardSlot>& leftOut, const SerialRules& rules, CardSerials& out,
                   LeftOutSerials& leftOutOut, std::string& why);

// "SLOT SERIAL" lines (blank lines skipped, CR LF taken). False with the
// reason naming the line.
bool ParseSerialLines(const std::string& text, std::vector<SerialEntry>& out, std::string& why);

// Reads Serials.txt and removes it, so that its serials are never used by a
// second run, whatever this one makes of them (a malformed or too large file
// goes too). False with the reason when it is missing, unreadable, too large
// or malformed, or cannot be removed.
bool TakeSerialsFile(const std::string& path, std::vector<SerialEntry>& out, std::string& why);

// The operator's lines for the serials that passed on this station before
// (rework): "SN 4711 (slot B) passed on this station before, at ...".
std::vector<std::string> ReworkLines(const std::string& recordPath, const std::string& stationId,
                                     const std::vector<CardSlot>& cards, const CardSerials& serials);

}  // namespace j45x
