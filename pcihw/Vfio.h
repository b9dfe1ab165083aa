// A card reached through VFIO: the one type 1 IOMMU container, the IOMMU
// group of each card opened, and the card's device with its configuration
// region (standard and extended configuration space). Only what a card
// bound to vfio-pci needs is opened: no BAR region is used, no other
// function of a group is touched.
//
// The sysfs side (which driver a function has, what its group holds) is
// here too, for the backend and for binding a card on request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pcihw/Kernel.h"

namespace j45x::pcihw {

inline constexpr const char* kVfioDriver = "vfio-pci";

// sysfs facts about one function, by its name "DDDD:BB:DD.F".
class SysfsFunctions {
public:
    SysfsFunctions(IKernel& kernel, std::string sysfsRoot) : m_kernel(kernel), m_root(std::move(sysfsRoot)) {}

    std::string Folder(const std::string& name) const { return m_root + "/bus/pci/devices/" + name; }
    // The driver bound to it ("ahci", "vfio-pci"), empty when none.
    std::string Driver(const std::string& name) const { return m_kernel.LinkName(Folder(name) + "/driver"); }
    // Its IOMMU group number, empty when it has none (the IOMMU is off).
    std::string Group(const std::string& name) const { return m_kernel.LinkName(Folder(name) + "/iommu_group"); }
    // The other functions of its group, sorted.
    std::vector<std::string> GroupPeers(const std::string& name) const;
    bool IsBridge(const std::string& name) const;
    // "VVVV:DDDD" as sysfs gives them.
    std::string Ids(const std::string& name) const;
    // The first peer in its group that is neither a bridge nor accepted by
    // mayShare, described for the operator ("0000:00:1f.2 (8086:2922)");
    // empty when there is none.
    std::string ForeignPeer(const std::string& name, const std::function<bool(const std::string&)>& mayShare) const;
    const std::string& Root() const { return m_root; }

private:
    IKernel& m_kernel;
    std::string m_root;
};

// A device opened through VFIO.
struct VfioDevice {
    int fd = -1;
    uint64_t qwConfigOffset = 0;  // the configuration region's offset in fd
    uint64_t qwConfigSize = 0;    // 256, or 4096 with extended configuration space
};

class VfioContainer {
public:
    // devVfio: the folder of the VFIO device files ("/dev/vfio").
    VfioContainer(IKernel& kernel, std::string devVfio) : m_kernel(kernel), m_dev(std::move(devVfio)) {}
    ~VfioContainer() { Close(); }
    VfioContainer(const VfioContainer&) = delete;
    VfioContainer& operator=(const VfioContainer&) = delete;

    // Opens the device name of IOMMU group group (once; later calls give the
    // same device). False with why when the kernel refuses a step.
    bool OpenDevice(const std::string& name, const std::string& group, VfioDevice& out, std::string& why);
    // Closes every device, group and the container.
    void Close();
    size_t Devices() const { return m_devices.size(); }

private:
    bool OpenContainer(std::string& why);
    bool OpenGroup(const std::string& group, int& fd, std::string& why);

    IKernel& m_kernel;
    std::string m_dev;
    int m_container = -1;
    bool m_bIommuSet = false;
    std::map<std::string, int> m_groups;
    std::map<std::string, VfioDevice> m_devices;
};

}  // namespace j45x::pcihw
