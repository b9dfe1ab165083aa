// Station files: building, refusing bad ones, statistics.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TestStation.h"
#include "TempDir.h"
#include "sim/StationFile.h"

namespace j45x::test {
namespace {

// The register value has its set bits in the upper half, so the 16-bit register at 0x0A02 reads
// 0x0003, which the scan is expected to find.
constexpr const char* kMinimal = R"({
  "functions": [
    { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4510",
      "controller": { "registers": { "0x0A00": "0x00030000" } } }
  ]
})";

TEST(StationFile, BuildsFunctionsRegistersAndTables) {
    VirtualClock clock;
    std::string error;
    auto station = sim::BuildStationFromText(kMinimal, "/tmp", clock, error);
    ASSERT_TRUE(station) << error;
    // Configuration dword 0 holds the device id in its upper half and the vendor id in its lower
    // half: 0x4510 and 0x1F45 give 0x45101F45.
    EXPECT_EQ(station->PCI_Read_DWORD(2, 0, 0, 0), 0x45101F45u);
    EXPECT_EQ(station->PCI_Read_DWORD(2, 0, 1, 0), 0xFFFFFFFFu) << "absent functions read as all ones";
    EXPECT_EQ(station->PCI_Read_BYTE(9, 9, 1, 0x92), 0xFFu);
    ASSERT_EQ(station->Controllers().size(), 1u);
    EXPECT_EQ(station->Controllers()[0]->Register32(0x0A00), 0x00030000u);
    // Only the util of this second station is used, as the place where the scan stores its result;
    // ops itself works on the station built from the text.
    TestStation b = TestStation::Empty();  // the same scan works against a file-built station
    CSPICtl spi(*station, clock);
    CInterctl ops(*station, clock, spi);
    // The scan runs without flash identification. This controller has no flash object, so with
    // identification it would be left out of the list.
    ASSERT_EQ(ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_aController[0].wReg0A02, 0x0003);
}

TEST(StationFile, BadFilesAreRefusedNamingTheField) {
    const std::pair<const char*, const char*> cases[] = {
        {"{ not json", "not valid JSON"},
        {"{}", "'functions': missing"},
        {R"({"functions":[{"device":0,"function":0,"vendor_id":1,"device_id":2}]})", "'functions[0].bus': missing"},
        {R"({"functions":[{"bus":"0xZZ","device":0,"function":0,"vendor_id":1,"device_id":2}]})",
         "'functions[0].bus'"},
        {R"({"functions":[{"bus":1,"device":32,"function":0,"vendor_id":1,"device_id":2}]})",
         "'functions[0].device'"},
        {R"({"functions":[{"bus":1,"device":0,"function":0,"vendor_id":1,"device_id":2},
                          {"bus":1,"device":0,"function":0,"vendor_id":1,"device_id":2}]})",
         "'functions[1]'"},
        {R"({"functions":[{"bus":1,"device":0,"function":0,"vendor_id":1,"device_id":2,
              "controller":{"registers":{"0x0A01":"1"}}}]})",
         "'functions[0].controller.registers.0x0A01'"},
        {R"({"acpi":{"rsdp_address":"0xF0000"},"functions":[]})", "'acpi.rsdt_address': missing"},
        {R"({"faults":{"read_mem":[{"code":-1}]},"functions":[]})", "'faults.read_mem[0].address': missing"},
        {R"({"faults":{"lost_writes":[{"count":1}]},"functions":[]})", "'faults.lost_writes[0].address': missing"},
        {R"({"faults":{"config_write":[{"bus":2,"device":0,"function":0}]},"functions":[]})",
         "'faults.config_write[0].offset': missing"},
        {R"({"faults":{"config_write":[{"bus":2,"device":32,"function":0,"offset":244}]},"functions":[]})",
         "'faults.config_write[0].device': must be 0..31"},
        {R"({"faults":{"write_mem":[{"address":0,"reason":7}]},"functions":[]})", "'faults.write_mem[0].reason'"},
        {R"({"firmware_tables":"uefi","functions":[]})", "'firmware_tables'"},
    };
    for (auto [text, expect] : cases) {
        VirtualClock clock;
        std::string error;
        EXPECT_FALSE(sim::BuildStationFromText(text, "/tmp", clock, error)) << text;
        EXPECT_NE(error.find(expect), std::string::npos) << error;
    }
}

TEST(StationFile, ReadingNamesTheFile) {
    TempDir dir;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before it is read.
    std::ofstream(dir.File("bad.json")) << R"({"time_scale": 0, "functions": []})";
    sim::StationFile file;
    std::string error;
    EXPECT_FALSE(sim::ReadStationFile(dir.File("bad.json"), file, error));
    EXPECT_NE(error.find(dir.File("bad.json")), std::string::npos);
    EXPECT_NE(error.find("time_scale"), std::string::npos);
    EXPECT_FALSE(sim::ReadStationFile(dir.File("missing.json"), file, error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos);
}

TEST(StationFile, StatisticsAreWrittenAtUnload) {
    TempDir dir;
    nlohmann::json doc = nlohmann::json::parse(kMinimal);
    doc["statistics_file"] = "stats.json";
    doc["access_time_us"] = 5;
    doc["faults"] = {{"load_fails", false}};
    VirtualClock clock;
    std::string error;
    auto station = sim::BuildStationFromText(doc.dump(), dir.path.string(), clock, error);
    ASSERT_TRUE(station) << error;
    station->LoadZelIODriver();
    for (int i = 0; i < 10; ++i) station->PCI_Read_DWORD(0, 0, 0, 0);
    // The statistics are written by this call, so it has to come before the file is opened.
    station->UnloadZelIODriver();
    std::ifstream in(dir.File("stats.json"));
    ASSERT_TRUE(in);
    nlohmann::json stats = nlohmann::json::parse(in);
    EXPECT_EQ(stats["PCI_Read_DWORD"], 10);
    // The ten reads plus the load and the unload make 12 accesses. At 5 us each that is 60 us,
    // which counts as 0 whole milliseconds.
    EXPECT_EQ(stats["total"], 12);
    EXPECT_EQ(stats["simulated_ms"], 0) << "12 accesses of 5 us";
}

TEST(StationFile, DriverLoadFault) {
    VirtualClock clock;
    std::string error;
    auto station = sim::BuildStationFromText(R"({"faults":{"load_fails":true},"functions":[]})", "/tmp", clock, error);
    ASSERT_TRUE(station) << error;
    // A return value of 0 reports the failed load. Building the station still succeeds, because
    // the fault acts only when the driver is loaded.
    EXPECT_EQ(station->LoadZelIODriver(), 0u);
}

}  // namespace
}  // namespace j45x::test
