#include "pcihw/Libpci.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <pci/pci.h>
}

namespace j45x::pcihw {

// libpci's handlers take no argument that could lead back to the caller, so
// the call in progress is found through this thread's own pointer; it is set
// only for the length of one Call().
Libpci::Frame*& Libpci::Current() {
    thread_local Frame* current = nullptr;
    return current;
}

namespace {

std::string Format(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// The GNU spelling: libpci's handler type carries noreturn, which clang matches
// only with the GNU attribute (the standard one leaves the type as it is).
__attribute__((noreturn)) void OnError(char* format, ...) {
    // Every libpci call goes through Call(), so a frame is always there.
    Libpci::Frame* frame = Libpci::Current();
    va_list args;
    va_start(args, format);
    frame->message = Format(format, args);
    va_end(args);
    frame->bFailed = true;
    siglongjmp(frame->jump, 1);
}

void OnWarning(char* format, ...) {
    Libpci::Frame* frame = Libpci::Current();
    if (frame == nullptr || frame->bFailed) return;
    va_list args;
    va_start(args, format);
    frame->message = Format(format, args);
    va_end(args);
    frame->bFailed = true;
}

void OnDebug(char* /*format*/, ...) {}

}  // namespace

Libpci::~Libpci() { Close(); }

bool Libpci::Leave(Frame& frame, bool bJumped) {
    if (bJumped) m_bBroken = true;
    m_error = frame.bFailed ? "libpci: " + frame.message : std::string();
    return !frame.bFailed;
}

bool Libpci::Open(const std::string& sysfsRoot, bool bWritable) {
    Close();
    m_access = pci_alloc();
    if (m_access == nullptr) {
        m_error = "libpci: no memory for its handle";
        return false;
    }
    m_access->error = OnError;
    m_access->warning = OnWarning;
    m_access->debug = OnDebug;
    m_access->debugging = 0;
    // The kernel's sysfs files only: the port methods would bypass the kernel.
    m_access->method = PCI_ACCESS_SYS_BUS_PCI;
    m_access->writeable = bWritable ? 1 : 0;
    m_access->numeric_ids = 1;
    m_sysfsPath = sysfsRoot + "/bus/pci";
    pci_access* access = m_access;
    char* path = m_sysfsPath.data();
    bool ok = Call([access, path] {
        pci_set_param(access, const_cast<char*>("sysfs.path"), path);
        pci_init(access);
        pci_scan_bus(access);
        for (pci_dev* d = access->devices; d != nullptr; d = d->next) pci_fill_info(d, PCI_FILL_IDENT);
    });
    if (!ok) {
        std::string error = m_error;
        Close();
        m_error = error;
    }
    return ok;
}

void Libpci::Close() {
    if (m_access == nullptr) return;
    pci_access* access = m_access;
    // libpci raises its errors before it links anything half built, so its
    // lists can be freed after one too; an error inside the cleanup itself
    // only ends the cleanup.
    Call([access] { pci_cleanup(access); });
    m_access = nullptr;
    m_bBroken = false;
}

}  // namespace j45x::pcihw
