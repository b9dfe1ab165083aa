// The kernel's files in a scratch folder, and a kernel that answers the
// hardware backend's calls on them: real files for sysfs, with refusals
// injected where a test asks, and VFIO (container, groups, devices) served
// from the functions' configuration files. The backend runs on it without
// privileges, so its write paths and its failure paths can be tested.
#pragma once

#include <fcntl.h>
#include <linux/vfio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "pcihw/Kernel.h"
#include "pcihw/PciHardware.h"

namespace j45x::test {

// A sysfs tree: functions with 4096-byte configuration files, drivers, IOMMU
// groups, and an MCFG table.
struct FakeSysfs {
    TempDir dir;
    static constexpr uint32_t kBase = 0xE0000000;

    std::string Root() const { return dir.Path(); }
    static std::string Name(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t segment = 0) {
        char name[32];
        std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", segment, bus, dev, fn);
        return name;
    }
    std::string Folder(const std::string& name) const { return Root() + "/bus/pci/devices/" + name; }
    std::string Config(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t segment = 0) const {
        return Folder(Name(bus, dev, fn, segment)) + "/config";
    }
    void AddFunction(uint32_t bus, uint32_t dev, uint32_t fn, uint16_t vendor, uint16_t device,
                     uint32_t segment = 0, const char* classCode = "0x010601") {
        std::filesystem::path folder = Folder(Name(bus, dev, fn, segment));
        std::filesystem::create_directories(folder);
        std::string config(4096, '\0');
        config[0] = char(vendor & 0xFF), config[1] = char(vendor >> 8);
        config[2] = char(device & 0xFF), config[3] = char(device >> 8);
        for (size_t i = 4; i < config.size(); ++i) config[i] = char(i * 7);
        std::ofstream(folder / "config", std::ios::binary) << config;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04x\n", vendor);
        std::ofstream(folder / "vendor") << hex;
        std::snprintf(hex, sizeof hex, "0x%04x\n", device);
        std::ofstream(folder / "device") << hex;
        std::ofstream(folder / "class") << classCode << "\n";
        std::ofstream(folder / "driver_override") << "(null)\n";
    }
    // Binds a function to a driver (empty: none), as the kernel's link shows it.
    void SetDriver(const std::string& name, const std::string& driver) const {
        std::filesystem::path link = Folder(name) + "/driver";
        std::error_code ec;
        std::filesystem::remove(link, ec);
        if (driver.empty()) return;
        std::filesystem::create_directories(Root() + "/bus/pci/drivers/" + driver);
        std::filesystem::create_symlink(Root() + "/bus/pci/drivers/" + driver, link);
    }
    void AddDriver(const std::string& driver) const {
        std::filesystem::create_directories(Root() + "/bus/pci/drivers/" + driver);
    }
    // Puts functions into IOMMU group number group.
    void SetGroup(const std::string& group, const std::vector<std::string>& members) const {
        const std::string folder = Root() + "/kernel/iommu_groups/" + group;
        std::filesystem::create_directories(folder + "/devices");
        for (const std::string& m : members) {
            std::filesystem::create_symlink(Folder(m), folder + "/devices/" + m);
            std::filesystem::create_symlink(folder, Folder(m) + "/iommu_group");
        }
    }
    void AddMcfg(uint8_t endBus = 0xFF) const {
        std::string t(60, '\0');
        std::memcpy(t.data(), "MCFG", 4);
        t[4] = 60;
        for (int i = 0; i < 4; ++i) t[44 + i] = char(kBase >> (8 * i));
        t[55] = char(endBus);  // segment 0 (bytes 52-53), start bus 0 (byte 54)
        std::filesystem::create_directories(Root() + "/firmware/acpi/tables");
        std::ofstream(Root() + "/firmware/acpi/tables/MCFG", std::ios::binary) << t;
    }
    void SetLockdown(const std::string& text) const { std::ofstream(Root() + "/lockdown") << text << "\n"; }
    std::string DevVfio() const { return Root() + "/dev-vfio"; }
    pcihw::HardwareOptions Options(std::vector<SupportedId> ids, bool bReadOnly = false) const {
        pcihw::HardwareOptions o;
        o.supportedIds = std::move(ids);
        o.bReadOnly = bReadOnly;
        o.strSysfsRoot = Root();
        o.strDevMem = Root() + "/no-dev-mem";
        o.strIomem = Root() + "/iomem";
        o.strLockdown = Root() + "/lockdown";
        o.strDevVfio = DevVfio();
        o.bCheckPrivileges = false;
        return o;
    }
};

// The running kernel's calls on the tree's files, with what a test injects.
class FakeKernel final : public pcihw::IKernel {
public:
    enum class Op { Open, Pread, Pwrite, ReadMapped, ReadFile };
    // A call of kind op on a path containing pathPart fails with error.
    struct Fault {
        Op op;
        std::string pathPart;
        int error;
    };

