#pragma once
// What the agent service's placement methods need of the placement module:
// the placement module implements it and installs it when it starts.

#include <cstdint>
#include <string>

namespace Brix {
class PlacementUpdate;

class PlacementForService {
  public:
    // The management server's answer to the published request.
    virtual bool SetPlacementUpdate(const Brix::PlacementUpdate& update) = 0;
    virtual void SetHeartBeat() = 0;
    // The management server gives the published request back.
    virtual void SetFallbackToSpe(const std::string& reason, int32_t publishedRequestId) = 0;

  protected:
    ~PlacementForService() = default;
};

// The installed placement side; null until the placement module started.
void SetPlacementForService(PlacementForService* placement);
PlacementForService* GetPlacementForService();

}  // namespace Brix
