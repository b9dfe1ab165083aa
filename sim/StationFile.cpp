/*
 * Turns a JSON description into a ready SimStation. The text is parsed first into a StationFile,
 * and a separate step then builds functions, registers, ACPI tables and faults from it, so a
 * caller can ask for folders and file names before anything is built. Inside the build a malformed
 * field throws an error carrying its field path; the public builders catch it and return null with
 * a message. State files are claimed one by one in a list shared through the BuildContext, and the
 * statistics file is judged last against that list.
 */
#include "sim/StationFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "platform/StationLock.h"
#include "platform/WriteRule.h"
#include "sim/Acpi.h"
#include "sim/Components.h"
#include "sim/StateFile.h"

namespace j45x::sim {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStationFileLimit = 4 << 20;  // a station of many functions is a few KB
constexpr double kMinTimeScale = 0.1;
constexpr double kMaxTimeScale = 1e7;

// Resolves a name from the station file against that file's folder rather than the working
// directory. An empty name stays empty, because callers read it as "not given"; joining it would
// yield the folder itself.
std::string Anchored(const std::string& dir, const std::string& name) {
    if (name.empty() || fs::path(name).is_absolute()) return name;
    return (fs::path(dir) / name).string();
}

// Without a "faults" object the station keeps its defaults and no fault is added.
void ReadFaults(SimStation& station, const Json& doc) {
    const Json* faults = OptObject(doc, "faults", "");
    if (faults == nullptr) return;
    station.SetLoadFails(OptBool(*faults, "load_fails", false, "faults"));
    station.SetDieAtAccess(OptU32(*faults, "die_at_access", 0, "faults"));
    // The three memory fault lists share one entry shape, so only the adding call differs. An
    // entry with just an address fails with code -1 on every access that covers it: count -1 never
    // runs out and skip 0 spares none.
    auto readList = [&](const char* key, auto add) {
        const Json* list = OptArray(*faults, key, "faults");
        if (list == nullptr) return;
        for (size_t i = 0; i < list->size(); ++i) {
            std::string where = FieldPath(FieldPath("faults", key), i);
            const Json& f = (*list)[i];
            add(MemFault{ReqU32(f, "address", where), OptI32(f, "code", -1, where), OptI32(f, "count", -1, where),
                         OptU32(f, "skip", 0, where), OptString(f, "reason", "", where)});
        }
    };
    readList("read_mem", [&](const MemFault& f) { station.AddReadMemFault(f); });
    readList("write_mem", [&](const MemFault& f) { station.AddWriteMemFault(f); });
    readList("lost_writes", [&](const MemFault& f) { station.AddLostWrite(f); });
    // Config write faults need bus, device and function as well, so they have their own loop; a
    // missing list ends it before the first pass.
    const Json* config = OptArray(*faults, "config_write", "faults");
    for (size_t i = 0; config != nullptr && i < config->size(); ++i) {
        const std::string where = FieldPath(FieldPath("faults", "config_write"), i);
        const Json& f = (*config)[i];
        // The range is checked on the full 32-bit value before narrowing. Otherwise device 256
        // would become 0 and the fault would hit another function.
        const auto part = [&](const char* key, uint32_t most) {
            const uint32_t v = ReqU32(f, key, where);
            if (v > most) throw JsonFieldError(FieldPath(where, key), "must be 0.." + std::to_string(most));
            return static_cast<uint8_t>(v);
        };
        // The code is given as 0 because a failing config write returns 1 whatever the code says.
        station.AddConfigWriteFault({part("bus", 255), part("device", 31), part("function", 7),
                                     MemFault{part("offset", 255), 0, OptI32(f, "count", -1, where),
                                              OptU32(f, "skip", 0, where), OptString(f, "reason", "", where)}});
    }
}

// "bios_area" (the default): the tables are found in physical memory;
// "kernel": only as a kernel without /dev/mem offers them.
bool KernelOffersTables(const Json& doc) {
    // Any other spelling is refused, so a typing error cannot silently select the default.
    std::string where = OptString(doc, "firmware_tables", "bios_area", "");
    if (where != "bios_area" && where != "kernel")
        throw JsonFieldError("firmware_tables", "must be \"bios_area\" or \"kernel\"");
    return where == "kernel";
}

// Declared ahead because ReadAcpi uses it before its definition.
AcpiLayout ReadAcpiLayout(SimStation& station, const Json& doc);

// Needs the ECAM base already set on the station, since the layout falls back to it. The tables
// are written to physical memory in both modes; "kernel" additionally offers them the other way.
void ReadAcpi(SimStation& station, const Json& doc) {
    AcpiLayout layout = ReadAcpiLayout(station, doc);
    WriteAcpi(station, layout);
    if (KernelOffersTables(doc)) OfferAcpiAsKernel(station, layout);
}

// Without an "acpi" object the standard layout for the current ECAM base is used. Once the object
// is present nothing is taken from that standard layout: rsdt_address becomes mandatory and a
// missing "tables" list means no tables.
AcpiLayout ReadAcpiLayout(SimStation& station, const Json& doc) {
    const Json* acpi = OptObject(doc, "acpi", "");
    if (acpi == nullptr) return StandardAcpi(station.EcamBase());
    AcpiLayout layout;
    // An absent or null address leaves the layout's own default in place, so the range check
    // applies only to a given value.
    if (acpi->contains("rsdp_address") && !(*acpi)["rsdp_address"].is_null()) {
        uint32_t at = ReqU32(*acpi, "rsdp_address", "acpi");
        // The 20 bytes of the structure must end inside the BIOS area. The highest address that
        // passes is 0xFFFE8, the last multiple of 4 not above 0xFFFEB, and its last byte is then
        // 0xFFFFB.
        if (at < 0xF0000 || at > 0xFFFFF - 20 || at % 4 != 0)
            throw JsonFieldError("acpi.rsdp_address", "must be a multiple of 4 inside 0xF0000-0xFFFEB");
        layout.rsdpAddress = at;
    }
    layout.rsdtAddress = ReqU32(*acpi, "rsdt_address", "acpi");
    if (const Json* tables = OptArray(*acpi, "tables", "acpi")) {
        for (size_t i = 0; i < tables->size(); ++i) {
            std::string where = FieldPath("acpi.tables", i);
            const Json& t = (*tables)[i];
            // A missing signature reads as empty and fails the length check, so it is in effect
            // required.
            std::string sig = OptString(t, "signature", "", where);
            if (sig.size() != 4) throw JsonFieldError(FieldPath(where, "signature"), "must be 4 characters");
            layout.tables.push_back({sig, ReqU32(t, "address", where), OptU32(t, "base", station.EcamBase(), where)});
        }
    }
    return layout;
}

// Sets single config bytes from an object whose keys are offsets. Offsets 0 to 3 are refused
// because they hold the vendor and device IDs, which have fields of their own.
void ReadConfigBytes(SimFunction& fn, const Json& entry, const std::string& where) {
    const Json* config = OptObject(entry, "config", where);
    if (config == nullptr) return;
    for (auto it = config->begin(); it != config->end(); ++it) {
        std::string field = FieldPath(FieldPath(where, "config"), it.key());
        // JSON keys are strings, so the key is wrapped as a JSON value to go through the same
        // number parsing as the values.
        int64_t offset = ToInteger(Json(it.key()), field);
        int64_t value = ToInteger(it.value(), field);
        if (offset < 4 || offset > 0xFF) throw JsonFieldError(field, "offset must be 0x04..0xFF");
        if (value < 0 || value > 0xFF) throw JsonFieldError(field, "value must be one byte");
        fn.Config()[static_cast<size_t>(offset)] = static_cast<uint8_t>(value);
    }
}

// Sets whole 32-bit registers, keyed by offset. Offsets below 0x100 are refused because that part
// of the ECAM page shows the config space; 0xFFC is the last start whose four bytes still fit the
// 0x1000-byte block.
void ReadRegisters(SimFunction& fn, const Json& controller, const std::string& where) {
    const Json* regs = OptObject(controller, "registers", where);
    if (regs == nullptr) return;
    for (auto it = regs->begin(); it != regs->end(); ++it) {
        std::string field = FieldPath(FieldPath(where, "registers"), it.key());
        int64_t offset = ToInteger(Json(it.key()), field);
        int64_t value = ToInteger(it.value(), field);
        if (offset < 0x100 || offset > 0xFFC || offset % 4 != 0)
            throw JsonFieldError(field, "register must be a multiple of 4 in 0x100..0xFFC");
        if (value < 0 || value > 0xFFFFFFFFll) throw JsonFieldError(field, "value must fit 32 bits");
        fn.SetRegister32(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
    }
}

// A controller keeps its registers between runs, as a card keeps them until it
// is reset: an earlier run's register bytes replace the station file's.
void KeepRegisterState(SimFunction& fn, const std::string& where, const BuildContext& ctx) {
    // Without a state folder the registers start from the station file in each run.
    if (ctx.stateFolder.empty()) return;
    char name[40];
    // One file per function: bus 3, device 0, function 1 gives registers-03-00-1.bin.
    std::snprintf(name, sizeof name, "registers-%02X-%02X-%X.bin", fn.Bus(), fn.Device(), fn.Function());
    const std::string path = (fs::path(ctx.stateFolder) / name).string();
    // Claimed before it is opened, so a path that is already taken or that the write rule refuses
    // is never opened as a state file.
    ClaimStateFile(ctx, path, FieldPath(where, "registers"));
    auto file = std::make_shared<StateFile>(path);
    std::string error;
    if (!file->Open(error)) throw JsonFieldError(FieldPath(where, "registers"), error);
    const std::vector<uint8_t>& saved = file->Saved();
    // Only a file of exactly the expected size is taken over. An empty one counts as new and
    // leaves the station file's values; any other size is refused so that a foreign file is not
    // overwritten.
    if (saved.size() == kRegisterStateSize) std::copy(saved.begin(), saved.begin() + 0x1000, fn.Registers().begin());
    else if (!saved.empty())
        throw JsonFieldError(FieldPath(where, "registers"), "state file " + file->Path() + " is not a register state file; delete it");
    // Attached after the saved bytes are copied in, so keeping starts from the restored registers
    // and not from the station file's values.
    fn.KeepRegisters(file);
    // A write failure known by now refuses the station at once instead of surfacing in the middle
    // of a run.
    if (file->Failed()) throw JsonFieldError(FieldPath(where, "registers"), file->Error());
}

// Builds one function from its entry. The order of the steps decides which source wins when two of
// them set the same byte.
void ReadFunction(SimStation& station, const Json& entry, const std::string& where, const BuildContext& ctx) {
    uint8_t bus = static_cast<uint8_t>(ReqBounded(entry, "bus", 255, where));
    uint8_t dev = static_cast<uint8_t>(ReqBounded(entry, "device", 31, where));
    uint8_t fnNo = static_cast<uint8_t>(ReqBounded(entry, "function", 7, where));
    // Checked before AddFunction, so an existing function is never touched by a second entry with
    // the same address.
    if (station.FindFunction(bus, dev, fnNo) != nullptr)
        throw JsonFieldError(where, "a second function at the same bus, device and function");
    uint16_t vendor = static_cast<uint16_t>(ReqBounded(entry, "vendor_id", 0xFFFF, where));
    uint16_t device = static_cast<uint16_t>(ReqBounded(entry, "device_id", 0xFFFF, where));
    SimFunction& fn = station.AddFunction(bus, dev, fnNo, vendor, device);
    // Written before the "config" object is read, so an explicit byte at 0x92 there overrides
    // link_status. Only the low byte is kept: 0x112 is stored as 0x12.
    fn.Config()[0x92] = static_cast<uint8_t>(OptU32(entry, "link_status", 0x12, where) & 0xFF);
    ReadConfigBytes(fn, entry, where);
    const Json* controller = OptObject(entry, "controller", where);
    if (controller == nullptr) return;
    std::string cw = FieldPath(where, "controller");
    fn.MakeController();
    // Set after the "config" object, so a controller has this class code even when the entry gives
    // other bytes for 0x0A and 0x0B.
    fn.Config()[0x0A] = 0x06;  // mass storage, SATA AHCI
    fn.Config()[0x0B] = 0x01;
    // Station file registers come first, then an earlier run's saved bytes replace them, and the
    // devices are attached last, when the register bytes are settled.
    ReadRegisters(fn, *controller, cw);
    KeepRegisterState(fn, cw, ctx);
    AttachSpiFlash(fn, *controller, cw, ctx);
    AttachLoopback(fn, *controller, cw, ctx);
}

// The files of the station that its statistics and state files must never
// be: the station file, its flash images and the program's own files.
platform::ProtectedFiles StationInputs(const StationFile& file, const platform::ProtectedFiles& programFiles) {
    platform::ProtectedFiles out = programFiles;
    out.AddFile(file.path, platform::kStationOwner);
    for (const std::string& image : StationImages(file)) out.AddFile(image, platform::kStationOwner);
    return out;
}

// The statistics file is judged once every state file is known: a file the
// rule refuses (one of the station's own, a device, FIFO or folder, a missing
// folder) refuses the station rather than failing silently at unload.
void CheckStatisticsFile(SimStation& station, const std::string& path, const BuildContext& ctx) {
    if (path.empty()) return;
    // Works on a copy, which gains the state files and the station's lock file; the context's own
    // set stays as it was.
    platform::ProtectedFiles protect = ctx.protect;
    for (const auto& [state, field] : ctx.stateFiles) protect.AddFile(state, platform::kStationOwner);
    if (!ctx.stateFolder.empty())
        protect.AddFile(platform::SimulatedStationLockPath(ctx.stateFolder), platform::kStationOwner);
    const platform::WriteDecision d = platform::DecideWrite(path, protect);
    if (!d.Allowed()) throw JsonFieldError("statistics_file", path + " cannot be written: " + d.why);
    // The same protected set is handed over because the rule is applied again when the file is
    // written at unload.
    station.SetStatisticsFile(path, protect);
}

// Fills an empty station and throws at the first bad field, leaving it half built; BuildStation
// then discards it.
void Build(SimStation& station, const StationFile& file, const platform::ProtectedFiles& programFiles) {
    const Json& doc = file.doc;
    const std::string& dir = file.dir;
    if (!doc.is_object()) throw JsonFieldError("(top level)", "expected an object");
    station.SetAccessTimeUs(OptTimeUs(doc, "access_time_us", 0, ""));
    const std::string stats = Anchored(dir, OptString(doc, "statistics_file", "", ""));
    // Must come before ReadAcpi, which takes this base for the standard tables and for each table
    // without a "base".
    station.SetEcamBase(OptU32(doc, "ecam_base", 0xE0000000, ""));
    ReadAcpi(station, doc);
    ReadFaults(station, doc);
    const platform::ProtectedFiles inputs = StationInputs(file, programFiles);
    // The context refers to this list instead of owning it, so claims made through a const context
    // add up here across all functions.
    std::vector<std::pair<std::string, std::string>> stateFiles;
    BuildContext ctx{station.Clock(), dir, Anchored(dir, OptString(doc, "state_folder", "", "")), inputs, stateFiles};
    const Json* functions = OptArray(doc, "functions", "");
    // The list itself is mandatory, but an empty one is accepted and gives a station without
    // functions.
    if (functions == nullptr) throw JsonFieldError("functions", "missing");
    for (size_t i = 0; i < functions->size(); ++i)
        ReadFunction(station, (*functions)[i], FieldPath("functions", i), ctx);
    CheckStatisticsFile(station, stats, ctx);
}

}  // namespace

// Reserves a path for one state file, or throws naming the given field. Call it before opening the
// file; two components writing to one file would destroy each other's state.
void ClaimStateFile(const BuildContext& ctx, const std::string& path, const std::string& field) {
    std::error_code ec;
    // The folder is created first because the write rule refuses a path whose folder is missing. A
    // failure here is not reported on its own; the decision below then refuses the path.
    fs::create_directories(fs::path(path).parent_path(), ec);
    // Comparing normalised names matches paths that do not exist yet, such as state/./a.bin and
    // state/a.bin; SameFile covers what spelling alone cannot show.
    for (const auto& [claimed, owner] : ctx.stateFiles)
        if (fs::path(claimed).lexically_normal() == fs::path(path).lexically_normal() ||
            platform::SameFile(claimed, path))
            throw JsonFieldError(field, "state file " + path + " is already the state file of " + owner);
    const platform::WriteDecision d = platform::DecideWrite(path, ctx.protect);
    if (!d.Allowed()) throw JsonFieldError(field, "state file " + path + " cannot be written: " + d.why);
    // The field is stored with the path so that a later clash can name the owner.
    ctx.stateFiles.emplace_back(path, field);
}

bool ReadStationFile(const std::string& path, StationFile& out, std::string& error) {
    std::string text;
    const platform::FileReadResult read = platform::ReadWholeFile(path, kStationFileLimit, text);
    if (!read.Ok()) {
        error = "station file " + platform::DescribeRead(path, read, kStationFileLimit);
        return false;
    }
    std::error_code ec;
    // The folder is made absolute, so names anchored to it keep their meaning if the working
    // directory changes later. If that fails it is empty, and relative names stay relative.
    return ParseStationText(text, path, fs::absolute(fs::path(path), ec).parent_path().string(), out, error);
}

bool ParseStationText(const std::string& text, const std::string& path, const std::string& dir, StationFile& out,
                      std::string& error) {
    // Set before parsing, so both are filled in even when the text is refused.
    out.path = path;
    out.dir = dir;
    try {
        out.doc = ParseStrictJson(text);
        // Simulated time at most ten million times faster or ten times slower
        // than real time: beyond that pauses overflow, or a plain list takes
        // many minutes.
        out.timeScale = OptDouble(out.doc, "time_scale", 1.0, kMinTimeScale, kMaxTimeScale, "");
    } catch (const Json::parse_error& e) {
        // Syntax errors are caught ahead of the general handler so that only they are called
        // invalid JSON; a time_scale out of range is reported by its own message.
        error = "station file " + path + ": not valid JSON: " + e.what();
        return false;
    } catch (const std::exception& e) {
        error = "station file " + path + ": " + e.what();
        return false;
    }
    return true;
}

// Usable before the build. An empty result means either that no folder is named or that the field
// is malformed.
std::string StationStateFolder(const StationFile& file) {
    try {
        return Anchored(file.dir, OptString(file.doc, "state_folder", "", ""));
    } catch (const std::exception&) {
        return "";  // the build reports the malformed field
    }
}

std::string StationStatisticsFile(const StationFile& file) {
    try {
        return Anchored(file.dir, OptString(file.doc, "statistics_file", "", ""));
    } catch (const std::exception&) {
        return "";
    }
}

// Lists the station file, its statistics file if named, and its flash images. State files are not
// included, as they become known only during the build.
std::vector<std::string> StationOwnFiles(const StationFile& file) {
    std::vector<std::string> out{file.path};
    if (std::string stats = StationStatisticsFile(file); !stats.empty()) out.push_back(stats);
    for (const std::string& image : StationImages(file)) out.push_back(image);
    return out;
}

// Collects the flash images without building anything. Field paths are left empty because the
// errors are swallowed here; after a malformed entry the images found so far are still returned.
std::vector<std::string> StationImages(const StationFile& file) {
    std::vector<std::string> out;
    try {
        const Json* functions = OptArray(file.doc, "functions", "");
        for (size_t i = 0; functions != nullptr && i < functions->size(); ++i) {
            const Json* controller = OptObject((*functions)[i], "controller", "");
            const Json* flash = controller != nullptr ? OptObject(*controller, "flash", "") : nullptr;
            if (flash == nullptr) continue;
            if (std::string image = OptString(*flash, "image", "", ""); !image.empty())
                out.push_back(Anchored(file.dir, image));
        }
    } catch (const std::exception&) {
        // a malformed station is refused by its build
    }
    return out;
}

// Returns the finished station, or null with the reason in the error text; a partly built station
// is released on that path. The error text is not touched on success.
std::unique_ptr<SimStation> BuildStation(const StationFile& file, IClock& clock, std::string& error,
                                         const platform::ProtectedFiles& programFiles) {
    auto station = std::make_unique<SimStation>(clock);
    try {
        Build(*station, file, programFiles);
    } catch (const std::exception& e) {
        error = "station file " + file.path + ": " + e.what();
        return nullptr;
    }
    return station;
}

std::unique_ptr<SimStation> BuildStationFromText(const std::string& text, const std::string& dir, IClock& clock,
                                                 std::string& error) {
    // The name "(text)" stands in for a path in messages. A "time_scale" in the text is not read
    // on this route, so the caller's clock alone sets the pace.
    StationFile file;
    file.path = "(text)";
    file.dir = dir;
    try {
        file.doc = ParseStrictJson(text);
    } catch (const std::exception& e) {
        error = "station file (text): not valid JSON: " + std::string(e.what());
        return nullptr;
    }
    return BuildStation(file, clock, error);
}

}  // namespace j45x::sim
