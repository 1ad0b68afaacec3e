/*
 * Writes a PEM certificate and key out as three files and describes the certificate in a few lines
 * of text. writeEmbeddedCert passes the built-in pair to writeCertFiles, which sends each file
 * through writeExportFile, stops at the first failure, and prints the summary only after the last
 * file. certSummaryFromPEM decodes the first PEM block and certSummary builds the lines from the
 * name, address and date formatters. The formatters share no mutable state and return copies, so
 * no result depends on an OpenSSL buffer staying alive.
 */
#include "certs/cert_export.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/path.h"
#include "certs/embedded_pair.h"
#include "certs/pem.h"

namespace qk {
namespace {

// The attribute types printed by name, in the order whose reverse the string shows.
struct NamedType {
  int nid;
  const char* name;
};
// The position in this table decides the position in the text, since distinguishedNameText walks
// it backwards. The size must match the entries: a spare slot would have nid 0, which is also what
// OBJ_obj2nid returns for an unknown type, and a null name.
constexpr std::array<NamedType, 9> kNamedTypes = {{
    {NID_countryName, "C"},
    {NID_stateOrProvinceName, "ST"},
    {NID_localityName, "L"},
    {NID_streetAddress, "STREET"},
    {NID_postalCode, "POSTALCODE"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_commonName, "CN"},
    {NID_serialNumber, "SERIALNUMBER"},
}};

std::string hexDigits(const unsigned char* data, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// "#" and the hex digits of the DER of the entry's value (RFC 4514 section 2.4).
std::string hexValue(const X509_NAME_ENTRY* entry) {
  // A null pointer makes OpenSSL allocate the buffer, which is why it is freed below.
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME_ENTRY(entry, &der);
  if (len <= 0) return "#";
  // AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
  const unsigned char* p = der;
  const unsigned char* end = der + len;
  long contentLen = 0;
  int tag = 0, cls = 0;
  std::string out = "#";
  // ASN1_get_object moves p past a tag and length, and sets bit 0x80 on error. The first call
  // enters the SEQUENCE, the second enters the OID, and adding contentLen skips the OID's bytes.
  // What remains is the value with its own header: 30 08 06 03 55 04 03 0c 01 41 gives "#0c0141".
  if (!(ASN1_get_object(&p, &contentLen, &tag, &cls, len) & 0x80)) {
    const unsigned char* oid = p;
    if (!(ASN1_get_object(&p, &contentLen, &tag, &cls, end - oid) & 0x80)) {
      p += contentLen;
      if (p <= end) out += hexDigits(p, static_cast<size_t>(end - p));
    }
  }
  OPENSSL_free(der);
  return out;
}

// RFC 4514 section 2.4 escaping of an attribute value.
std::string escapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        out += '\\';
        break;
      case ' ':
        if (i == 0 || i + 1 == value.size()) out += '\\';
        break;
      case '#':
        if (i == 0) out += '\\';
        break;
      case '\0':
        out += "\\00";  // the one character RFC 4514 escapes in hex
        // Skips the append after the switch, which would add the raw zero byte as well.
        continue;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// The value as escaped text, or "#hex" when it is not a character string.
std::string valueText(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  // Converts the string types OpenSSL knows to UTF-8 in a new buffer. A negative length means
  // there is no text form, and then no buffer has to be freed.
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (len < 0) {
    // Falling back to hex is a normal outcome, so the failure must not stay in the thread's error
    // queue for a later caller to find.
    ERR_clear_error();
    return hexValue(entry);
  }
  std::string out = escapeValue(std::string_view(reinterpret_cast<char*>(utf8), len));
  OPENSSL_free(utf8);
  return out;
}

std::string dateText(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time becomes "?", so one bad date does not cost the rest of the
  // summary.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string asn1Text(const ASN1_STRING* s) {
  // Takes the stored length instead of looking for a terminator, because address bytes may well
  // contain zeros.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::string distinguishedNameText(const X509_NAME* name) {
  // One list per entry of kNamedTypes under the same index, so values of one type stay in
  // certificate order.
  std::array<std::vector<std::string>, kNamedTypes.size()> named;
  std::vector<std::string> others;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    int nid = OBJ_obj2nid(obj);
    bool found = false;
    for (size_t t = 0; t < kNamedTypes.size(); ++t) {
      if (kNamedTypes[t].nid == nid) {
        named[t].push_back(std::string(kNamedTypes[t].name) + "=" + valueText(entry));
        found = true;
        break;
      }
    }
    if (!found) {
      char oid[128];
      // The last argument asks for the dotted number even where OpenSSL knows a name for the type.
      OBJ_obj2txt(oid, sizeof oid, obj, 1);
      others.push_back(std::string(oid) + "=" + hexValue(entry));
    }
  }
  std::string out;
  auto appendRdn = [&out](std::string_view rdn) {
    if (!out.empty()) out += ',';
    out += rdn;
  };
  // Testing before decrementing lets the unsigned index reach 0 without wrapping. A subject of
  // C=US, O=A, O=B, CN=x comes out as "CN=x,O=A+O=B,C=US".
  for (size_t t = named.size(); t-- > 0;) {
    if (named[t].empty()) continue;
    std::string rdn;
    for (const std::string& atv : named[t]) {
      if (!rdn.empty()) rdn += '+';
      rdn += atv;
    }
    appendRdn(rdn);
  }
  for (size_t i = others.size(); i-- > 0;) appendRdn(others[i]);
  return out;
}

std::string ipAddressText(std::string_view bytes) {
  // Read as unsigned, so that bytes above 127 do not turn negative in the shifts and the decimal
  // output.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  char buf[64];
  if (bytes.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (bytes.size() != 16) return "?" + hexDigits(b, bytes.size());

  unsigned words[8];
  // The bytes come most significant first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // ::ffff:a.b.c.d, the IPv4-mapped form (RFC 5952 section 5).
  const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 &&
                      words[4] == 0 && words[5] == 0xffff;
  // In the mapped form the last two words are left out here and printed as a dotted tail.
  const int fields = mapped ? 6 : 8;
  // The longest run of two or more zero fields, the first of equal runs (section 4.2).
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < fields;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < fields && words[j] == 0) ++j;
    // bestLen starts at 1, so a lone zero is never shortened, and the strict comparison keeps the
    // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < fields; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, because the loop's own increment steps over the last field.
      i += bestLen - 1;
      continue;
    }
    // The "::" already separates, so no further colon follows it.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += buf;
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    out += buf;
  }
  return out;
}

