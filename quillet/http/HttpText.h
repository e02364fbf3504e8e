#pragma once
// Text in its URL, HTML and HTTP-date forms and back. Stateless; nothing
// here throws except on memory exhaustion.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "quillet/system/DateTime.h"
#include "quillet/system/Format.h"

namespace Quillet::Http {

// Letters, digits and "-._~" stay; every other byte becomes %xx (lower case).
std::string EscapeUrl(const std::string& text);
// "+" becomes a space, %xx its byte; anything else, a broken escape too, stays.
std::string UnescapeUrl(const std::string& text);
std::string UnescapeUrl(const char* text, size_t length);
// name=value pairs joined by "&"; values unescaped, names kept as they are;
// a later pair replaces an earlier one of the same name.
void ParseQueryString(const std::string& query, std::map<std::string, std::string>& out);
// The parameters of a request target's raw query: split on "&" first, then
// each name and value unescaped once, so an escaped "&" or "=" is data and
// "%2541" stays "%41"; the first of a repeated name stays. A piece that is no
// name=value pair goes to skipped.
void SplitQueryParameters(std::string_view rawQuery, std::map<std::string, std::string>& out,
                          const std::function<void(std::string_view)>& skipped);
std::string EscapeHtml(const std::string& text);
// EscapeHtml, and line breaks (LF, CR or CR LF) become "<br />".
std::string EscapeHtmlMultiline(const std::string& text);
// "Sun, 6 Nov 1994 08:49:37 GMT" from a UTC time.
void FormatHttpDate(std::string& out, const System::DateTime& utc);
// A formatter argument that prints the time through FormatHttpDate; the time
// must outlive the formatting call.
FormatArg MakeHttpDateArg(const System::DateTime& utc);
// An IPv6 literal gets its brackets; other hosts come back trimmed.
std::string FormatHostForUrl(const std::string& host);

}  // namespace Quillet::Http
