// Certificate export: writes the built-in pair into a directory as qkserver.crt,
// qkserver.key and qkserver.pem, then prints the certificate summary (subject in
// RFC 4514 form, DNS names, IP addresses, validity). The formatters are pure
// functions of a certificate; everything here is thread-safe.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qk {

// The export's file names in the served directory. The last two hold the private
// key, which the file handler never serves.
inline constexpr std::string_view kExportCertFile = "qkserver.crt";
inline constexpr std::string_view kExportKeyFile = "qkserver.key";
inline constexpr std::string_view kExportPairFile = "qkserver.pem";

// The name in RFC 4514 string form as the summary prints it: the attribute types
// C, ST, L, STREET, POSTALCODE, O, OU, CN, SERIALNUMBER in the reverse of that
// order, all values of one type forming one RDN (joined by "+", in certificate
// order); attributes of other types last, in reverse certificate order, as
// "<dotted OID>=#<hex of the value's DER>".
std::string distinguishedNameText(const X509_NAME* name);

// An IP address of a subjectAltName: dotted decimal for 4 bytes, RFC 5952 text for
// 16 bytes (with the IPv4 tail in dotted form for ::ffff:0:0/96); other lengths
// as "?" and hex digits.
std::string ipAddressText(std::string_view bytes);

// The summary lines for cert, each ending in a line feed:
//   "cert subject : <RFC 4514 subject>"
//   "cert SAN     : [<DNS names separated by spaces>]"
//   "               <IP address>"             (one line per IP address)
//   "cert valid   : YYYY-MM-DD .. YYYY-MM-DD" (UTC)
std::string certSummary(const X509* cert);

// The summary for the first PEM block of certPEM, or "" when there is no block or
// it does not parse as a certificate.
std::string certSummaryFromPEM(std::string_view certPEM);

// Writes dir/qkserver.crt (certPEM and a line feed; mode 0644 when created),
// dir/qkserver.key (keyPEM and a line feed; 0600) and dir/qkserver.pem (both;
// 0600) in that order, each created or truncated; then the summary of certPEM to
// out. A file that cannot be written ends the export with its error ("open
// <path>: <system text>", or "write"/"close" likewise); the files before it stay.
// An existing file keeps its mode, except that the two files holding the key lose
// the permission bits of others (those of the owner and the group stay). The key
// is never written through a symbolic link, into a file with other hard links or
// anything but a plain file, nor into a file whose bits for others cannot be
// removed (it belongs to someone else): such a file ends the export before the
// key is written into it.
Status writeCertFiles(std::string_view dir, std::string_view certPEM, std::string_view keyPEM,
                      std::ostream& out);

// writeCertFiles with the built-in pair: the export of -writecert.
Status writeEmbeddedCert(std::string_view dir, std::ostream& out = std::cout);

// The files of the export that hold the private key, and the size each has as
// the export writes it from the built-in pair.
struct ExportedKeyFile {
  std::string_view name;
  uint64_t size;
};
std::vector<ExportedKeyFile> exportedKeyFiles();

// Platform part (cert_export_posix.cpp, cert_export_windows.cpp): writes data to
// path, creating it with mode or truncating it. With holdsKey, the file is held
// to the rules for the key files above.
Status writeExportFile(const std::string& path, std::string_view data, unsigned mode,
                       bool holdsKey);

}  // namespace qk
