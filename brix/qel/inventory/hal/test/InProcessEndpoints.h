#pragma once
// Endpoints that name one stand-in host service in the test process for
// every path and port a connection asks for.

#include <cstdint>
#include <string>
#include <utility>

#include "brix/qel/inventory/hal/LumdEndpoints.h"
#include "quillet/http/ConnectionSpec.h"
#include "quillet/system/Ref.h"

namespace HalTest {

class InProcessEndpoints final : public LumdEndpoints {
  public:
    explicit InProcessEndpoints(Quillet::Ref<Quillet::Http::ConnectionSpec> spec)
        : _spec(std::move(spec)) {}
    Quillet::Ref<Quillet::Http::ConnectionSpec> Sdk(const std::string&, int32_t) override {
        return _spec;
    }
    Quillet::Ref<Quillet::Http::ConnectionSpec> Direct(int32_t) override { return _spec; }

  private:
    const Quillet::Ref<Quillet::Http::ConnectionSpec> _spec;
};

}  // namespace HalTest
