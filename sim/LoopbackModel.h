// The SATA port registers and the built-in loopback engine of a simulated
// controller.
//
// Register map (offsets in the function's 4 KB space; P = 0x0C00 port 0,
// 0x0D00 port 1). Bytes not listed are plain register bytes.
//   0x0A02   bits 0-1   port reset: writing both set after both were clear
//                       resets the ports (engines stopped, P+0x42 and P+0x43
//                       zero, power sequences restarted, 0x0E58 bits 0-1
//                       cleared, PHY blocks zeroed when reset_clears_phy)
//   0x0A04   bit 4      the controller supports Gen3 (plain; set by "gen3")
//   0x0CA0-0x0CAF, 0x0DA0-0x0DAF   PHY settings of port 0 and 1 (plain)
//   0x0E58   bits 0-1   both must be set for the engine to link
//   P+0x42   control    bit 0 enable, bit 1 start; a 0->1 edge of bit 1 with
//                       bit 0 set starts a run, clearing bit 1 or 0 stops it
//   P+0x43   status     bit 0 done, bit 1 failed; software writes store the
//                       value, and a run must be armed with exactly 0x02
//   P+0x94   bit 0      1 internal loopback, 0 external (plain; read at start)
//   P+0xB2   bits 4-6   generation select 0x10/0x20/0x40 (plain; read at start)
//   P+0xC5   bits 0-1   test pattern (plain)
//   P+0xE0   bit 7      power sequence finished; set from the configured
//                       reading on, counted since the last port reset
//
// A run reports for the generation and the mode selected when it started. It
// does what the station file gives for that port, mode and generation: pass
// (done), fail (done and failed) or never done; done shows from the given
// reading of P+0x43 on. A run started while the controller cannot link (no
// power sequence, 0x0E58 not set, no valid or unsupported generation) fails;
// a start without the 0x02 arming fails at once. Each such event is noted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/JsonFields.h"
#include "sim/Station.h"

namespace j45x::sim {

enum class LoopOutcome { Pass, Fail, Never };

struct GenBehaviour {
    LoopOutcome outcome = LoopOutcome::Pass;
    uint32_t doneAt = 1;  // the reading of the status, after the start, that first shows done
};

struct PortBehaviour {
    uint32_t powerReadyAt = 1;  // the reading of P+0xE0 that first shows bit 7; 0: never
    std::array<GenBehaviour, 3> internal{};
    // No plug fitted unless the station says so: an external run fails.
    std::array<GenBehaviour, 3> external{GenBehaviour{LoopOutcome::Fail, 1}, GenBehaviour{LoopOutcome::Fail, 1},
                                         GenBehaviour{LoopOutcome::Fail, 1}};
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
    LoopbackEngine(SimFunction& function, const LoopbackBehaviour& behaviour);

    bool ReadMmio(uint32_t offset, uint32_t width, uint32_t& value) override;
    bool WriteMmio(uint32_t offset, uint32_t width, uint32_t value) override;

    // ---- observation (tests)
    const std::vector<LoopbackRun>& Runs() const { return m_runs; }
    // Misuse and refused runs, one line each, in order.
    const std::vector<std::string>& Notes() const { return m_notes; }
    uint32_t Resets() const { return m_resets; }
    bool Running(int port) const { return m_state[port].running; }

private:
    struct PortState {
        uint32_t powerReadings = 0;   // since the last reset
        uint32_t statusReadings = 0;  // since the start of the run
        bool running = false;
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

    SimFunction& m_fn;
    LoopbackBehaviour m_behaviour;
    std::array<PortState, 2> m_state{};
    std::vector<LoopbackRun> m_runs;
    std::vector<std::string> m_notes;
    uint32_t m_resets = 0;
};

}  // namespace j45x::sim
