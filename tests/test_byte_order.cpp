// Little-endian words in byte buffers.
#include <gtest/gtest.h>

#include "base/ByteOrder.h"

namespace j45x::test {
namespace {

TEST(ByteOrder, FirstByteIsLeastSignificant) {
    const uint8_t bytes[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(LoadLe32(bytes), 0x12345678u);
    // Bytes 2 and 3 are 0x34 and 0x12, and the later one is the high byte: 0x1234.
    EXPECT_EQ(LoadLe16(bytes + 2), 0x1234);
    EXPECT_EQ(LoadLe(bytes, 3), 0x345678u) << "the missing high byte is zero";
    EXPECT_EQ(LoadLe(bytes, 0), 0u);
}

TEST(ByteOrder, StoreWritesOnlyItsBytes) {
    // The 0xEE filling shows any byte written beyond the three asked for.
    uint8_t bytes[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    StoreLe(bytes, 0xAABBCCDD, 3);
    EXPECT_EQ(bytes[0], 0xDD);
    EXPECT_EQ(bytes[2], 0xBB);
    EXPECT_EQ(bytes[3], 0xEE);
    // Starts at an odd offset and covers bytes 1 to 4, so byte 0 must keep its 0xDD.
    StoreLe32(bytes + 1, 0x01020304);
    EXPECT_EQ(LoadLe32(bytes + 1), 0x01020304u);
    EXPECT_EQ(bytes[0], 0xDD);
}

}  // namespace
}  // namespace j45x::test
