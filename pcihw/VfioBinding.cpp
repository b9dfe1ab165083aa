/*
 * Finds supported cards in sysfs and moves one between its own driver and vfio-pci by writing the
 * kernel's driver control files. Both directions follow the same path: look at the current driver,
 * set or clear driver_override, unbind, ask for a new probe, then read the driver link again to
 * report the result. Binding makes its checks before the first write, so those refusals leave the
 * card as it was. Each outcome is one line of text with a success flag.
 */
#include "pcihw/VfioBinding.h"

#include <algorithm>
#include <cstdlib>

#include "pcihw/Vfio.h"

namespace j45x::pcihw {

namespace {

// "0000:02:00.0" -> "02:00.0", as the other messages name a card.
std::string Short(const std::string& name) { return name.size() > 5 ? name.substr(5) : name; }

// strtoul in base 16 takes the "0x" prefix and stops at the line end. An unreadable file gives all
// ones.
uint32_t HexFile(IKernel& kernel, const std::string& path) {
    std::string text;
    if (kernel.ReadFile(path, text) != 0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

BindOutcome Done(const std::string& text) { return {true, text}; }
BindOutcome Refused(const std::string& name, const std::string& why) {
    return {false, Short(name) + ": " + why};
}

}  // namespace

std::vector<std::string> SupportedFunctionNames(IKernel& kernel, const std::string& sysfsRoot,
                                                const std::vector<SupportedId>& ids) {
    const std::string devices = sysfsRoot + "/bus/pci/devices";
    std::vector<std::pair<std::string, uint32_t>> functions;  // name, ID word
    for (const std::string& name : kernel.List(devices)) {
        if (name.rfind("0000:", 0) != 0) continue;  // only segment 0 is reached
        const uint32_t vendor = HexFile(kernel, devices + "/" + name + "/vendor");
        const uint32_t device = HexFile(kernel, devices + "/" + name + "/device");
        // Device in the high half, vendor in the low: 0x2922 and 0x8086 give 0x29228086, the
        // layout compared with MatchWord().
        functions.push_back({name, (device & 0xFFFF) << 16 | (vendor & 0xFFFF)});
    }
    // The names have fixed-width hexadecimal fields, so text order is also bus, device, function
    // order.
    std::sort(functions.begin(), functions.end());
    std::vector<std::string> out;
    // The outer loop over the IDs puts table order first and the sorted names second. The search
    // in out keeps a function from being listed twice when two entries have the same match word.
    for (const SupportedId& id : ids)
        for (const auto& [name, word] : functions)
            if (word == id.MatchWord() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

BindOutcome BindToVfio(IKernel& kernel, const std::string& sysfsRoot, const std::string& name,
                       const std::vector<std::string>& supported) {
    SysfsFunctions sysfs(kernel, sysfsRoot);
    // Taken before any write, since the link changes with the unbind; the messages below still
    // need the old name.
    const std::string before = sysfs.Driver(name);
    if (before == kVfioDriver) return Done(Short(name) + " is already bound to vfio-pci");
    if (!kernel.IsFolder(sysfsRoot + "/bus/pci/drivers/" + kVfioDriver))
        return Refused(name, "the vfio-pci driver is not loaded (modprobe vfio-pci); nothing was changed");
    const std::string group = sysfs.Group(name);
    if (group.empty())
        return Refused(name,
                       "no IOMMU group: the IOMMU is off (switch it on in the firmware settings, and on Intel "
                       "machines add intel_iommu=on to the kernel command line); nothing was changed");
    // A supported peer is accepted whatever driver it has now. VfioContainer::OpenGroup still
    // refuses the group later if the kernel does not report it as viable.
    auto mayShare = [&](const std::string& peer) {
        return std::find(supported.begin(), supported.end(), peer) != supported.end();
    };
    if (std::string foreign = sysfs.ForeignPeer(name, mayShare); !foreign.empty())
        return Refused(name, "its IOMMU group " + group + " also holds " + foreign +
                                 ", which is not a bridge: binding would take that function from its driver; "
                                 "nothing was changed");
    const std::string folder = sysfs.Folder(name);
    // The override comes before the unbind and the probe, so that the probe matches the card to
    // vfio-pci by name and its usual driver cannot claim it again.
    if (int error = kernel.WriteFile(folder + "/driver_override", kVfioDriver))
        return Refused(name, "driver_override: " + KernelReason(error));
    if (!before.empty())
        if (int error = kernel.WriteFile(folder + "/driver/unbind", name)) {
            // The card still has its old driver, so the override is taken back; a lone line end
            // clears it. Left in place, it would steer the next probe to vfio-pci.
            kernel.WriteFile(folder + "/driver_override", "\n");
            return Refused(name, "unbinding it from " + before + ": " + KernelReason(error));
        }
    if (int error = kernel.WriteFile(sysfsRoot + "/bus/pci/drivers_probe", name))
        return Refused(name, "drivers_probe: " + KernelReason(error));
    // An accepted write to drivers_probe does not prove that a driver was bound, so the link
    // decides.
    const std::string after = sysfs.Driver(name);
    if (after != kVfioDriver)
        return Refused(name, "the kernel did not bind vfio-pci (" + (after.empty() ? "no driver" : "now " + after) +
                                 "; see the system log)");
    return Done(Short(name) + " bound to vfio-pci (" + (before.empty() ? "had no driver" : "was " + before) + ")");
}

BindOutcome UnbindFromVfio(IKernel& kernel, const std::string& sysfsRoot, const std::string& name) {
    SysfsFunctions sysfs(kernel, sysfsRoot);
    if (sysfs.Driver(name) != kVfioDriver) return Done(Short(name) + " is not bound to vfio-pci");
    const std::string folder = sysfs.Folder(name);
    // Cleared first, because with the override still set the probe below would hand the card
    // straight back to vfio-pci.
    if (int error = kernel.WriteFile(folder + "/driver_override", "\n"))
        return Refused(name, "driver_override: " + KernelReason(error));
    if (int error = kernel.WriteFile(sysfsRoot + "/bus/pci/drivers/" + kVfioDriver + "/unbind", name))
        return Refused(name, "unbinding it from vfio-pci: " + KernelReason(error));
    if (int error = kernel.WriteFile(sysfsRoot + "/bus/pci/drivers_probe", name))
        return Refused(name, "drivers_probe: " + KernelReason(error));
    // Ending without a driver still counts as success here: the card has left vfio-pci, and the
    // text says what it has now.
    const std::string after = sysfs.Driver(name);
    return Done(Short(name) + " unbound from vfio-pci, " + (after.empty() ? "now without a driver" : "now " + after));
}

}  // namespace j45x::pcihw
