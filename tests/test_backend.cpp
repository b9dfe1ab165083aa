// The backend chooser, read-only mode and the kernel's way of offering the
// ACPI tables, on simulated stations (these run everywhere, without root).
#include <gtest/gtest.h>

#include <fstream>

#include "CtlRunner.h"
#include "backend/Backend.h"
#include "backend/ReadOnlyAccess.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "sim/Station.h"


namespace j45x::test {
namespace {

// The example station as a kernel without /dev/mem would show its tables.
void OfferTablesAsKernel(const ExampleStationCopy& example) {
    // The document must be fully parsed before the same path is opened for writing, since opening
    // the output stream empties the file.
    std::ifstream in(example.station);
    nlohmann::json doc = nlohmann::json::parse(in);
    doc["firmware_tables"] = "kernel";
    std::ofstream(example.station) << doc.dump(2);
}

TEST(Backend, ChoosesTheSimulatedStationAndSaysWhy) {
    ExampleStationCopy example;
    backend::BackendChoice ok = backend::ChooseBackend({example.station, false, ShippedSupportedIds()});
    ASSERT_TRUE(ok.Ready()) << ok.strMessage;
    EXPECT_TRUE(ok.bSimulated);
    EXPECT_NE(ok.clock, nullptr);
    EXPECT_EQ(backend::Describe(*ok.lib), "simulated station");

    // The function has a bus but no device, and the refusal has to name the missing field by its
    // path in the file.
    TempDir dir;
    std::ofstream(dir.File("bad.json")) << R"({"functions":[{"bus":0}]})";
    // The capture has to be in place before the chooser runs, or the logged refusal would not be
    // counted.
    ScopedLogCapture log;
    backend::BackendChoice bad = backend::ChooseBackend({dir.File("bad.json"), false, {}});
    EXPECT_EQ(bad.status, backend::BackendStatus::kStationRefused);
    EXPECT_EQ(bad.lib, nullptr);
    EXPECT_EQ(backend::ExitStatusOf(bad.status), 2);
    EXPECT_NE(bad.strMessage.find("functions[0].device"), std::string::npos) << bad.strMessage;
    EXPECT_EQ(log.CountEvents("No access backend: station file"), 1u);
}

// The chooser holds the station's lock for as long as its choice lives.
TEST(Backend, ASecondChoiceOfTheSameStationIsRefusedWhileTheFirstLives) {
    ExampleStationCopy example;
    // Held by pointer so that the test can end the first choice, and with it the lock, before its
    // own scope ends.
    auto first = std::make_unique<backend::BackendChoice>(
        backend::ChooseBackend({example.station, false, ShippedSupportedIds(), "ZELJ45xMPTool"}));
    ASSERT_TRUE(first->Ready()) << first->strMessage;
    ASSERT_NE(first->lock, nullptr);
    EXPECT_NE(first->pStation, nullptr);
    // Asking for read-only access does not get round the lock, and neither does asking from the
    // same process. The message names the holder by the program name the first choice was given.
    backend::BackendChoice second = backend::ChooseBackend({example.station, true, ShippedSupportedIds()});
    EXPECT_EQ(second.status, backend::BackendStatus::kStationBusy);
    EXPECT_EQ(backend::ExitStatusOf(second.status), 75);
    EXPECT_NE(second.strMessage.find("in use by ZELJ45xMPTool (pid "), std::string::npos) << second.strMessage;
    EXPECT_EQ(second.lib, nullptr);
    first.reset();
    EXPECT_TRUE(backend::ChooseBackend({example.station, true, ShippedSupportedIds()}).Ready());
}

// Writes never reach the station; reads do.
TEST(Backend, ReadOnlyRefusesWritesBeforeTheStationSeesThem) {
    ExampleStationCopy example;
    backend::BackendChoice choice = backend::ChooseBackend({example.station, true, ShippedSupportedIds()});
    ASSERT_TRUE(choice.Ready());
    EXPECT_EQ(backend::Describe(*choice.lib), "simulated station (read-only)");
    // A cast to a reference throws if the type is another, so the test cannot go on with a library
    // that is not the gate, or a gate that does not wrap the simulated station.
    auto& gate = dynamic_cast<backend::ReadOnlyAccess&>(*choice.lib);
    auto& station = dynamic_cast<sim::SimStation&>(gate.Inner());
    ASSERT_NE(gate.LoadZelIODriver(), 0u);
    // Counting restarts after the driver is loaded, so the sums below cover only the calls made
    // from here on.
    station.ResetStats();
    ScopedLogCapture log;
    // Offset 0 of configuration space holds the vendor ID in the low half and the device ID in the
    // high half: 1F45 and 4512.
    EXPECT_EQ(gate.PCI_Read_DWORD(2, 0, 0, 0), 0x45121F45u);
    gate.PCI_Write_Byte(2, 0, 0, 0x40, 1);
    gate.PCI_Write_DWORD(2, 0, 0, 0xF0, 1);
    MappedAddr w = gate.MapZelIO(0xE0200000, 4096);
    uint32_t v = 0x12345678;
    // The refused memory write reports an error to its caller, while mapping the window and
    // reading through it still work.
    EXPECT_EQ(gate.WriteMEM(w + 0xA00, 4, &v), ERR_IO);
    EXPECT_EQ(gate.ReadMEM(w + 0xA00, 4, &v), 0);
    gate.UnmapZelIO(w, 4096);
    EXPECT_EQ(station.Stats().cfgWriteByte + station.Stats().cfgWriteDword + station.Stats().writeMem, 0u);
    // One configuration read and one memory read make the two; mapping and unmapping add nothing
    // to these counters.
    EXPECT_EQ(station.Stats().cfgReadDword + station.Stats().readMem, 2u);
    // The byte write, the dword write and the memory write are one refusal each, and each is
    // logged once.
    EXPECT_EQ(gate.Refusals(), 3u);
    EXPECT_EQ(log.CountEvents("Refused: read-only mode"), 3u);
}

TEST(Backend, ReadOnlyCommandsThatWriteFailWithTheirStatus) {
    ExampleStationCopy example(1000);
    // read-flash is held to the same result as the others: in read-only mode it fails with their
    // status and prints nothing to standard output.
    const std::vector<std::string> writers = {"update " + example.image, "set-mode -p 0", "loopback",
                                              "read-flash -o " + (example.dir / "f").string()};
    for (const std::string& cmd : writers) {
        CtlResult r = RunCtl(example.Sim() + "--read-only " + cmd);
        EXPECT_EQ(r.status, 246) << cmd;
        EXPECT_NE(r.err.find("Read-only mode: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    CtlResult list = RunCtl(example.Sim() + "--read-only list");
    EXPECT_EQ(list.status, 0) << list.err;
    // Both controllers are still listed with their generation, but the last two columns stay as
    // dashes, and a note on standard error gives the reason.
    EXPECT_EQ(list.out, "0  02:00.0  Gen 2  - -\n1  03:00.0  Gen 1  - -\n");
    EXPECT_NE(list.err.find("flash parts are not identified"), std::string::npos);
}

TEST(Backend, AllFunctionsListsEveryFunctionAndWhatTheTableClaims) {
    ExampleStationCopy example;
    CtlResult r = RunCtl(example.Sim() + "list --all-functions");
    ASSERT_EQ(r.status, 0) << r.err;
    // The two functions on bus 0 are not in the ID table and show a dash, yet they are listed all
    // the same.
    EXPECT_EQ(r.out,
              "00:00.0  8086:0C00  -\n00:1C.0  8086:0C10  -\n"
              "02:00.0  1F45:4512  in the ID table\n03:00.0  1F45:4520  in the ID table\n");
}

// The station's "kernel" option: discovery takes the base from the table the
// kernel offers, and the memory-mapped registers work as before.
TEST(Backend, WithoutTheBiosAreaTheExampleStationWorksFromTheKernelsTable) {
    ExampleStationCopy example(1000);
    // The station file has to be changed before the first command, because each run is given that
    // file by its path.
    OfferTablesAsKernel(example);
    TempDir dir;
    CtlResult list = RunCtl(example.Sim() + "list --no-flash", "J45X_TRACE=" + dir.File("t"));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "0  02:00.0  Gen 2  - -\n1  03:00.0  Gen 1  - -\n");
    // The list alone would look the same whichever way the base was found; the trace shows that it
    // came from the kernel's table.
    EXPECT_NE(ReadFileBytes(dir.File("t")).find("MCFG from the kernel's table"),
              std::string::npos);
    // The expected text comes from a fresh, unchanged copy of the station, which as a temporary
    // lives until RunCtl has returned.
    CtlResult plain = RunCtl(ExampleStationCopy().Sim() + "reg 0x0A00 -n 4");
    CtlResult kernel = RunCtl(example.Sim() + "reg 0x0A00 -n 4");
    EXPECT_EQ(kernel.status, 0) << kernel.err;
    EXPECT_EQ(kernel.out, plain.out);
}

}  // namespace

}  // namespace j45x::test
