#pragma once
// Password checks against the host's PAM stack. The library is loaded by
// name at the first check and stays loaded; every transaction of the process
// runs under one lock, because the conversation reads the call's user name
// and password from process-wide pointers.

#include <cstdint>
#include <string>

#include "quillet/posix/AuthToken.h"
#include "quillet/system/Ref.h"

struct pam_message;
struct pam_response;

namespace Quillet::System {

// Results of PamAuthenticate.
inline constexpr int32_t PamSuccess = 0;
inline constexpr int32_t PamFailure = 1;
inline constexpr int32_t PamNewPasswordRequired = 2;

// The service is "tolvex-authd" unless "quillet/pamServiceName" names
// another. On success out holds a token for the user.
int32_t PamAuthenticate(const std::string& userName, const std::string& password,
                        Ref<AuthTokenHelper>& out);

// The conversation function handed to the PAM stack.
int PamConversation(int count, const struct pam_message** messages,
                    struct pam_response** responses, void* appData);

}  // namespace Quillet::System
