#pragma once
// Namespace and algorithm identifiers of the XML signature standards, named
// by standard and algorithm.

namespace Quillet::Xml::Security {

// XML-Signature Syntax and Processing.
inline constexpr const char* XMLDSIG_NAMESPACE = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr const char* XMLDSIG_SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr const char* XMLDSIG_RSA_SHA1 =
    "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr const char* XMLDSIG_ENVELOPED_SIGNATURE =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
// Not defined by the standard; accepted for documents that use it.
inline constexpr const char* XMLDSIG_SHA384 = "http://www.w3.org/2000/09/xmldsig#sha384";

// Exclusive XML Canonicalization 1.0, without comments.
inline constexpr const char* EXC_C14N = "http://www.w3.org/2001/10/xml-exc-c14n#";

// XML Encryption digests.
inline constexpr const char* XMLENC_SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr const char* XMLENC_SHA512 = "http://www.w3.org/2001/04/xmlenc#sha512";
// Not defined by the standard; accepted for documents that use it.
inline constexpr const char* XMLENC_SHA384 = "http://www.w3.org/2001/04/xmlenc#sha384";

// RFC 6931, additional XML security identifiers.
inline constexpr const char* XMLDSIG_MORE_SHA384 =
    "http://www.w3.org/2001/04/xmldsig-more#sha384";
inline constexpr const char* XMLDSIG_MORE_RSA_SHA256 =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr const char* XMLDSIG_MORE_RSA_SHA384 =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
inline constexpr const char* XMLDSIG_MORE_RSA_SHA512 =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";

}  // namespace Quillet::Xml::Security
