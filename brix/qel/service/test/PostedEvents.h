#pragma once
// The process-wide event manager with its published events collected, for
// tests of the modules that post through it. Each event reads back as one
// line: "<type> <severity> vm=<id> host=<id>" followed by " key=value" per
// argument (extended events) or per typed member the agent fills; a fault
// reads as its type name, with a system error's reason in parentheses.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/zund/zund.event.h"
#include "brix/qel/service/EventManagerImpl.h"
#include "brix/qel/transport/MsgLib.h"
#include "ostik/typeSystem/FrameworkFaults.h"
#include "ostik/typeSystem/MoRef.h"
#include "ostik/typeSystem/Type.h"
#include "ostik/typeSystem/Values.h"

namespace QelTest {

class PostedEvents {
  public:
    explicit PostedEvents(const std::string& hostId = "host-1") {
        EventManagerLinks links;
        links.hostId = [hostId] { return hostId; };
        links.master = [] { return Quillet::Ref<MsgConnection>(); };
        links.utcNowUs = [] { return int64_t{1'800'000'000'000'000}; };
        // The manager outlives this object: what it publishes later goes to
        // the state the two share.
        links.publish = [state = _state](Zund::Event::Event* event) {
            std::lock_guard<std::mutex> hold(state->lock);
            state->events.emplace_back(event);
        };
        links.listen = false;
        links.peers = &Brix::ProcessAgentPeers();
        EXPECT_TRUE(EventManagerImpl::Init(links));
        EventManager::GetInstance()->SetHostId(hostId);
    }

    // The lines of the events published so far, which it forgets.
    std::vector<std::string> Take() {
        auto* manager = static_cast<EventManagerImpl*>(EventManager::GetInstance());
        EXPECT_TRUE(manager->WaitIdle(10'000));
        std::lock_guard<std::mutex> hold(_state->lock);
        std::vector<std::string> lines;
        for (const auto& event : _state->events) lines.push_back(Line(*event));
        _state->events.clear();
        return lines;
    }

    static std::string Line(const Zund::Event::Event& event) {
        std::string line;
        if (auto* extended = dynamic_cast<const Zund::Event::EventEx*>(&event))
            line = extended->eventTypeId + " " + extended->severity.GetValueOr("");
        else
            line = event.GetType()->GetName();
        line +=
            " vm=" + (event.vm && event.vm->vm ? event.vm->vm->GetId() : std::string());
        line +=
            " host=" + (event.host && event.host->host ? event.host->host->GetId() : "");
        if (auto* extended = dynamic_cast<const Zund::Event::EventEx*>(&event)) {
            if (extended->arguments)
                for (const auto& element : extended->arguments->elements) {
                    auto* argument =
                        static_cast<const Ostik::KeyAnyValue*>(element.GetPtr());
                    line += " " + argument->key + "=" + Value(argument->value.GetPtr());
                }
            if (extended->fault) line += " fault=" + FaultOf(extended->fault.GetPtr());
        }
        if (auto* off =
                dynamic_cast<const Zund::Event::VmPowerOffOnIsolationEvent*>(&event))
            line += " isolatedHost=" + HostOf(off->isolatedHost.GetPtr());
        if (auto* down =
                dynamic_cast<const Zund::Event::VmShutdownOnIsolationEvent*>(&event))
            line += " isolatedHost=" + HostOf(down->isolatedHost.GetPtr()) +
                    " shutdownResult=" + down->shutdownResult.GetValueOr("");
        if (auto* ping =
                dynamic_cast<const Zund::Event::HostIsolationIpPingFailedEvent*>(&event))
            line += " isolationIp=" + ping->isolationIp;
        if (auto* lacking =
                dynamic_cast<const Zund::Event::NotEnoughResourcesToStartVmEvent*>(
                    &event))
            line += " reason=" + lacking->reason;
        if (auto* failed = dynamic_cast<const Zund::Event::VmFailoverFailed*>(&event))
            line += " reason=" + (failed->reason ? FaultOf(failed->reason.GetPtr()) : "");
        return line;
    }

  private:
    // The fault's type name, and a system error's reason in parentheses.
    static std::string FaultOf(const Ostik::MethodFault* fault) {
        std::string text = fault->GetType()->GetName();
        if (auto* error = dynamic_cast<const Ostik::Fault::SystemError*>(fault))
            if (!error->reason.empty()) text += "(" + error->reason + ")";
        return text;
    }
    static std::string HostOf(const Zund::Event::HostEventArgument* argument) {
        return argument && argument->host ? argument->host->GetId() : "";
    }
    static std::string Value(const Ostik::Any* value) {
        if (auto* text = dynamic_cast<const Ostik::Primitive<std::string>*>(value))
            return text->GetValue();
        if (auto* number = dynamic_cast<const Ostik::Primitive<int32_t>*>(value))
            return std::to_string(number->GetValue());
        return "?";
    }

    struct State {
        std::mutex lock;
        std::vector<Quillet::Ref<Zund::Event::Event>> events;
    };
    const std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace QelTest
