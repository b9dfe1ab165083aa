// Where the core's operator messages go. The dialog shows each as a message
// box with an OK button; j45xctl prints them on standard error; tests collect
// them. The core never shows anything itself.
#pragma once

#include <string>
#include <vector>

namespace j45x {

class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    virtual void ShowMessage(const std::string& strText) = 0;
};

// Keeps every message, in order.
class CollectingMessageSink final : public IMessageSink {
public:
    void ShowMessage(const std::string& strText) override { m_messages.push_back(strText); }
    std::vector<std::string> m_messages;
};

}  // namespace j45x
