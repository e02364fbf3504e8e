#pragma once
// The one translation of asio error codes into exceptions, so that every
// transport reports the same failure with the same type and message.
//
//   0                         no exception
//   125, any category         CanceledException "Operation was canceled"
//   the TLS categories        Ssl::SSLException "SSL Exception: " + text + hint
//   equivalent to EINVAL      InvalidArgumentException "Invalid argument"
//   -1 of the system category InternalErrorException (socket-option hook failed)
//   anything else             SystemException with the category's text and hint

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

#include "quillet/system/Exception.h"

namespace Quillet::System {

// Null for the code 0.
std::shared_ptr<Exception> ErrorCodeToException(const boost::system::error_code& code);
std::shared_ptr<Exception> ErrorCodeToException(const boost::system::system_error& error);

// Throws the translated exception as its own dynamic type; returns for 0.
void ThrowErrorCode(const boost::system::error_code& code);
void ThrowErrorCode(const boost::system::system_error& error);

// What a client socket reports when its socket-option hook fails.
boost::system::error_code SocketOptionHookError();

// The TLS layer's categories are recognised by name, so that this layer does
// not pull in the TLS library.
bool IsTlsCategory(const boost::system::error_category& category);
// A TLS stream whose peer went away without closing it properly.
bool IsTlsTruncated(const boost::system::error_code& code);

}  // namespace Quillet::System
