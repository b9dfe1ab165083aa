// The SATA port registers and the loopback engine (register map: LoopbackModel.h).
#include "sim/LoopbackModel.h"

#include <cstdio>
#include <memory>

#include "sim/Components.h"

namespace j45x::sim {

namespace {

constexpr uint32_t kPortBase[2] = {0x0C00, 0x0D00};
constexpr uint32_t kResetReg = 0x0A02;
constexpr uint32_t kCapsReg = 0x0A04;
constexpr uint8_t kCapsGen3 = 0x10;
constexpr uint32_t kPhyBlock[2] = {0x0CA0, 0x0DA0};
constexpr uint32_t kPhyBytes = 16;
constexpr uint32_t kLinkReg = 0x0E58;
constexpr uint8_t kLinkBits = 0x03;

constexpr uint32_t kCtl = 0x42, kStatus = 0x43, kMode = 0x94, kGenSelect = 0xB2, kPower = 0xE0;
constexpr uint8_t kCtlEnable = 0x01, kCtlStart = 0x02;
constexpr uint8_t kStDone = 0x01, kStFailed = 0x02, kStArmed = 0x02;
constexpr uint8_t kModeInternal = 0x01;
constexpr uint8_t kPowerDone = 0x80;
constexpr uint8_t kGenMask = 0x70;
// The position in this list is the generation index used throughout: it must agree with kGenKeys
// and with the order of the GenBehaviour arrays.
constexpr uint8_t kGenCodes[3] = {0x10, 0x20, 0x40};
constexpr const char* kGenKeys[3] = {"gen1", "gen2", "gen3"};

// Only an exact code matches. A selection with two bits set, such as 0x60, gives -1 just as 0
// does.
int GenIndex(uint8_t code) {
    for (int i = 0; i < 3; ++i)
        if (kGenCodes[i] == code) return i;
    return -1;
}

// ---- station file

LoopOutcome ParseOutcome(const std::string& text, const std::string& field) {
    if (text == "pass") return LoopOutcome::Pass;
    if (text == "fail") return LoopOutcome::Fail;
    if (text == "never") return LoopOutcome::Never;
    throw JsonFieldError(field, "expected \"pass\", \"fail\" or \"never\"");
}

// Times were once counted in readings; a station file that still says so is
// refused with the field that replaced it.
void RefuseReadingCount(const Json& obj, const char* key, const char* replacement, const std::string& where) {
    if (obj.contains(key))
        throw JsonFieldError(FieldPath(where, key), std::string("the engine runs on the clock: give ") + replacement +
                                                      " (milliseconds) instead");
}

// "pass" | "fail" | "never" | {"result": ..., "done_ms": n}
GenBehaviour ParseGen(const Json& value, const std::string& field) {
    GenBehaviour gen;
    if (value.is_string()) {
        gen.outcome = ParseOutcome(value.get<std::string>(), field);
        return gen;
    }
    if (!value.is_object()) throw JsonFieldError(field, "expected an outcome text or an object");
    RefuseReadingCount(value, "done_at", "done_ms", field);
    // The result defaults to pass, so {"done_ms": 200} describes a passing run that takes 200 ms.
    gen.outcome = ParseOutcome(OptString(value, "result", "pass", field), FieldPath(field, "result"));
    gen.doneMs = OptU32(value, "done_ms", kDefaultDoneMs, field);
    if (gen.doneMs == 0 || gen.doneMs > 3600000)
        throw JsonFieldError(FieldPath(field, "done_ms"), "must be 1 to 3600000");
    return gen;
}

// One outcome for all three generations, or an object by "gen1".."gen3".
void ParseMode(const Json& port, const char* key, std::array<GenBehaviour, 3>& gens, const std::string& where) {
    // An absent or null key keeps the defaults of PortBehaviour, which differ by mode: internal
    // runs pass and external runs fail.
    if (!port.contains(key) || port[key].is_null()) return;
    const Json& value = port[key];
    const std::string field = FieldPath(where, key);
    // An object with one of these keys is a single outcome for all generations. The outdated
    // done_at is tested as well, so that ParseGen can name its replacement instead of the loop
    // below calling it an unknown generation.
    if (!value.is_object() || value.contains("result") || value.contains("done_ms") || value.contains("done_at")) {
        gens.fill(ParseGen(value, field));
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        int n = -1;
        for (int i = 0; i < 3; ++i)
            if (it.key() == kGenKeys[i]) n = i;
        if (n < 0) throw JsonFieldError(FieldPath(field, it.key()), "expected gen1, gen2 or gen3");
        // A generation the object does not name keeps its default.
        gens[n] = ParseGen(it.value(), FieldPath(field, it.key()));
    }
}

int64_t ParsePowerReadyMs(const Json& port, const std::string& where) {
    RefuseReadingCount(port, "power_ready_at", "power_ready_ms", where);
    if (port.contains("power_ready_ms") && port["power_ready_ms"].is_string() &&
        port["power_ready_ms"].get<std::string>() == "never")
        return -1;
    // Zero is accepted here, unlike for done_ms: the power sequence is then finished as soon as
    // the reset happens.
    const uint32_t ms = OptU32(port, "power_ready_ms", kDefaultPowerReadyMs, where);
    if (ms > 3600000) throw JsonFieldError(FieldPath(where, "power_ready_ms"), "must be 0 to 3600000, or \"never\"");
    return ms;
}

}  // namespace

LoopbackBehaviour ParseLoopbackBehaviour(const Json& obj, const std::string& where) {
    if (!obj.is_object()) throw JsonFieldError(where, "expected an object");
    LoopbackBehaviour b;
    // Absent or null leaves -1, which is different from false: false clears the capability bit,
    // while -1 keeps what the registers hold.
    if (obj.contains("gen3") && !obj["gen3"].is_null()) b.gen3 = OptBool(obj, "gen3", false, where) ? 1 : 0;
    b.resetClearsPhy = OptBool(obj, "reset_clears_phy", false, where);
    const Json* ports = OptArray(obj, "ports", where);
    if (ports == nullptr) return b;
    if (ports->size() > 2) throw JsonFieldError(FieldPath(where, "ports"), "a controller has two ports");
    // The position in the array is the port number. With one entry, port 1 keeps its default
    // behaviour.
    for (size_t i = 0; i < ports->size(); ++i) {
        const std::string pw = FieldPath(FieldPath(where, "ports"), i);
        const Json& port = (*ports)[i];
        if (!port.is_object()) throw JsonFieldError(pw, "expected an object");
        b.ports[i].powerReadyMs = ParsePowerReadyMs(port, pw);
        ParseMode(port, "internal", b.ports[i].internal, pw);
        ParseMode(port, "external", b.ports[i].external, pw);
    }
    return b;
}

void AttachLoopback(SimFunction& controller, const Json& entry, const std::string& where, const BuildContext& ctx) {
    LoopbackBehaviour behaviour;
    if (const Json* obj = OptObject(entry, "loopback", where))
        behaviour = ParseLoopbackBehaviour(*obj, FieldPath(where, "loopback"));
    controller.AddDevice(std::make_unique<LoopbackEngine>(controller, behaviour, ctx.clock));
}

// ---- the engine

LoopbackEngine::LoopbackEngine(SimFunction& function, const LoopbackBehaviour& behaviour, IClock& clock)
    : m_fn(function), m_behaviour(behaviour), m_clock(clock) {
    // The function's registers must already hold the card's values when the engine is built,
    // because both this bit and the PHY snapshot below start from them.
    auto& caps = m_fn.Registers()[kCapsReg];
    if (m_behaviour.gen3 == 1) caps |= kCapsGen3;
    if (m_behaviour.gen3 == 0) caps &= ~kCapsGen3;
    const uint64_t now = m_clock.NowUs();
    for (int port = 0; port < 2; ++port) {
        // Power-on starts the power sequence as a reset would, but resetSinceStop stays false, so
        // a first run still needs a real port reset.
        m_state[port].resetAtUs = now;
        for (uint32_t i = 0; i < kPhyBytes; ++i) m_fittedPhy[port][i] = m_fn.Register8(kPhyBlock[port] + i);
    }
}

void LoopbackEngine::OnDriverUnload() {
    for (int port = 0; port < 2; ++port)
        if (m_fn.Register8(kPortBase[port] + kCtl) & kCtlEnable) Note(port, "engine left enabled: P+0x42 never written 0");
}

bool LoopbackEngine::IsActiveRead(uint32_t reg) const {
    for (uint32_t p : kPortBase)
        if (reg == p + kStatus || reg == p + kPower) return true;
    return false;
}

// The power byte is active for reads only: a written bit 7 does not last, since ReadPower works it
// out again from the clock.
bool LoopbackEngine::IsActiveWrite(uint32_t reg) const {
    if (reg == kResetReg || reg == kCapsReg) return true;
    for (uint32_t p : kPortBase)
        if (reg == p + kCtl || reg == p + kStatus || reg == p + kGenSelect) return true;
    return false;
}

// One active byte makes the engine serve the whole access, and ReadByte supplies the plain
// neighbours from the registers. A 2-byte read at 0x0C42 returns control in the low byte and
// status in the high byte. False means the engine took no part in the access.
bool LoopbackEngine::ReadMmio(uint32_t offset, uint32_t width, uint32_t& value) {
    bool active = false;
    for (uint32_t i = 0; i < width; ++i) active = active || IsActiveRead(offset + i);
    if (!active) return false;
    value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= uint32_t(ReadByte(offset + i)) << (8 * i);
    return true;
}

// The order matters when arming and starting share one write. With control at 0x01, the 16-bit
// value 0x0203 written to 0x0C42 first stores status 0x02 and then control 0x03, so the run starts
// armed. In plain address order Start would see the old status and fail the run.
bool LoopbackEngine::WriteMmio(uint32_t offset, uint32_t width, uint32_t value) {
    bool active = false;
    for (uint32_t i = 0; i < width; ++i) active = active || IsActiveWrite(offset + i);
    if (!active) return false;
    // A wide write lands all its bytes before the control bytes act on them.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < width; ++i)
            if (IsControlByte(offset + i) == (pass == 1)) WriteByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
    return true;
}

bool LoopbackEngine::IsControlByte(uint32_t reg) const {
    return reg == kResetReg || reg == kPortBase[0] + kCtl || reg == kPortBase[1] + kCtl;
}

uint8_t LoopbackEngine::ReadByte(uint32_t reg) {
    for (int port = 0; port < 2; ++port) {
        if (reg == kPortBase[port] + kStatus) return ReadStatus(port);
        if (reg == kPortBase[port] + kPower) return ReadPower(port);
    }
    return m_fn.Register8(reg);
}

void LoopbackEngine::WriteByte(uint32_t reg, uint8_t value) {
    if (reg == kResetReg) return WriteResetBits(value);
    if (reg == kCapsReg) {
        // Writing back the value already there is accepted silently, so a wide write that
        // preserves this byte adds no note.
        if (value != m_fn.Register8(kCapsReg)) Note(0, "write to the read-only capabilities at 0x0A04 ignored");
        return;
    }
    for (int port = 0; port < 2; ++port) {
        if (reg == kPortBase[port] + kCtl) return WriteControl(port, value);
        if (reg == kPortBase[port] + kGenSelect) return WriteGenSelect(port, value);
        if (reg == kPortBase[port] + kStatus) {
            // Software can set or clear the failed bit but not done: writing 0x03 stores 0x02,
            // which arms the engine.
            m_fn.Registers()[reg] = value & ~kStDone;  // done is the engine's to set
            return;
        }
    }
    m_fn.Registers()[reg & 0xFFF] = value;  // plain bytes of a wide write
}

// The XOR shows which bits change and the mask drops the generation bits. From 0x15, writing 0x25
// changes only the generation, while writing 0x20 also loses mode bits 0x05 and is noted. The flag
// stays set until the next port reset, even if the bits are put back, and suppresses repeated
// notes until then.
void LoopbackEngine::WriteGenSelect(int port, uint8_t value) {
    auto& select = m_fn.Registers()[kPortBase[port] + kGenSelect];
    const bool enabled = (m_fn.Register8(kPortBase[port] + kCtl) & kCtlEnable) != 0;
    if (enabled && ((select ^ value) & ~kGenMask) != 0 && !m_state[port].modeOverwritten) {
        m_state[port].modeOverwritten = true;
        Note(port, "generation select overwrote the port's mode bits of P+0xB2");
    }
    select = value;
}

bool LoopbackEngine::PhyAsFitted(int port) const {
    for (uint32_t i = 0; i < kPhyBytes; ++i)
        if (m_fn.Register8(kPhyBlock[port] + i) != m_fittedPhy[port][i]) return false;
    return true;
}

// Completion is lazy: nothing happens when the time passes, and the first status read at or after
// doneAtUs ends the run. Until that read, Running still reports true. A run with outcome Never
// keeps returning the armed status until it is stopped or reset.
uint8_t LoopbackEngine::ReadStatus(int port) {
    PortState& s = m_state[port];
    auto& status = m_fn.Registers()[kPortBase[port] + kStatus];
    if (!s.running) return status;
    if (s.run.outcome != LoopOutcome::Never && m_clock.NowUs() >= s.doneAtUs) {
        // Both result bits are replaced, so the armed 0x02 does not survive as a failure: a pass
        // turns 0x02 into 0x01 and a fail turns it into 0x03.
        status = static_cast<uint8_t>((status & ~(kStDone | kStFailed)) | kStDone |
                                      (s.run.outcome == LoopOutcome::Fail ? kStFailed : 0));
        s.running = false;
    }
    return status;
}

// The arithmetic is in 64-bit microseconds: 500 ms after a reset at time t means t + 500000. A
// negative setting never finishes.
bool LoopbackEngine::PowerFinished(int port) const {
    const int64_t ms = m_behaviour.ports[port].powerReadyMs;
    return ms >= 0 && m_clock.NowUs() >= m_state[port].resetAtUs + uint64_t(ms) * 1000u;
}

uint8_t LoopbackEngine::ReadPower(int port) {
    auto& reg = m_fn.Registers()[kPortBase[port] + kPower];
    reg = static_cast<uint8_t>(PowerFinished(port) ? (reg | kPowerDone) : (reg & ~kPowerDone));
    return reg;
}

// The usual order is 0x01, then 0x03 to start, then 0 at the end. The old value is kept before the
// store because starting depends on the edge between the two.
void LoopbackEngine::WriteControl(int port, uint8_t value) {
    PortState& s = m_state[port];
    auto& ctl = m_fn.Registers()[kPortBase[port] + kCtl];
    const uint8_t old = ctl;
    ctl = value;
    // Stopping a run leaves the status byte alone, so a run stopped early does not report done.
    if ((value & kCtlStart) == 0 || (value & kCtlEnable) == 0) s.running = false;
    // Only a full 0 counts as the final stop. Clearing just the start bit ends the run but keeps
    // the reset valid, so another run may follow without a new reset.
    if (value == 0) {  // the engine stopped: the next test begins with a reset
        s.resetSinceStop = false;
        s.wedged = false;
    }
    // Writing 0x03 over 0x03 is no edge and leaves a run in progress undisturbed.
    if ((old & kCtlStart) != 0 || (value & kCtlStart) == 0) return;
    if ((value & kCtlEnable) == 0) {
        Note(port, "start without enable: the engine does not run");
        return;
    }
    if ((old & kCtlEnable) == 0) {
        Note(port, "enable and start in one write: the engine does not run");
        return;
    }
    Start(port);
}

void LoopbackEngine::WriteResetBits(uint8_t value) {
    auto& reg = m_fn.Registers()[kResetReg];
    // Both bits must rise in the same write: 0x00 then 0x03 resets, but 0x00, 0x01, 0x03 does not,
    // because bit 0 is already set when the last write comes.
    const bool rising = (reg & 0x03) == 0 && (value & 0x03) == 0x03;
    reg = value;
    if (rising) ResetPorts();
}

// One reset covers both ports, so resetting for a test on one port also ends a run on the other
// and wedges it if its engine is enabled.
void LoopbackEngine::ResetPorts() {
    ++m_resets;
    auto& regs = m_fn.Registers();
    for (int port = 0; port < 2; ++port) {
        // Read before the control byte is zeroed below; afterwards the reason for wedging would be
        // lost.
        const bool enabled = (regs[kPortBase[port] + kCtl] & kCtlEnable) != 0;
        // Drops the running run and the modeOverwritten flag along with the old times. The three
        // fields that follow must be set after it.
        m_state[port] = PortState{};
        m_state[port].resetAtUs = m_clock.NowUs();
        m_state[port].resetSinceStop = true;
        m_state[port].wedged = enabled;
        regs[kPortBase[port] + kCtl] = 0;
        regs[kPortBase[port] + kStatus] = 0;
        regs[kPortBase[port] + kPower] &= ~kPowerDone;
        if (m_behaviour.resetClearsPhy)
            for (uint32_t i = 0; i < kPhyBytes; ++i) regs[kPhyBlock[port] + i] = 0;
    }
    // Software has to set these bits again after each reset, before it starts a run.
    regs[kLinkReg] &= ~kLinkBits;
}

// Null when the port can link at that generation.
const char* LoopbackEngine::WhyCannotLink(int port, uint8_t genCode) const {
    const PortState& s = m_state[port];
    // The first condition that fails is the one reported, so the order decides the text of the
    // note when several apply.
    if (!s.resetSinceStop) return "no port reset since the engine was last stopped";
    if (s.wedged) return "engine wedged: reset while still enabled";
    // Asks the clock rather than bit 7 of the register, so the result does not depend on software
    // having polled the power byte.
    if (!PowerFinished(port)) return "power sequence not finished";
    if (!PhyAsFitted(port)) return "PHY settings are not the card's";
    if (s.modeOverwritten) return "the port's mode bits of P+0xB2 were overwritten";
    if ((m_fn.Register8(kLinkReg) & kLinkBits) != kLinkBits) return "0x0E58 bits 0-1 not set";
    if (GenIndex(genCode) < 0) return "no single generation selected";
    if (genCode == 0x40 && (m_fn.Register8(kCapsReg) & kCapsGen3) == 0) return "Gen3 not supported";
    return nullptr;
}

void LoopbackEngine::Start(int port) {
    PortState& s = m_state[port];
    const uint32_t p = kPortBase[port];
    // Generation and mode are taken once, here. Later writes to these registers do not affect a
    // run already started.
    const uint8_t genCode = m_fn.Register8(p + kGenSelect) & kGenMask;
    const bool internal = (m_fn.Register8(p + kMode) & kModeInternal) != 0;
    auto& status = m_fn.Registers()[p + kStatus];
    s.running = true;
    // The comparison is exact: a status of 0x00, or a 0x01 left from the previous pass, counts as
    // unarmed. Software must write 0x02 before each run.
    if (status != kStArmed) {
        Note(port, "start without the status armed with 0x02: failed at once");
        status = kStDone | kStFailed;
        s.running = false;
        m_runs.push_back({uint8_t(port), genCode, internal, LoopOutcome::Fail});
        return;
    }
    if (const char* why = WhyCannotLink(port, genCode)) {
        Note(port, std::string("cannot link: ") + why);
        // A refused link still takes the default 50 ms before it reports failed, unlike the
        // unarmed start above, which has its result at once.
        s.run = GenBehaviour{LoopOutcome::Fail, kDefaultDoneMs};
    } else {
        const PortBehaviour& b = m_behaviour.ports[port];
        // GenIndex cannot be -1 here, because WhyCannotLink has already turned away codes that
        // match no generation.
        s.run = (internal ? b.internal : b.external)[GenIndex(genCode)];
    }
    s.doneAtUs = m_clock.NowUs() + uint64_t(s.run.doneMs) * 1000u;
    m_runs.push_back({uint8_t(port), genCode, internal, s.run.outcome});
}

// CountMisuse reports the number of notes, so each call also adds one to the misuse count.
void LoopbackEngine::Note(int port, const std::string& text) {
    m_notes.push_back("port " + std::to_string(port) + ": " + text);
}

}  // namespace j45x::sim
