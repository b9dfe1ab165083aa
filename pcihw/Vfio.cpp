/*
 * Reads PCI facts from sysfs and opens cards through VFIO, with the kernel reached through
 * m_kernel. The sysfs half tells what a function is and which others share its IOMMU group. The
 * container half works on demand: OpenDevice opens the container, then the group, then the device,
 * and keeps each descriptor so that a repeated request finds it again. A step that fails closes
 * the descriptor it opened, fills why and stores nothing, while the steps before it stay open for
 * the next try.
 */
#include "pcihw/Vfio.h"

#include <fcntl.h>
#include <linux/vfio.h>

#include <cstdlib>

namespace j45x::pcihw {

namespace {

constexpr unsigned long kBridgeClass = 0x0604;  // class and subclass: PCI-to-PCI bridge

std::string FirstWord(const std::string& text) {
    const size_t end = text.find_first_of(" \t\r\n");
    return text.substr(0, end);
}

// Turns the sysfs form "0x8086" plus line end into "8086", so that Ids can join two of them as
// "8086:2922".
std::string Hex4(const std::string& text) {
    std::string word = FirstWord(text);
    if (word.rfind("0x", 0) == 0) word = word.substr(2);
    return word;
}

}  // namespace

// ---------------------------------------------------------------- sysfs

std::vector<std::string> SysfsFunctions::GroupPeers(const std::string& name) const {
    std::vector<std::string> peers;
    for (const std::string& member : m_kernel.List(Folder(name) + "/iommu_group/devices"))
        if (member != name) peers.push_back(member);
    return peers;
}

bool SysfsFunctions::IsBridge(const std::string& name) const {
    std::string text;
    // An unreadable class counts as no bridge, so ForeignPeer then leaves the decision to
    // mayShare.
    if (m_kernel.ReadFile(Folder(name) + "/class", text) != 0) return false;
    // The file holds three bytes, such as 0x060400. The shift drops the lowest, the programming
    // interface, and leaves 0x0604 to compare.
    return (std::strtoul(FirstWord(text).c_str(), nullptr, 16) >> 8) == kBridgeClass;
}

std::string SysfsFunctions::Ids(const std::string& name) const {
    std::string vendor, device;
    m_kernel.ReadFile(Folder(name) + "/vendor", vendor);
    m_kernel.ReadFile(Folder(name) + "/device", device);
    return Hex4(vendor) + ":" + Hex4(device);
}

std::string SysfsFunctions::ForeignPeer(const std::string& name,
                                        const std::function<bool(const std::string&)>& mayShare) const {
    for (const std::string& peer : GroupPeers(name))
        if (!IsBridge(peer) && !mayShare(peer)) return peer + " (" + Ids(peer) + ")";
    return {};
}

// ---------------------------------------------------------------- the container

bool VfioContainer::OpenContainer(std::string& why) {
    if (m_container >= 0) return true;
    const std::string path = m_dev + "/vfio";
    const int fd = m_kernel.Open(path, O_RDWR);
    if (fd < 0) {
        why = path + ": " + KernelReason(fd);
        return false;
    }
    const int version = m_kernel.IoctlValue(fd, VFIO_GET_API_VERSION, 0);
    if (version != VFIO_API_VERSION) {
        why = path + ": the kernel's VFIO interface is version " + std::to_string(version) + ", not " +
              std::to_string(VFIO_API_VERSION);
        m_kernel.Close(fd);
        return false;
    }
    if (m_kernel.IoctlValue(fd, VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) <= 0) {
        why = path + ": the kernel offers no type 1 IOMMU (is the IOMMU on?)";
        m_kernel.Close(fd);
        return false;
    }
    // Stored only after both checks have passed: m_container >= 0 therefore means a usable
    // container, and a failed attempt can be repeated.
    m_container = fd;
    return true;
}

bool VfioContainer::OpenGroup(const std::string& group, int& fd, std::string& why) {
    if (auto it = m_groups.find(group); it != m_groups.end()) {
        fd = it->second;
        return true;
    }
    const std::string path = m_dev + "/" + group;
    fd = m_kernel.Open(path, O_RDWR);
    if (fd < 0) {
        why = "IOMMU group " + group + " (" + path + "): " + KernelReason(fd);
        return false;
    }
    vfio_group_status status{};
    status.argsz = sizeof status;
    int rc = m_kernel.Ioctl(fd, VFIO_GROUP_GET_STATUS, &status);
    // If the status call itself failed, flags mean nothing; that case falls through to the rc < 0
    // branch below.
    if (rc == 0 && (status.flags & VFIO_GROUP_FLAGS_VIABLE) == 0) {
        why = "IOMMU group " + group +
              " is not viable: every function in it must be bound to vfio-pci or have no driver";
        m_kernel.Close(fd);
        return false;
    }
    if (rc == 0) rc = m_kernel.Ioctl(fd, VFIO_GROUP_SET_CONTAINER, &m_container);
    // VFIO accepts an IOMMU type only once a group is attached to the container, hence after
    // SET_CONTAINER. The type belongs to the container, so later groups skip this; if it fails,
    // the flag stays false and the next group tries again.
    if (rc == 0 && !m_bIommuSet) {
        rc = m_kernel.IoctlValue(m_container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU);
        m_bIommuSet = rc >= 0;
    }
    if (rc < 0) {
        why = "IOMMU group " + group + ": " + KernelReason(rc);
        m_kernel.Close(fd);
        return false;
    }
    m_groups[group] = fd;
    return true;
}

bool VfioContainer::OpenDevice(const std::string& name, const std::string& group, VfioDevice& out,
                               std::string& why) {
    // The lookup goes by name alone; group is not compared for a device that is already open.
    if (auto it = m_devices.find(name); it != m_devices.end()) {
        out = it->second;
        return true;
    }
    int groupFd = -1;
    if (!OpenContainer(why) || !OpenGroup(group, groupFd, why)) return false;
    const int fd = m_kernel.Ioctl(groupFd, VFIO_GROUP_GET_DEVICE_FD, const_cast<char*>(name.c_str()));
    if (fd < 0) {
        why = name + " through VFIO: " + KernelReason(fd);
        return false;
    }
    vfio_region_info region{};
    region.argsz = sizeof region;
    region.index = VFIO_PCI_CONFIG_REGION_INDEX;
    const int rc = m_kernel.Ioctl(fd, VFIO_DEVICE_GET_REGION_INFO, &region);
    const uint32_t needed = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
    // 256 bytes is the standard configuration space, the least that is accepted; the extended 4096
    // are not required.
    if (rc < 0 || (region.flags & needed) != needed || region.size < 256) {
        why = name + ": VFIO offers no readable and writable configuration region" +
              (rc < 0 ? " (" + KernelReason(rc) + ")" : std::string());
        m_kernel.Close(fd);
        return false;
    }
    out = {fd, region.offset, region.size};
    m_devices[name] = out;
    return true;
}

// Goes from the devices to their groups to the container, the reverse of opening. Descriptors
// handed out by OpenDevice are dead afterwards. The members return to their initial state,
// m_bIommuSet included, because a new container needs its IOMMU type set again.
void VfioContainer::Close() {
    for (auto& [name, device] : m_devices) m_kernel.Close(device.fd);
    m_devices.clear();
    for (auto& [group, fd] : m_groups) m_kernel.Close(fd);
    m_groups.clear();
    m_kernel.Close(m_container);
    m_container = -1;
    m_bIommuSet = false;
}

}  // namespace j45x::pcihw
