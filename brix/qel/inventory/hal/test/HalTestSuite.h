#pragma once
// The process-wide set-up of the tests that talk SOAP to a host service.

namespace HalTest {

// All schema modules registered, with the version negotiation the host
// services answer (the feature it needs on), over the App's configuration.
void SetUpSoap();

}  // namespace HalTest
