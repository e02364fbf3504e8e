#pragma once
// A local user as a counted token: the user's entry of the system user
// database, whose texts live as long as the token. Impersonation switches a
// thread to a token's user; UNIX-domain sockets make one for the peer.

#include <pwd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

namespace Quillet::System {

class AuthTokenHelper : public virtual Object {
public:
    virtual const struct passwd& GetPasswd() const = 0;
    // Logs at trivia and answers false.
    virtual bool IsTokenPreferred();

protected:
    virtual ~AuthTokenHelper() = default;
};

class AuthTokenHelperPosix final : public AuthTokenHelper, public ObjectImpl {
public:
    // SystemException with the lookup's error number, or with ENOENT (2)
    // when the database holds no such user.
    explicit AuthTokenHelperPosix(const std::string& userName);
    explicit AuthTokenHelperPosix(uint32_t uid);

    const struct passwd& GetPasswd() const override { return _entry; }

private:
    std::vector<char> _buffer;
    struct passwd _entry {};
};

// A token for the name, or an empty reference when the lookup throws.
void CreateAuthToken(const std::string& userName, Ref<AuthTokenHelper>& out);

}  // namespace Quillet::System
