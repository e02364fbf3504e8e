#pragma once
// HTTP status codes with their reason texts. The table holds the 41 codes
// this system names; a code outside it still has a record with the generic
// text of its class, so that any status a peer or a handler uses can be
// carried and answered.

#include <cstdint>
#include <string>

namespace Quillet::Http {

struct StatusInfo {
    uint32_t code;
    const char* text;
};

namespace Status {
inline constexpr StatusInfo Continue{100, "Continue"};
inline constexpr StatusInfo SwitchingProtocols{101, "Switching Protocols"};
inline constexpr StatusInfo OK{200, "OK"};
inline constexpr StatusInfo Created{201, "Created"};
inline constexpr StatusInfo Accepted{202, "Accepted"};
inline constexpr StatusInfo NoContent{204, "No Content"};
inline constexpr StatusInfo MovedPermanently{301, "Moved Permanently"};
inline constexpr StatusInfo Found{302, "Found"};
inline constexpr StatusInfo SeeOther{303, "See Other"};
inline constexpr StatusInfo NotModified{304, "Not Modified"};
inline constexpr StatusInfo BadRequest{400, "Bad Request"};
inline constexpr StatusInfo Unauthorized{401, "Unauthorized"};
inline constexpr StatusInfo Forbidden{403, "Forbidden"};
inline constexpr StatusInfo NotFound{404, "Not Found"};
inline constexpr StatusInfo MethodNotAllowed{405, "Method Not Allowed"};
inline constexpr StatusInfo RequestEntityTooLarge{413, "Request Entity Too Large"};
inline constexpr StatusInfo InternalServerError{500, "Internal Server Error"};
inline constexpr StatusInfo NotImplemented{501, "Not Implemented"};
inline constexpr StatusInfo ServiceUnavailable{503, "Service Unavailable"};
}  // namespace Status

// The table's record; NotFoundException "HTTP Response code: %1" for a code
// that is not in it.
const StatusInfo& GetStatusInfo(uint32_t code);
// The table's record, or for another code from 100 to 599 one with the text
// of its class ("Informational", "Success", "Redirection", "Client Error",
// "Server Error"); NotFoundException as above for the rest.
StatusInfo GetAnyStatusInfo(uint32_t code);
// "HTTP Status:%1 '%2'".
std::string FormatStatus(const StatusInfo& status);

}  // namespace Quillet::Http