std::string certSummary(const X509* cert) {
  std::string dns;
  std::string ips;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // names is null when the certificate has no such extension; the loop is then skipped, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      if (!dns.empty()) dns += ' ';
      dns += asn1Text(gn->d.dNSName);
    } else if (gn->type == GEN_IPADD) {
      // Fifteen spaces are the width of "cert SAN     : ", so the addresses line up under the
      // names.
      ips += std::string(15, ' ') + ipAddressText(asn1Text(gn->d.iPAddress)) + "\n";
    }
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();

  std::string out = "cert subject : " + distinguishedNameText(X509_get_subject_name(cert)) + "\n";
  out += "cert SAN     : [" + dns + "]\n";
  out += ips;
  out += "cert valid   : " + dateText(X509_get0_notBefore(cert)) + " .. " +
         dateText(X509_get0_notAfter(cert)) + "\n";
  return out;
}

std::string certSummaryFromPEM(std::string_view certPEM) {
  std::optional<PemBlock> block = nextPemBlock(certPEM);
  if (!block) return "";
  // d2i_X509 advances the pointer it is given, so it gets this local one; block must live until
  // the call is done.
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!cert) {
    ERR_clear_error();
    return "";
  }
  return certSummary(cert.get());
}

Status writeCertFiles(std::string_view dir, std::string_view certPEM, std::string_view keyPEM,
                      std::ostream& out) {
  const std::string cert = std::string(certPEM) + "\n";
  const std::string key = std::string(keyPEM) + "\n";
  struct File {
    std::string_view name;
    std::string data;
    unsigned mode;
    bool holdsKey;
  };
  // The holdsKey flag, not the mode, is what makes writeExportFile apply the key-file rules, so it
  // must be true for each entry whose data includes the key.
  const File files[] = {
      {kExportCertFile, cert, 0644, false},
      {kExportKeyFile, key, 0600, true},
      {kExportPairFile, cert + key, 0600, true},
  };
  for (const File& f : files) {
    Status written = writeExportFile(joinPath(dir, f.name), f.data, f.mode, f.holdsKey);
    if (!written) return written;
  }
  // The files stand even when the summary cannot be made.
  out << certSummaryFromPEM(certPEM);
  out.flush();
  return {};
}

std::vector<ExportedKeyFile> exportedKeyFiles() {
  // The added 1 is the line feed writeCertFiles puts after each PEM text, and the two must change
  // together. With texts of 1,200 and 1,700 bytes the key file has 1,701 and the pair 2,902.
  const uint64_t cert = embeddedCertPEM.size() + 1;
  const uint64_t key = embeddedKeyPEM.size() + 1;
  return {{kExportKeyFile, key}, {kExportPairFile, cert + key}};
}

Status writeEmbeddedCert(std::string_view dir, std::ostream& out) {
  return writeCertFiles(dir, embeddedCertPEM, embeddedKeyPEM, out);
}

}  // namespace qk
