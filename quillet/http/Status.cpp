/*
 * Finds the record for an HTTP status code by scanning a constant table. GetStatusInfo and
 * GetAnyStatusInfo share that scan and the exception for codes they refuse; they differ for a code
 * missing from the table, which only the second can answer, with a text chosen by its class.
 */
#include "quillet/http/Status.h"

#include "quillet/system/Exception.h"
#include "quillet/system/Format.h"

namespace Quillet::Http {

namespace {

constexpr StatusInfo kTable[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authorization Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsuppored Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};
// Adding or removing a record fails the build until this count follows.
static_assert(sizeof kTable / sizeof kTable[0] == 41);

const StatusInfo* Find(uint32_t code) {
    for (const StatusInfo& status : kTable) {
        if (status.code == code) return &status;
    }
    return nullptr;
}

[[noreturn]] void ThrowUnknown(uint32_t code) {
    throw NotFoundException(FormatString("HTTP Response code: %1", code));
}

}  // namespace

// The reference points into the constant table, so it stays valid for the whole run.
const StatusInfo& GetStatusInfo(uint32_t code) {
    const StatusInfo* status = Find(code);
    if (!status) ThrowUnknown(code);
    return *status;
}

// Returned by value, because a code outside the table has no record to refer to.
StatusInfo GetAnyStatusInfo(uint32_t code) {
    if (const StatusInfo* status = Find(code)) return *status;
    static const char* const classes[] = {"Informational", "Success", "Redirection",
                                          "Client Error", "Server Error"};
    // Has to precede the division below, as it keeps the index within 0 to 4. For 418, 418 / 100 -
    // 1 is 3, "Client Error"; 600 throws.
    if (code < 100 || code > 599) ThrowUnknown(code);
    return StatusInfo{code, classes[code / 100 - 1]};
}

std::string FormatStatus(const StatusInfo& status) {
    return FormatString("HTTP Status:%1 '%2'", status.code, status.text);
}

}  // namespace Quillet::Http