    explicit FakeKernel(const FakeSysfs& sys) : m_sys(sys) {}

    void AddFault(Op op, const std::string& pathPart, int error) { m_faults.push_back({op, pathPart, error}); }
    // VFIO accepts writes at this offset of the device and drops them.
    void DropVfioWrites(const std::string& name, uint32_t offset) { m_dropped.insert({name, offset}); }
    void SetGroupViable(const std::string& group, bool bViable) { m_notViable[group] = !bViable; }
    // The configuration region's size: 256 for a function without extended space.
    void SetConfigRegionSize(uint64_t size) { m_regionSize = size; }
    // The driver a probe gives a function whose override is cleared.
    void SetNativeDriver(const std::string& name, const std::string& driver) { m_native[name] = driver; }

    std::vector<std::string> Opened() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    bool WasOpened(const std::string& pathPart) const {
        for (const std::string& p : Opened())
            if (p.find(pathPart) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> VfioDevicesGiven() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_devicesGiven;
    }
    bool IommuSet() const { return m_bIommuSet; }
    size_t OpenDescriptors() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths.size();
    }

    int Open(const std::string& path, int flags) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_opened.push_back(path);
        if (int error = FaultFor(Op::Open, path)) return -error;
        int fd;
        if (path.rfind(m_sys.DevVfio() + "/", 0) == 0) {
            const std::string leaf = path.substr(m_sys.DevVfio().size() + 1);
            if (leaf != "vfio" && !std::filesystem::is_directory(m_sys.Root() + "/kernel/iommu_groups/" + leaf))
                return -ENOENT;
            fd = m_nextFake++;
            m_vfio[fd] = {leaf == "vfio" ? Kind::Container : Kind::Group, leaf, ""};
        } else {
            fd = pcihw::SystemKernel().Open(path, flags);
            if (fd < 0) return fd;
        }
        m_paths[fd] = path;
        return fd;
    }
    void Close(int fd) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.erase(fd);
        if (m_vfio.erase(fd) == 0) pcihw::SystemKernel().Close(fd);
    }
    ssize_t Pread(int fd, void* buffer, size_t count, uint64_t offset) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int error = FaultFor(Op::Pread, PathOf(fd))) return -error;
        if (auto it = m_vfio.find(fd); it != m_vfio.end()) return DeviceIo(it->second, buffer, count, offset, false);
        return pcihw::SystemKernel().Pread(fd, buffer, count, offset);
    }
    ssize_t Pwrite(int fd, const void* buffer, size_t count, uint64_t offset) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (int error = FaultFor(Op::Pwrite, PathOf(fd))) return -error;
        if (auto it = m_vfio.find(fd); it != m_vfio.end())
            return DeviceIo(it->second, const_cast<void*>(buffer), count, offset, true);
        return pcihw::SystemKernel().Pwrite(fd, buffer, count, offset);
    }
    int Ioctl(int fd, unsigned long request, void* argument) override;
    int IoctlValue(int fd, unsigned long request, unsigned long argument) override;
    int ReadMapped(int fd, uint64_t offset, uint32_t width, uint8_t* out) override {
        if (int error = FaultFor(Op::ReadMapped, PathOf(fd))) return error;
        return pcihw::SystemKernel().ReadMapped(fd, offset, width, out);
    }
    int ReadFile(const std::string& path, std::string& text) override {
        if (int error = FaultFor(Op::ReadFile, path)) return error;
        return pcihw::SystemKernel().ReadFile(path, text);
    }
    int WriteFile(const std::string& path, const std::string& text) override;
    std::string LinkName(const std::string& path) override { return pcihw::SystemKernel().LinkName(path); }
    std::vector<std::string> List(const std::string& path) override { return pcihw::SystemKernel().List(path); }
    bool IsFolder(const std::string& path) override { return pcihw::SystemKernel().IsFolder(path); }

    static constexpr uint64_t kConfigRegionOffset = uint64_t(VFIO_PCI_CONFIG_REGION_INDEX) << 40;

