// A PAM module for the tests. Arguments: "password=TEXT" (the one password
// it accepts). By user name:
//   qel-errmsg   sends an error message during authentication
//   qel-expired  passes authentication, then needs a new password
//   qel-nocred   passes, then fails to establish credentials
// Every user is first asked its name (echo on) and told an information text,
// so a conversation that mishandles either fails the authentication.

#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Converse(pam_handle_t* handle, int style, const char* text, std::string* reply) {
    const void* item = nullptr;
    if (pam_get_item(handle, PAM_CONV, &item) != PAM_SUCCESS || !item) return PAM_CONV_ERR;
    const auto* conversation = static_cast<const struct pam_conv*>(item);
    struct pam_message message = {style, text};
    const struct pam_message* messages[1] = {&message};
    struct pam_response* responses = nullptr;
    int code = conversation->conv(1, messages, &responses, conversation->appdata_ptr);
    if (code != PAM_SUCCESS) return code;
    if (responses) {
        if (reply && responses[0].resp) *reply = responses[0].resp;
        std::free(responses[0].resp);
        std::free(responses);
    }
    return PAM_SUCCESS;
}

std::string Argument(int argc, const char** argv, const char* name) {
    size_t length = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            return argv[i] + length + 1;
        }
    }
    return std::string();
}

std::string User(pam_handle_t* handle) {
    const char* user = nullptr;
    if (pam_get_user(handle, &user, nullptr) != PAM_SUCCESS || !user) return std::string();
    return user;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* handle, int, int argc, const char** argv) {
    const std::string user = User(handle);
    if (user.empty()) return PAM_USER_UNKNOWN;
    if (user == "qel-errmsg" &&
        Converse(handle, PAM_ERROR_MSG, "account locked", nullptr) != PAM_SUCCESS) {
        return PAM_AUTH_ERR;
    }
    if (Converse(handle, PAM_TEXT_INFO, "test module", nullptr) != PAM_SUCCESS) {
        return PAM_AUTH_ERR;
    }
    std::string echoed, password;
    if (Converse(handle, PAM_PROMPT_ECHO_ON, "login: ", &echoed) != PAM_SUCCESS ||
        echoed != user) {
        return PAM_AUTH_ERR;
    }
    if (Converse(handle, PAM_PROMPT_ECHO_OFF, "Password: ", &password) != PAM_SUCCESS) {
        return PAM_AUTH_ERR;
    }
    const std::string expected = Argument(argc, argv, "password");
    return !expected.empty() && password == expected ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* handle, int, int, const char**) {
    return User(handle) == "qel-nocred" ? PAM_CRED_ERR : PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* handle, int, int, const char**) {
    return User(handle) == "qel-expired" ? PAM_NEW_AUTHTOK_REQD : PAM_SUCCESS;
}

}  // extern "C"
