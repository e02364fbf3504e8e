/*
 * Prepares the process for SOAP tests: the feature hook is installed first, then the schema
 * modules are registered and version negotiation is enabled.
 */
#include "brix/qel/inventory/hal/test/HalTestSuite.h"

#include <string>

#include "bindings/SchemaRegistration.h"
#include "kvx/common/test/KvxTestEnv.h"
#include "ostik/typeSystem/TypeRegistry.h"

namespace HalTest {

void SetUpSoap() {
    Ostik::SetFeatureSwitchHook(
        [](const std::string& feature) { return feature == "PRAVL_FSS"; });
    Bindings::RegisterAllSchemaModules();
    Ostik::EnableClientVersionNegotiation();
    KvxTest::ConfigPath();
}

}  // namespace HalTest