private:
    enum class Kind { Container, Group, Device };
    struct VfioFile {
        Kind kind;
        std::string group;   // a group's number
        std::string device;  // a device's name
    };

    int FaultFor(Op op, const std::string& path) const {
        for (const Fault& f : m_faults)
            if (f.op == op && path.find(f.pathPart) != std::string::npos) return f.error;
        return 0;
    }
    std::string PathOf(int fd) const {
        auto it = m_paths.find(fd);
        if (it != m_paths.end()) return it->second;
        auto v = m_vfio.find(fd);
        return v != m_vfio.end() ? "vfio device " + v->second.device : std::string();
    }
    // The configuration region of a VFIO device is its sysfs configuration file.
    ssize_t DeviceIo(const VfioFile& file, void* buffer, size_t count, uint64_t offset, bool bWrite) {
        if (file.kind != Kind::Device || offset < kConfigRegionOffset || offset + count > kConfigRegionOffset + 4096)
            return -EINVAL;
        const uint64_t at = offset - kConfigRegionOffset;
        if (bWrite && m_dropped.count({file.device, static_cast<uint32_t>(at)})) return static_cast<ssize_t>(count);
        std::fstream f(m_sys.Folder(file.device) + "/config", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        if (bWrite) f.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(count));
        else f.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
        return f ? static_cast<ssize_t>(count) : -EIO;
    }

    const FakeSysfs& m_sys;
    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
    std::set<std::pair<std::string, uint32_t>> m_dropped;
    std::map<std::string, bool> m_notViable;
    std::map<std::string, std::string> m_native;
    std::map<int, std::string> m_paths;
    std::map<int, VfioFile> m_vfio;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_devicesGiven;
    int m_nextFake = 100000;
    uint64_t m_regionSize = 4096;
    bool m_bIommuSet = false;
};

inline int FakeKernel::IoctlValue(int fd, unsigned long request, unsigned long argument) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_vfio.find(fd);
    if (it == m_vfio.end() || it->second.kind != Kind::Container) return -ENOTTY;
    switch (request) {
        case VFIO_GET_API_VERSION: return VFIO_API_VERSION;
        case VFIO_CHECK_EXTENSION: return argument == VFIO_TYPE1_IOMMU ? 1 : 0;
        case VFIO_SET_IOMMU: m_bIommuSet = argument == VFIO_TYPE1_IOMMU; return m_bIommuSet ? 0 : -EINVAL;
        default: return -ENOTTY;
    }
}

inline int FakeKernel::Ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_vfio.find(fd);
    if (it == m_vfio.end()) return -ENOTTY;
    VfioFile& file = it->second;
    switch (request) {
        case VFIO_GROUP_GET_STATUS: {
            auto* status = static_cast<vfio_group_status*>(argument);
            status->flags = m_notViable[file.group] ? 0 : VFIO_GROUP_FLAGS_VIABLE;
            return 0;
        }
        case VFIO_GROUP_SET_CONTAINER: return m_vfio.count(*static_cast<int*>(argument)) ? 0 : -EBADF;
        case VFIO_GROUP_GET_DEVICE_FD: {
            const std::string name = static_cast<const char*>(argument);
            const std::string members = m_sys.Root() + "/kernel/iommu_groups/" + file.group + "/devices/" + name;
            if (!std::filesystem::exists(members)) return -ENODEV;
            m_devicesGiven.push_back(name);
            const int device = m_nextFake++;
            m_vfio[device] = {Kind::Device, file.group, name};
            return device;
        }
        case VFIO_DEVICE_GET_REGION_INFO: {
            auto* region = static_cast<vfio_region_info*>(argument);
            if (file.kind != Kind::Device || region->index != VFIO_PCI_CONFIG_REGION_INDEX) return -EINVAL;
            region->offset = kConfigRegionOffset;
            region->size = m_regionSize;
            region->flags = VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
            return 0;
        }
        default: return -ENOTTY;
    }
}

// driver_override is a file; unbind and drivers_probe move the driver link.
inline int FakeKernel::WriteFile(const std::string& path, const std::string& text) {
    namespace fs = std::filesystem;
    const std::string leaf = fs::path(path).filename().string();
    if (leaf == "unbind") {
        const std::string name = text;
        m_sys.SetDriver(name, "");
        return 0;
    }
    if (leaf == "drivers_probe") {
        std::string override;
        pcihw::SystemKernel().ReadFile(m_sys.Folder(text) + "/driver_override", override);
        const bool bVfio = override.rfind("vfio-pci", 0) == 0;
        m_sys.SetDriver(text, bVfio ? "vfio-pci" : m_native[text]);
        return 0;
    }
    if (leaf == "driver_override") {
        std::ofstream(path) << (text == "\n" ? "(null)\n" : text + "\n");
        return 0;
    }
    return pcihw::SystemKernel().WriteFile(path, text);
}

}  // namespace j45x::test
