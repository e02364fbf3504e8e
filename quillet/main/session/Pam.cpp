#include "quillet/main/session/Pam.h"

#include <dlfcn.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "quillet/main/config/Config.h"
#include "quillet/main/service/App.h"
#include "quillet/system/Locker.h"
#include "quillet/system/Logger.h"
#include "quillet/system/Mutex.h"

namespace Quillet::System {

namespace Level = Service::Level;

namespace {

using PamStart = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
using PamEnd = int (*)(pam_handle_t*, int);
using PamCall = int (*)(pam_handle_t*, int);

// Everything below is written and read under g_pamLock only.
Mutex g_pamLock;
void* g_library = nullptr;
PamStart g_pamStart = nullptr;
PamEnd g_pamEnd = nullptr;
PamCall g_pamAuthenticate = nullptr;
PamCall g_pamSetcred = nullptr;
PamCall g_pamAcctMgmt = nullptr;
const char* g_conversationUser = nullptr;
const char* g_conversationPassword = nullptr;
const struct pam_conv g_conversation = {&PamConversation, nullptr};

std::string ReadServiceName() {
    std::string name = "tolvex-authd";
    Service::App* app = Service::GetApp();
    Service::Config* config = app ? app->GetConfig() : nullptr;
    if (config) {
        Ref<Service::Config::View> root;
        config->GetRootView(root);
        if (root) root->GetString("quillet/pamServiceName", name);
    }
    return name;
}

const char* LoaderError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

bool LoadLibrary() {
    if (g_library) return true;
    Service::Logger* logger = Service::GetDefaultLogger();
    void* handle = ::dlopen("libpam.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
        QUILLET_LOG(logger, Level::Error, "System PAM libraries are unusable: %1", LoaderError());
        return false;
    }
    void* entries[5] = {};
    const char* names[5] = {"pam_start", "pam_end", "pam_authenticate", "pam_setcred",
                            "pam_acct_mgmt"};
    for (int i = 0; i < 5; ++i) {
        ::dlerror();
        entries[i] = ::dlsym(handle, names[i]);
        if (!entries[i]) {
            QUILLET_LOG(logger, Level::Error, "PAM library does not contain required function: %1",
                        LoaderError());
            ::dlclose(handle);
            return false;
        }
    }
    g_pamStart = reinterpret_cast<PamStart>(entries[0]);
    g_pamEnd = reinterpret_cast<PamEnd>(entries[1]);
    g_pamAuthenticate = reinterpret_cast<PamCall>(entries[2]);
    g_pamSetcred = reinterpret_cast<PamCall>(entries[3]);
    g_pamAcctMgmt = reinterpret_cast<PamCall>(entries[4]);
    g_library = handle;
    QUILLET_LOG(logger, Level::Info, "PAM symbols loaded.");
    return true;
}

void FreeResponses(struct pam_response* responses, int filled) {
    for (int i = 0; i < filled; ++i) {
        if (responses[i].resp) {
            ::explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

}  // namespace

int PamConversation(int count, const struct pam_message** messages,
                    struct pam_response** responses, void*) {
    if (count <= 0 || !messages || !responses) return PAM_CONV_ERR;
    auto* replies =
        static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof **responses));
    if (!replies) return PAM_CONV_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                text = g_conversationPassword;
                break;
            case PAM_PROMPT_ECHO_ON:
                text = g_conversationUser;
                break;
            case PAM_TEXT_INFO:
                break;
            default:  // an error message, or a style this service cannot answer
                FreeResponses(replies, i);
                return PAM_CONV_ERR;
        }
        if (text) {
            replies[i].resp = ::strdup(text);
            if (!replies[i].resp) {
                FreeResponses(replies, i);
                return PAM_CONV_ERR;
            }
        }
        replies[i].resp_retcode = 0;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

int32_t PamAuthenticate(const std::string& userName, const std::string& password,
                        Ref<AuthTokenHelper>& out) {
    out = nullptr;
    const std::string service = ReadServiceName();
    Locker hold(g_pamLock);
    if (!LoadLibrary()) return PamFailure;

    g_conversationUser = userName.c_str();
    g_conversationPassword = password.c_str();
    struct Clear {
        ~Clear() { g_conversationUser = g_conversationPassword = nullptr; }
    } clear;

    pam_handle_t* handle = nullptr;
    int code = g_pamStart(service.c_str(), userName.c_str(), &g_conversation, &handle);
    if (code != PAM_SUCCESS) {
        if (handle) g_pamEnd(handle, code);
        return PamFailure;
    }
    code = g_pamAuthenticate(handle, 0);
    if (code != PAM_SUCCESS) {
        g_pamEnd(handle, code);
        return PamFailure;
    }
    code = g_pamAcctMgmt(handle, 0);
    if (code == PAM_NEW_AUTHTOK_REQD) {
        g_pamEnd(handle, code);
        return PamNewPasswordRequired;
    }
    if (code != PAM_SUCCESS) {
        g_pamEnd(handle, code);
        return PamFailure;
    }
    code = g_pamSetcred(handle, PAM_ESTABLISH_CRED);
    if (code != PAM_SUCCESS) {
        g_pamEnd(handle, code);
        return PamFailure;
    }
    g_pamEnd(handle, PAM_SUCCESS);
    CreateAuthToken(userName, out);
    return out ? PamSuccess : PamFailure;
}

}  // namespace Quillet::System
