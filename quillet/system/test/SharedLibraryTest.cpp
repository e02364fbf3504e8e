#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "quillet/system/Exception.h"
#include "quillet/system/SharedLibrary.h"
#include "quillet/system/ZukernelHost.h"

using namespace Quillet;
using namespace Quillet::System;

namespace {

std::string OwnExecutable() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

TEST(SharedLibraryTest, EmptyPathStandsForTheRunningProgram) {
    Ref<SharedLibrary> self(new SharedLibraryPosix(""));
    EXPECT_EQ(self->GetPath(), OwnExecutable());
    EXPECT_NO_THROW(self->Load());
    try {
        self->GetEntryPoint("qelNoSuchSymbol");
        ADD_FAILURE();
    } catch (const NotFoundException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "GetEntryPoint: entryPointName = qelNoSuchSymbol");
    }
    // The hypervisor kernel names the program "exe".
    ForceZukernelHost(1);
    Ref<SharedLibrary> onKernel(new SharedLibraryPosix(""));
    ForceZukernelHost(-1);
    EXPECT_EQ(onKernel->GetPath(), "exe");
}

TEST(SharedLibraryTest, LoadsLooksUpAndUnloadsALibrary) {
    Ref<SharedLibrary> library(new SharedLibraryPosix(QEL_TEST_ZUKUSER_LIBRARY));
    EXPECT_THROW(library->Unload(), SystemException);  // nothing loaded yet
    library->Load();
    EXPECT_NE(library->GetEntryPoint("ZukuserStatus_CodeToErrno"), nullptr);
    EXPECT_THROW(library->GetEntryPoint("Missing_Entry"), NotFoundException);
    library->Unload();
    try {
        library->Unload();
        ADD_FAILURE();
    } catch (const SystemException& e) {
        EXPECT_EQ(std::string(e.what()), "dlclose failed");
    }
    Ref<SharedLibrary> missing(new SharedLibraryPosix("/no/such/libqel.so"));
    try {
        missing->Load();
        ADD_FAILURE();
    } catch (const SystemException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to load /no/such/libqel.so: ", 0),
                  0u)
            << e.what();
    }
}

}  // namespace
