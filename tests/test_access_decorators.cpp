// The access-library decorators (the worker's stop, the parallel run's lock,
// read-only mode) in front of a library that notes every call it gets: each
// service of the interface reaches it through every decorator, except what a
// decorator exists to keep back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ReadOnlyAccess.h"
#include "hw/ForwardingAccessLib.h"
#include "hw/SerialisedAccessLib.h"
#include "run/Stop.h"

namespace j45x::test {
namespace {

// Notes the name of every service called on it.
class NotingLib final : public IAccessLib {
public:
    explicit NotingLib(std::vector<std::string>& calls) : m_calls(calls) {}
    const char* BackendName() const override { return Note("BackendName"), "noting"; }
    uint32_t LoadZelIODriver() override { return Note("LoadZelIODriver"), 1; }
    uint32_t UnloadZelIODriver() override { return Note("UnloadZelIODriver"), 1; }
    uint32_t PCI_Read_BYTE(uint32_t, uint32_t, uint32_t, uint32_t) override { return Note("PCI_Read_BYTE"), 0; }
    uint32_t PCI_Read_DWORD(uint32_t, uint32_t, uint32_t, uint32_t) override { return Note("PCI_Read_DWORD"), 0; }
    uint32_t PCI_Write_Byte(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return Note("PCI_Write_Byte"), 0;
    }
    uint32_t PCI_Write_DWORD(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return Note("PCI_Write_DWORD"), 0;
    }
    MappedAddr MapZelIO(uint32_t, uint32_t) override { return Note("MapZelIO"), 0x1000; }
    uint32_t UnmapZelIO(MappedAddr, uint32_t) override { return Note("UnmapZelIO"), 1; }
    int32_t ReadMEM(MappedAddr, uint32_t, uint32_t* value) override { return Note("ReadMEM"), *value = 0, 0; }
    int32_t WriteMEM(MappedAddr, uint32_t, const uint32_t*) override { return Note("WriteMEM"), 0; }
    void RescanBus() override { Note("RescanBus"); }
    bool ReadOsMcfgTable(std::vector<uint8_t>&) override { return Note("ReadOsMcfgTable"), true; }
    OsTable ReadOsMcfg(std::vector<uint8_t>&) override { return Note("ReadOsMcfg"), OsTable::kRead; }
    std::string LastFailure() const override { return Note("LastFailure"), "why"; }
    void BeginGroup() override { Note("BeginGroup"); }
    void EndGroup() override { Note("EndGroup"); }

private:
    void Note(const char* name) const { m_calls.push_back(name); }
    std::vector<std::string>& m_calls;
};

struct Service {
    const char* name;
    std::function<void(IAccessLib&)> call;
};

const std::vector<Service>& Services() {
    static const std::vector<Service> services = {
        {"BackendName", [](IAccessLib& lib) { lib.BackendName(); }},
        {"LoadZelIODriver", [](IAccessLib& lib) { lib.LoadZelIODriver(); }},
        {"UnloadZelIODriver", [](IAccessLib& lib) { lib.UnloadZelIODriver(); }},
        {"PCI_Read_BYTE", [](IAccessLib& lib) { lib.PCI_Read_BYTE(2, 0, 0, 0); }},
        {"PCI_Read_DWORD", [](IAccessLib& lib) { lib.PCI_Read_DWORD(2, 0, 0, 0); }},
        {"PCI_Write_Byte", [](IAccessLib& lib) { lib.PCI_Write_Byte(2, 0, 0, 0x40, 1); }},
        {"PCI_Write_DWORD", [](IAccessLib& lib) { lib.PCI_Write_DWORD(2, 0, 0, 0x40, 1); }},
        {"MapZelIO", [](IAccessLib& lib) { lib.MapZelIO(0xFE000000, 4096); }},
        {"UnmapZelIO", [](IAccessLib& lib) { lib.UnmapZelIO(0x1000, 4096); }},
        {"ReadMEM", [](IAccessLib& lib) { uint32_t v = 0; lib.ReadMEM(0x1000, 4, &v); }},
        {"WriteMEM", [](IAccessLib& lib) { const uint32_t v = 1; lib.WriteMEM(0x1000, 4, &v); }},
        {"RescanBus", [](IAccessLib& lib) { lib.RescanBus(); }},
        {"ReadOsMcfgTable", [](IAccessLib& lib) { std::vector<uint8_t> t; lib.ReadOsMcfgTable(t); }},
        {"ReadOsMcfg", [](IAccessLib& lib) { std::vector<uint8_t> t; lib.ReadOsMcfg(t); }},
        {"LastFailure", [](IAccessLib& lib) { lib.LastFailure(); }},
        {"BeginGroup", [](IAccessLib& lib) { lib.BeginGroup(); }},
        {"EndGroup", [](IAccessLib& lib) { lib.EndGroup(); }},
    };
    return services;
}

// The services the interface declares, read from its header: a service added
// there and missing from the table above fails the test below, so it is
// checked through every decorator like the others.
std::set<std::string> DeclaredServices() {
    std::ifstream in(std::string(J45X_SOURCE_DIR) + "/hw/AccessLib.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    const size_t begin = header.find("class IAccessLib");
    const size_t end = header.find("\n};", begin);
    const std::string body = header.substr(begin, end - begin);
    std::set<std::string> names;
    const std::regex declaration(R"(virtual\s+[\w:<>\s\*&]*?\b(\w+)\s*\()");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), declaration); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

TEST(AccessDecorators, TheTableHoldsEveryServiceOfTheInterface) {
    std::set<std::string> table;
    for (const Service& s : Services()) table.insert(s.name);
    const std::set<std::string> declared = DeclaredServices();
    ASSERT_FALSE(declared.empty()) << "no services read from hw/AccessLib.h";
    EXPECT_EQ(table, declared);
}

// A decorator over a noting library, and the services it does not forward
// on purpose (what it exists to change; its own tests show what it does
// instead).
struct Decorated {
    std::vector<std::string> calls;
    NotingLib inner{calls};
    std::unique_ptr<IAccessLib> lib;
    std::set<std::string> changed;
};

struct Decorator {
    const char* name;
    std::function<void(Decorated&)> make;
};

const StopSignal g_neverRaised;

const std::vector<Decorator>& Decorators() {
    static const std::vector<Decorator> decorators = {
        {"forwarding base", [](Decorated& d) { d.lib = std::make_unique<ForwardingAccessLib>(d.inner); }},
        {"stoppable, not stopped",
         [](Decorated& d) { d.lib = std::make_unique<StoppableAccessLib>(d.inner, g_neverRaised); }},
        {"serialised",
         [](Decorated& d) {
             d.lib = std::make_unique<SerialisedAccessLib>(d.inner);
             d.changed = {"BeginGroup", "EndGroup"};  // a group is one hold of its own lock
         }},
        {"read-only",
         [](Decorated& d) {
             d.lib = std::make_unique<backend::ReadOnlyAccess>(std::make_unique<NotingLib>(d.calls));
             d.changed = {"PCI_Write_Byte", "PCI_Write_DWORD", "WriteMEM"};
         }},
    };
    return decorators;
}

TEST(AccessDecorators, EveryServiceReachesTheWrappedLibrary) {
    for (const Decorator& decorator : Decorators()) {
        for (const Service& service : Services()) {
            SCOPED_TRACE(std::string(decorator.name) + ": " + service.name);
            Decorated d;
            decorator.make(d);
            if (d.changed.count(service.name)) continue;
            service.call(*d.lib);
            EXPECT_EQ(d.calls, std::vector<std::string>{service.name});
        }
    }
}

// A raised stop keeps back every call that reaches a device; an unmap still
// goes through (a window is never left mapped), and so do the name, the
// group's ends (a group held when the stop came is still ended) and the
// reason of the last failure (no device is reached for it).
TEST(AccessDecorators, ARaisedStopKeepsBackAllButTheUnmapAndTheGroupEnds) {
    const std::set<std::string> passes = {"BackendName", "UnmapZelIO", "BeginGroup", "EndGroup", "LastFailure"};
    StopSignal stop;
    stop.Stop();
    for (const Service& service : Services()) {
        SCOPED_TRACE(service.name);
        std::vector<std::string> calls;
        NotingLib inner(calls);
        StoppableAccessLib lib(inner, stop);
        if (passes.count(service.name)) {
            service.call(lib);
            EXPECT_EQ(calls, std::vector<std::string>{service.name});
        } else {
            EXPECT_THROW(service.call(lib), WorkerStopped);
            EXPECT_TRUE(calls.empty());
        }
    }
}

}  // namespace
}  // namespace j45x::test
