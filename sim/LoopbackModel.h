// The SATA port registers and the built-in loopback engine of a simulated
// controller.
//
// Register map (offsets in the function's 4 KB space; P = 0x0C00 port 0,
// 0x0D00 port 1). Bytes not listed are plain register bytes.
//   0x0A02   bits 0-1   port reset: writing both set after both were clear
//                       resets the ports (runs stopped, P+0x42 and P+0x43
//                       zero, power sequences restarted, 0x0E58 bits 0-1
//                       cleared, PHY blocks zeroed when reset_clears_phy)
//   0x0A04   bit 4      the controller supports Gen3 (set by "gen3"); the
//                       capability byte is read-only
//   0x0CA0-0x0CAF, 0x0DA0-0x0DAF   PHY settings of port 0 and 1: the link
//                       trains only with the values the card came with
//   0x0E58   bits 0-1   both must be set for the engine to link
//   P+0x42   control    bit 0 enable, bit 1 start; a 0->1 edge of bit 1
//                       while bit 0 was already set starts a run (enable and
//                       start in one write start nothing), clearing bit 1 or
//                       0 stops it; the final write of 0 stops the engine
//   P+0x43   status     bit 0 done, bit 1 failed; only a run sets done
//                       (software writes keep bit 0 clear), and a run must be
//                       armed with exactly 0x02
//   P+0x94   bit 0      1 internal loopback, 0 external (plain; read at start)
//   P+0xB2   bits 4-6   generation select 0x10/0x20/0x40; bits 0-3 and 7 are
//                       the port's mode, which a write while the engine is
//                       enabled must keep
//   P+0xC5   bits 0-1   test pattern (plain)
//   P+0xE0   bit 7      power sequence finished: power_ready_ms after the
//                       last port reset (or after power-on)
//
// Everything runs on the station's clock: a run reports done (and failed)
// once its time has passed since the start, for the generation and mode
// selected when it started, as the station file gives for that port, mode
// and generation: pass, fail or never done. A run fails when it starts
// without a port reset since the engine was last stopped, with the power
// sequence unfinished, 0x0E58 not set, no valid or an unsupported
// generation, PHY settings other than the card's, the port's mode bits in
// P+0xB2 overwritten, or on an engine wedged by a reset that came while it
// was still enabled (a test that never wrote the final 0; cleared by writing
// 0); a start without the 0x02 arming fails at once. Each such event is a
// note, and counts as misuse in the statistics file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/JsonFields.h"
#include "sim/Station.h"

namespace j45x::sim {

enum class LoopOutcome { Pass, Fail, Never };

inline constexpr uint32_t kDefaultDoneMs = 50;
inline constexpr uint32_t kDefaultPowerReadyMs = 500;

struct GenBehaviour {
    LoopOutcome outcome = LoopOutcome::Pass;
    uint32_t doneMs = kDefaultDoneMs;  // how long a run takes, from its start to done
};

struct PortBehaviour {
    int64_t powerReadyMs = kDefaultPowerReadyMs;  // from the port reset to bit 7 of P+0xE0; -1: never
    std::array<GenBehaviour, 3> internal{};
    // No plug fitted unless the station says so: an external run fails.
    std::array<GenBehaviour, 3> external{GenBehaviour{LoopOutcome::Fail, kDefaultDoneMs},
                                         GenBehaviour{LoopOutcome::Fail, kDefaultDoneMs},
                                         GenBehaviour{LoopOutcome::Fail, kDefaultDoneMs}};
};

struct LoopbackBehaviour {
    int gen3 = -1;  // -1: leave 0x0A04 as the registers give it; 0/1: clear/set bit 4
    bool resetClearsPhy = false;
    std::array<PortBehaviour, 2> ports{};
};

// The "loopback" object of a controller; throws JsonFieldError naming the field.
LoopbackBehaviour ParseLoopbackBehaviour(const Json& obj, const std::string& where);

// One run the engine started.
struct LoopbackRun {
    uint8_t port;
    uint8_t genCode;  // P+0xB2 & 0x70 at the start
    bool internal;
    LoopOutcome outcome;
};

class LoopbackEngine final : public IControllerDevice {
public:
    LoopbackEngine(SimFunction& function, const LoopbackBehaviour& behaviour, IClock& clock);

    bool ReadMmio(uint32_t offset, uint32_t width, uint32_t& value) override;
    bool WriteMmio(uint32_t offset, uint32_t width, uint32_t value) override;
    void OnDriverUnload() override;
    void CountMisuse(DeviceMisuse& misuse) const override { misuse.loopback += m_notes.size(); }

    // ---- observation (tests)
    const std::vector<LoopbackRun>& Runs() const { return m_runs; }
    // Misuse and refused runs, one line each, in order.
    const std::vector<std::string>& Notes() const { return m_notes; }
    uint32_t Resets() const { return m_resets; }
    bool Running(int port) const { return m_state[port].running; }

private:
    struct PortState {
        uint64_t resetAtUs = 0;       // the last port reset (power-on: the station's start)
        uint64_t doneAtUs = 0;        // when the running run reports done
        bool running = false;
        bool resetSinceStop = false;  // a reset came after the engine was last stopped (P+0x42 = 0)
        bool wedged = false;          // reset while enabled; cleared by writing 0 to P+0x42
        bool modeOverwritten = false; // P+0xB2 bits 0-3/7 changed while the engine was enabled
        GenBehaviour run{};
    };

    bool Covers(uint32_t offset, uint32_t width, uint32_t reg) const { return reg >= offset && reg < offset + width; }
    bool IsActiveRead(uint32_t reg) const;
    bool IsActiveWrite(uint32_t reg) const;
    bool IsControlByte(uint32_t reg) const;
    uint8_t ReadByte(uint32_t reg);
    void WriteByte(uint32_t reg, uint8_t value);
    uint8_t ReadStatus(int port);
    uint8_t ReadPower(int port);
    void WriteControl(int port, uint8_t value);
    void WriteResetBits(uint8_t value);
    void ResetPorts();
    void Start(int port);
    const char* WhyCannotLink(int port, uint8_t genCode) const;
    bool PowerFinished(int port) const;
    void Note(int port, const std::string& text);
    void WriteGenSelect(int port, uint8_t value);
    bool PhyAsFitted(int port) const;

    SimFunction& m_fn;
    LoopbackBehaviour m_behaviour;
    IClock& m_clock;
    std::array<std::array<uint8_t, 16>, 2> m_fittedPhy{};  // the PHY settings the card came with
    std::array<PortState, 2> m_state{};
    std::vector<LoopbackRun> m_runs;
    std::vector<std::string> m_notes;
    uint32_t m_resets = 0;
};

}  // namespace j45x::sim
