#include "quillet/posix/AuthToken.h"

#include <unistd.h>

#include <cerrno>

#include "quillet/system/Exception.h"
#include "quillet/system/Logger.h"

namespace Quillet::System {

namespace {

size_t StartBufferSize() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? static_cast<size_t>(size) : 8192;
}

// Long entries (a large full-name field) get a bigger buffer rather than a
// failed lookup.
constexpr size_t MaxBufferSize = 1 << 20;

template <class Lookup>
void Fill(std::vector<char>& buffer, struct passwd& entry, Lookup lookup) {
    buffer.resize(StartBufferSize());
    for (;;) {
        struct passwd* found = nullptr;
        int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < MaxBufferSize) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) throw SystemException(error);
        if (!found) throw SystemException(ENOENT);
        return;
    }
}

}  // namespace

bool AuthTokenHelper::IsTokenPreferred() {
    QUILLET_LOG(Service::GetDefaultLogger(), Service::Level::Trivia,
                "[IsTokenPreferred] Always false");
    return false;
}

AuthTokenHelperPosix::AuthTokenHelperPosix(const std::string& userName) {
    Fill(_buffer, _entry, [&](struct passwd* pw, char* buf, size_t size, struct passwd** out) {
        return ::getpwnam_r(userName.c_str(), pw, buf, size, out);
    });
}

AuthTokenHelperPosix::AuthTokenHelperPosix(uint32_t uid) {
    Fill(_buffer, _entry, [&](struct passwd* pw, char* buf, size_t size, struct passwd** out) {
        return ::getpwuid_r(static_cast<uid_t>(uid), pw, buf, size, out);
    });
}

void CreateAuthToken(const std::string& userName, Ref<AuthTokenHelper>& out) {
    out = nullptr;
    try {
        out = new AuthTokenHelperPosix(userName);
    } catch (const Exception&) {
    }
}

}  // namespace Quillet::System
