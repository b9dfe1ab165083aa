// The "flash" object of a controller in the station file (format in
// sim/README.md, section Flash): builds the SPI interface and its flash.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Files.h"
#include "sim/Components.h"
#include "sim/SpiFlashModel.h"
#include "sim/StateFile.h"
#include "sim/Station.h"

namespace j45x::sim {

namespace fs = std::filesystem;

namespace {

// An empty name stays empty instead of turning into the folder itself, and an absolute path is
// used as it stands; only a relative name is resolved against dir.
std::string Anchored(const std::string& dir, const std::string& name) {
    if (name.empty() || fs::path(name).is_absolute()) return name;
    return (fs::path(dir) / name).string();
}

// "part": a row number 1-50 of the supported parts, a part name, or "none".
// The flash is built from the part's datasheet description.
const FlashDatasheet* ReadPart(const Json& flash, const std::string& where) {
    // A missing or null "part" gives the same null result as "none". AttachSpiFlash then still
    // builds the interface, but with no flash behind it.
    const std::string field = FieldPath(where, "part");
    auto it = flash.find("part");
    if (it == flash.end() || it->is_null()) return nullptr;
    if (it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        if (name == "none") return nullptr;
        // The name lookup comes before the digit test, so a part whose name starts with a digit is
        // still found by name. Only a string that starts with a digit and names no part goes on to
        // ToInteger as a possible row number.
        if (const FlashDatasheet* part = FindFlashDatasheet(name.c_str())) return part;
        if (name.empty() || (name[0] < '0' || name[0] > '9'))
            throw JsonFieldError(field, "'" + name + "' is not the name of a supported part");
    }
    const int64_t row = ToInteger(*it, field);
    if (row < 1 || row > static_cast<int64_t>(kFlashDatasheetCount))
        throw JsonFieldError(field, "row must be 1..50");
    // Rows count from 1 and the table from 0, so row 1 is kFlashDatasheets[0]. The range check
    // above has to come first, as it keeps the index inside the table.
    return &kFlashDatasheets[row - 1];
}

// A station's initial image: a regular file no larger than the part.
std::vector<uint8_t> ReadImage(const std::string& path, size_t limit, const std::string& field) {
    std::vector<uint8_t> bytes;
    const platform::FileReadResult read = platform::ReadWholeFile(path, limit, bytes);
    // TooLarge is tested ahead of the general failure so that the message speaks of the part. A
    // file shorter than limit is accepted, and LoadContent copies only the bytes it has.
    if (read.status == platform::ReadStatus::TooLarge) throw JsonFieldError(field, "larger than the part");
    if (!read.Ok()) throw JsonFieldError(field, "file " + platform::DescribeRead(path, read, limit));
    return bytes;
}

// Without an "id" entry the model is not touched and keeps the identification it was built with.
void ReadId(SpiFlashModel& model, const Json& flash, const std::string& where) {
    const Json* id = OptArray(flash, "id", where);
    if (id == nullptr) return;
    const std::string field = FieldPath(where, "id");
    if (id->size() != 3) throw JsonFieldError(field, "expected three bytes");
    uint8_t bytes[3];
    for (size_t i = 0; i < 3; ++i) {
        int64_t v = ToInteger((*id)[i], FieldPath(field, i));
        // The range is checked on the 64-bit value, before the cast: 0x1EF would otherwise be
        // stored as 0xEF without an error.
        if (v < 0 || v > 0xFF) throw JsonFieldError(FieldPath(field, i), "must be one byte");
        bytes[i] = static_cast<uint8_t>(v);
    }
    model.SetId(bytes);
}

void ReadTiming(SpiFlashModel& model, const Json& flash, const std::string& where) {
    // Starting from the model's present times makes each of them the default of its own key, so a
    // station file may override a single time and leave the others alone.
    FlashTiming t = model.Timing();
    t.pageProgramUs = OptTimeUs(flash, "page_program_us", t.pageProgramUs, where);
    t.chipEraseUs = OptTimeUs(flash, "chip_erase_us", t.chipEraseUs, where);
    t.sectorEraseUs = OptTimeUs(flash, "sector_erase_us", t.sectorEraseUs, where);
    t.statusWriteUs = OptTimeUs(flash, "status_write_us", t.statusWriteUs, where);
    t.aaiByteUs = OptTimeUs(flash, "aai_byte_us", t.aaiByteUs, where);
    model.SetTiming(t);
}

uint32_t ReadAddress(const Json& entry, const SpiFlashModel& model, const std::string& where) {
    uint32_t a = ReqU32(entry, "address", where);
    // The last valid address is Size() - 1: a part of 0x80000 bytes takes 0x7FFFF and refuses
    // 0x80000.
    if (a >= model.Size()) throw JsonFieldError(FieldPath(where, "address"), "beyond the part's size");
    return a;
}

// Calls add with each entry of the optional array and that entry's own field path, so an error
// names the exact element. A missing array makes no calls.
template <typename Add>
void ForEach(const Json& obj, const char* key, const std::string& where, Add add) {
    const Json* list = OptArray(obj, key, where);
    if (list == nullptr) return;
    for (size_t i = 0; i < list->size(); ++i) add((*list)[i], FieldPath(FieldPath(where, key), i));
}

void ReadFlashFaults(SpiFlashModel& model, const Json& faults, const std::string& where) {
    FlashFaults& f = model.Faults();
    ForEach(faults, "stuck_bits", where, [&](const Json& e, const std::string& w) {
        uint32_t bit = ReqBounded(e, "bit", 7, w);
        uint32_t value = ReqBounded(e, "value", 1, w);
        // The bit number becomes a mask: bit 3 is stored as 0x08, and "value" 1 makes it stuck at
        // one.
        f.stuckBits.push_back({ReadAddress(e, model, w), static_cast<uint8_t>(1u << bit), value == 1});
    });
    ForEach(faults, "read_errors", where, [&](const Json& e, const std::string& w) {
        // By default the fault hits one read and inverts the whole byte, so 0x5A reads as 0xA5
        // once.
        f.readErrors.push_back({ReadAddress(e, model, w), OptI32(e, "count", 1, w),
                                static_cast<uint8_t>(OptU32(e, "xor", 0xFF, w) & 0xFF)});
    });
    ForEach(faults, "erase_leaves", where, [&](const Json& e, const std::string& w) {
        f.eraseLeaves.push_back({ReadAddress(e, model, w), static_cast<uint8_t>(OptU32(e, "value", 0x00, w) & 0xFF)});
    });
    // The presence of the object switches the fault on; with neither bound given, the range covers
    // the whole array. The bounds skip ReadAddress because the default upper one lies beyond the
    // part.
    if (const Json* lie = OptObject(faults, "write_lie", where)) {
        const std::string w = FieldPath(where, "write_lie");
        f.bWriteLie = true;
        f.writeLieFrom = OptU32(*lie, "from", 0, w);
        f.writeLieTo = OptU32(*lie, "to", 0xFFFFFFFF, w);
    }
    f.bProtectionStuck = OptBool(faults, "protection_stuck", false, where);
}

// The content at start: the state file of an earlier run, else the image
// file from offset 0 (the rest erased), else all erased. From then on the
// state file is the flash: each completed command is written through.
void LoadContent(SpiFlashModel& model, const Json& flash, const std::string& where, const BuildContext& ctx,
                 StateFile* cells) {
    std::vector<uint8_t>& content = model.Content();
    std::vector<uint8_t> saved;
    std::string error;
    if (cells != nullptr) {
        if (!cells->Open(error)) throw JsonFieldError(FieldPath(where, "state"), error);
        saved = cells->Saved();
    }
    // Nothing saved means there is no earlier run to continue, so the image or the erased array is
    // used.
    if (!saved.empty()) {
        // The cell vector's length is what Size() reports, so saved content of another length
        // would change the part's size.
        if (saved.size() != content.size())
            throw JsonFieldError(FieldPath(where, "part"), "state file " + cells->Path() + " holds " +
                                                              std::to_string(saved.size()) + " bytes, the part " +
                                                              std::to_string(content.size()) + "; delete it");
        content = std::move(saved);
        // Returning here means that the image is not read again once a state file holds content;
        // changes made by earlier runs win over it.
        return;
    }
    const std::string image = OptString(flash, "image", "", where);
    if (!image.empty()) {
        // The content's size is passed as the read limit, which keeps the copy below from running
        // past the end of the cells.
        std::vector<uint8_t> bytes = ReadImage(Anchored(ctx.stationDir, image), content.size(), FieldPath(where, "image"));
        std::copy(bytes.begin(), bytes.end(), content.begin());
    }
    // The whole array is written once at the start, because later commands write through only the
    // cells they changed.
    if (cells != nullptr && !cells->Write(0, content.data(), content.size()))
        throw JsonFieldError(FieldPath(where, "state"), cells->Error());
}

// The state file's name: a plain file name inside the state folder, never a
// path that leads out of it, nor the name of a controller's register file.
std::string StateFileName(const SimFunction& fn, const Json& flash, const std::string& where) {
    char name[32];
    // Bus 3, device 0, function 0 gives "flash-03-00-0.bin", so controllers at different addresses
    // get different default names.
    std::snprintf(name, sizeof name, "flash-%02X-%02X-%X.bin", fn.Bus(), fn.Device(), fn.Function());
    std::string chosen = OptString(flash, "state_name", name, where);
    // The empty test must stay first, since chosen[0] is read further on. The rfind call with
    // position 0 is a prefix test: "registers-a.bin" is refused, "my-registers-a.bin" is not.
    if (chosen.empty() || chosen == "." || chosen == ".." || chosen.find('/') != std::string::npos ||
        chosen.find('\\') != std::string::npos || chosen[0] == '.' || chosen.rfind("registers-", 0) == 0)
        throw JsonFieldError(FieldPath(where, "state_name"),
                             "must be a plain file name inside the state folder (no folders, not starting with '.' "
                             "or 'registers-')");
    return chosen;
}

// The flash's non-volatile status bits: those an earlier run left, else the
// station file's.
void LoadStatus(SpiFlashModel& model, const SimFunction& fn, const Json& flash, const std::string& where) {
    // With no "status" entry the protection bits start set, so the array is protected until they
    // are cleared. SetStatusRegister drops the bits the part does not keep: 0xFF is stored as
    // 0x9C, or as 0 on a part without a status write.
    model.SetStatusRegister(static_cast<uint8_t>(OptBounded(flash, "status", 0x1C, 0xFF, where)));
    const auto& regs = fn.RegisterState();
    // The size is checked before the mark is read, and the saved status counts only when the mark
    // is there; otherwise the station file's value set above stands.
    if (!regs || regs->Saved().size() != kRegisterStateSize || regs->Saved()[kStatusMarkAt] != kStatusMark) return;
    model.SetStatusRegister(regs->Saved()[kStatusAt]);
}

}  // namespace

void AttachSpiFlash(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx) {
    const Json* flash = OptObject(entry, "flash", where);
    const std::string fw = FieldPath(where, "flash");
    // Stands in for a missing "flash" object, so the readers below find no keys and use their
    // defaults without null tests. It is a named object because f refers to it until the end of
    // the function.
    const Json empty = Json::object();
    const Json& f = flash != nullptr ? *flash : empty;

    std::unique_ptr<SpiFlashModel> model;
    std::string stateFile;
    std::unique_ptr<StateFile> cells;
    if (const FlashDatasheet* part = ReadPart(f, fw)) {
        model = std::make_unique<SpiFlashModel>(*part, ctx.clock);
        ReadId(*model, f, fw);
        ReadTiming(*model, f, fw);
        LoadStatus(*model, controller, f, fw);
        if (!ctx.stateFolder.empty()) {
            stateFile = (fs::path(ctx.stateFolder) / StateFileName(controller, f, fw)).string();
            // The claim comes before LoadContent opens or writes the file, so a refused name stops
            // the build with the file untouched.
            ClaimStateFile(ctx, stateFile, FieldPath(fw, "state_name"));
            cells = std::make_unique<StateFile>(stateFile);
        }
        // Without a state folder cells is null, and the content then lives in memory only.
        LoadContent(*model, f, fw, ctx, cells.get());
    }
    const Json* faults = OptObject(f, "faults", fw);
    // Cell faults are read while model still owns the flash, as it is null after the move below,
    // and their addresses are checked against its size. With no flash fitted they are skipped, but
    // the interface faults further down still apply.
    if (faults != nullptr && model) ReadFlashFaults(*model, *faults, FieldPath(fw, "faults"));

    auto spi = std::make_unique<SpiInterfaceModel>(std::move(model), stateFile);
    if (cells) {
        spi->KeepState(std::move(cells), controller.RegisterState());
        // A state file that fails here stops the station from loading, instead of starting it with
        // an interface that stays busy.
        if (!spi->StateError().empty()) throw JsonFieldError(FieldPath(fw, "state"), spi->StateError());
    }
    // The interface keeps this pointer and the flash model a reference to the same clock, so the
    // clock must outlive the controller.
    spi->SetClock(&ctx.clock);
    spi->SetBusyReadings(OptU32(f, "spi_busy_readings", kDefaultSpiBusyReadings, fw));
    if (faults != nullptr) {
        const std::string w = FieldPath(fw, "faults");
        spi->SetStuckBusy(OptBool(*faults, "spi_stuck_busy", false, w));
        ForEach(*faults, "spi_stalls", w, [&](const Json& e, const std::string& ew) {
            SpiStall st;
            const uint32_t control = ReqU32(e, "control", ew);
            // The end of command, 0x10, is refused because only transfer steps can stall.
            if (!((control >= 0x21 && control <= 0x24) || (control >= 0x29 && control <= 0x2C)))
                throw JsonFieldError(FieldPath(ew, "control"), "must be a transfer step, 0x21-0x24 or 0x29-0x2C");
            st.control = static_cast<uint8_t>(control);
            if (e.contains("opcode")) st.opcode = static_cast<int>(ReqBounded(e, "opcode", 0xFF, ew));
            st.skip = OptU32(e, "skip", 0, ew);
            st.count = OptU32(e, "count", 1, ew);
            const auto stall = e.find("stall_ms");
            if (stall != e.end() && stall->is_string() && stall->get<std::string>() == "forever") {
                // Zero means for ever in SpiStall, which is why a "stall_ms" of 0 is refused
                // below.
                st.stallUs = 0;
            } else {
                const uint32_t ms = OptU32(e, "stall_ms", 3000, ew);
                if (ms == 0 || ms > 3600000)
                    throw JsonFieldError(FieldPath(ew, "stall_ms"), "must be 1 to 3600000, or \"forever\"");
                // Milliseconds become microseconds: the default 3000 gives 3000000, the same as
                // SpiStall's own default.
                st.stallUs = uint64_t(ms) * 1000u;
            }
            spi->AddStall(st);
        });
    }
    // The device is handed over last, so an error thrown above leaves the controller without a
    // half-configured interface.
    controller.AddDevice(std::move(spi));
}

}  // namespace j45x::sim
