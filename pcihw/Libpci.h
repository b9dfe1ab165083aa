// libpci under control: its error, warning and debug handlers replaced so
// that nothing in it can end the process or print to the terminal.
//
// libpci's error handler must not return. Each call is therefore made through
// Call(), which marks a return point that the handler jumps back to; the
// call then reports failure with libpci's message. A warning (a failed read
// or write of a configuration file) also makes the call fail. libpci is not
// thread-safe: the caller holds its own lock around every call.
#pragma once

#include <csetjmp>
#include <string>

struct pci_access;

namespace j45x::pcihw {

class Libpci {
public:
    Libpci() = default;
    ~Libpci();
    Libpci(const Libpci&) = delete;
    Libpci& operator=(const Libpci&) = delete;

    // A fresh handle on the sysfs method, every device listed with its IDs.
    // sysfsRoot replaces "/sys" (a prepared tree in tests). bWritable opens
    // configuration files for writing. False with Error() on failure.
    bool Open(const std::string& sysfsRoot, bool bWritable);
    void Close();
    pci_access* Handle() const { return m_access; }
    // True after an error that left libpci's state unknown: Open again.
    bool Broken() const { return m_bBroken; }

    // Runs one libpci call. False when libpci reported an error or warning;
    // Error() then says what. The call must not own objects with destructors.
    template <typename F>
    bool Call(F&& call);
    const std::string& Error() const { return m_error; }

    // For the handlers: the call in progress on this thread.
    struct Frame {
        sigjmp_buf jump;
        bool bFailed = false;
        std::string message;
    };
    static Frame*& Current();

private:
    bool Leave(Frame& frame, bool bJumped);

    pci_access* m_access = nullptr;
    bool m_bBroken = false;
    std::string m_error;
    std::string m_sysfsPath;  // kept alive: libpci keeps the pointer
};

template <typename F>
bool Libpci::Call(F&& call) {
    Frame frame;
    Frame* outer = Current();
    Current() = &frame;
    if (sigsetjmp(frame.jump, 0) != 0) {
        Current() = outer;
        return Leave(frame, true);
    }
    call();
    Current() = outer;
    return Leave(frame, false);
}

}  // namespace j45x::pcihw
