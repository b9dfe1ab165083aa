// The J45x cards discovery leaves out of the table: the serials a line gives
// for their slots, and the failed record line each gets (run/LeftOutCards.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunFixture.h"
#include "base/ErrorCodes.h"
#include "run/LeftOutCards.h"
#include "run/Serials.h"

namespace j45x::test {
namespace {

// Two cards in the table (A, B) and one left out in slot C.
const std::vector<CardSlot> kCards = {{0, "A", "02:00.0"}, {1, "B", "03:00.0"}};
const std::vector<CardSlot> kLeftOut = {{-1, "C", "04:00.0"}};

struct LeftOutSerialCase {
    const char* name;
    std::vector<SerialEntry> entries;
    bool ok;
    const char* why;  // part of the refusal
};

class LeftOutSerialAssignment : public ::testing::TestWithParam<LeftOutSerialCase> {};

TEST_P(LeftOutSerialAssignment, NamesTheLeftOutCardOrRefuses) {
    const LeftOutSerialCase& c = GetParam();
    CardSerials serials{};
    LeftOutSerials leftOut;
    std::string why;
    const bool ok = AssignSerials(c.entries, kCards, kLeftOut, SerialRules(ToolConfig{}), serials, leftOut, why);
    EXPECT_EQ(ok, c.ok) << why;
    if (!ok) {
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(leftOut.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOutSerialAssignment,
    ::testing::Values(
        LeftOutSerialCase{"ByItsLabel", {{"A", "SN-1"}, {"B", "SN-2"}, {"C", "SN-3"}}, true, ""},
        LeftOutSerialCase{"ByItsLocation", {{"A", "SN-1"}, {"B", "SN-2"}, {"04:00.0", "SN-3"}}, true, ""},
        LeftOutSerialCase{"NotNeeded", {{"A", "SN-1"}, {"B", "SN-2"}}, true, ""},
        LeftOutSerialCase{"TableCardStillNeedsOne", {{"A", "SN-1"}, {"C", "SN-3"}}, false, "J45X 1 (slot B) has no serial"},
        LeftOutSerialCase{"GivenTwice", {{"A", "SN-1"}, {"B", "SN-2"}, {"C", "SN-3"}, {"04:00.0", "SN-4"}}, false,
                          "the J45x card left out at 04:00.0 (slot C) is given two serials"},
        LeftOutSerialCase{"SameSerialAsATableCard", {{"A", "SN-1"}, {"B", "SN-2"}, {"C", "SN-1"}}, false,
                          "serial SN-1 is given to J45X 0 (slot A) and the J45x card left out at 04:00.0"},
        LeftOutSerialCase{"BadSerial", {{"A", "SN-1"}, {"B", "SN-2"}, {"C", "S"}}, false, "does not match"},
        LeftOutSerialCase{"NoCardThere", {{"A", "SN-1"}, {"B", "SN-2"}, {"D", "SN-3"}}, false, "no controller in slot D"}),
    [](const auto& info) { return std::string(info.param.name); });

// The line of a card left out: failed at identify with the code of its
// reason, named by its location and IDs, without a controller number.
TEST(LeftOutRecord, IsAFailedCardLineAtIdentify) {
    CardSetup noFlash;
    noFlash.flash = R"({ "part": "none" })";
    RunRig rig(std::vector<CardSetup>{CardSetup{}, noFlash});
    ASSERT_EQ(rig.ops.LeftOut().size(), 1u);
    rig.config.slotLabels = {{"03:00.0", "B"}};
    const LeftOutCard& card = rig.ops.LeftOut().front();
    const ControllerRunRecord r =
        LeftOutRecord(rig.lib, card, rig.config, NewRunIdentity(rig.config), "update", {{"03:00.0", "SN-9"}});
    EXPECT_FALSE(r.pass);
    EXPECT_FALSE(r.controller.has_value());
    EXPECT_EQ(r.slot, "B");
    EXPECT_EQ(r.serial, "SN-9");
    EXPECT_EQ(r.bus, 3);
    EXPECT_EQ(r.vendorId, 0x1F45u);
    EXPECT_EQ(r.deviceId, 0x4512u);
    EXPECT_EQ(r.code, ERR_DATA_NOT_MATCH);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].name, "identify");
    EXPECT_EQ(r.steps[0].result, ERR_DATA_NOT_MATCH);
    EXPECT_EQ(LeftOutCode(LeftOutReason::TableFull), ERR_IO);
    const nlohmann::json line = nlohmann::json::parse(ToJsonLine(r));
    EXPECT_TRUE(line["controller"].is_null());
    EXPECT_EQ(line["code_text"], strErrorText(ERR_DATA_NOT_MATCH));
}

}  // namespace
}  // namespace j45x::test
