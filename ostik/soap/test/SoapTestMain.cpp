// The type system of every test in these binaries: the framework's and every
// generated schema module, and the SOAP test modules.

#include <gtest/gtest.h>

#include "bindings/SchemaRegistration.h"
#include "ostik/soap/test/SoapTestModule.h"

namespace {

class TypeSystemEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { SoapTest::RegisterModules(&Bindings::RegisterSchemaUnits); }
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TypeSystemEnvironment);

}  // namespace
